// `add_source` on paths that are not folders: only a Takeout zip is taken;
// and on folders that are, hold or lie inside the job's library or a backup.
#include "app/commands/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/backup/job.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

// Each case builds its own Harness, so a source stored by one case cannot show up in another. The
// app's state lives in `data` and the paths offered to it in `place`, two separate folders.
// Members are destroyed in reverse order: the dispatcher goes before the app it was given, and
// both before the folders are removed.
struct Harness {
  test::TempDir data;
  test::TempDir place;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_source_commands(t);
    // The table is moved into the dispatcher here, so the commands must be registered before this
    // line.
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  // Without a hint the "kind" key is left out altogether, so the no-hint cases exercise an absent
  // key and not a null or empty one.
  Result<Json> add(const std::filesystem::path& p, const char* kind = nullptr) {
    Json args = {{"path", p.string()}};
    if (kind) args["kind"] = kind;
    return d->call("add_source", std::move(args));
  }
};

// The temporary stream closes at the end of the statement, so the bytes are written before the
// path is offered. They are not a zip archive, so the accepted zip cases show that the decision
// does not rest on the file's content.
void write_file(const std::filesystem::path& p) { std::ofstream(p) << "hello"; }

// A hint of "folder" or "disk" does not get a file accepted, while "takeout" does even without a
// .zip ending. A taken file is stored as "takeout_zip" whether the name or the hint decided; a
// folder keeps the hinted kind, or "folder" when there is none.
TEST(AddSource, PlainFilesAreRefusedUnlessTakenAsTakeoutZips) {
  constexpr const char* kRefusal = "That is a file, not a folder. Pick the folder that holds it, or a Takeout zip.";
  const struct {
    const char* name;
    const char* entry;  // made in the place: "f" file, "d" folder, "p" pipe, "l" link to a file
    const char* kind;   // hint, or none
    const char* stored;  // kind stored, or null when refused
  } cases[] = {
      {"text file", "f:notes.txt", nullptr, nullptr},
      {"text file hinted as a folder", "f:notes.txt", "folder", nullptr},
      {"text file hinted as a disk", "f:notes.txt", "disk", nullptr},
      {"link to a text file", "l:notes.txt", nullptr, nullptr},
      {"named pipe", "p:pipe", nullptr, nullptr},
      {"zip file", "f:photos.zip", nullptr, "takeout_zip"},
      {"file hinted as Takeout", "f:takeout-001", "takeout", "takeout_zip"},
      {"folder", "d:Pictures", nullptr, "folder"},
      {"folder hinted as a disk", "d:Pictures", "disk", "disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string entry = c.entry;
    // The entry packs type and name together: "f:notes.txt" gives 'f' for the switch and, after
    // the two leading characters, "notes.txt" as the name.
    const auto path = h.place / entry.substr(2);
    switch (entry[0]) {
      case 'f': write_file(path); break;
      case 'd': std::filesystem::create_directories(path); break;
      // Opening a pipe that has no writer for a normal blocking read would wait forever, so this
      // case also relies on the refusal coming without such a read.
      case 'p': ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case 'l':
        // The target is made as a real file, so the link resolves to something that exists and is
        // refused for being a file, not for dangling.
        write_file(h.place / "target.txt");
        std::filesystem::create_symlink(h.place / "target.txt", path);
        break;
    }
    auto r = h.add(path, c.kind);
    if (c.stored == nullptr) {
      // The streamed text is evaluated only when the assertion fails, which is when `r` does hold
      // a value to print.
      ASSERT_FALSE(r) << dump_json(*r);
      EXPECT_EQ(r.error(), kRefusal);
      auto list = h.d->call("list_sources", Json::object());
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(*list, Json::array()) << "a refusal stores nothing";
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0]["kind"], c.stored);
    }
  }
}

// The wording tells three relations apart: the folder is the root, lies inside it, or holds it.
// "Photo Library Old" must be taken although its path begins with the text of the library's path,
// so the comparison has to go by whole path components and not by string prefix.
TEST(AddSource, FoldersMeetingTheLibraryOrABackupAreRefused) {
  const struct {
    const char* name;
    const char* folder;   // in the place
    const char* refusal;  // null: taken
  } cases[] = {
      {"the library", "Photo Library",
       "That folder is your new library “Photo Library”. Add the folders your photos come from instead."},
      {"a link to the library", "link",
       "That folder is your new library “Photo Library”. Add the folders your photos come from instead."},
      {"a folder inside the library", "Photo Library/2020",
       "That folder is inside your new library “Photo Library”. Add the folders your photos come from instead."},
      {"the folder holding the library", "",
       "That folder holds your new library “Photo Library”. Add the folders beside it instead."},
      {"the backup", "USB/Photo Library Backup",
       "That folder is your backup “Photo Library Backup”. Add the folders your photos come from instead."},
      {"a folder inside the backup", "USB/Photo Library Backup/2020",
       "That folder is inside your backup “Photo Library Backup”. Add the folders your photos come from instead."},
      {"the disk holding the backup", "USB",
       "That folder holds your backup “Photo Library Backup”. Add the folders beside it instead."},
      {"a neighbour whose name starts like the library's", "Photo Library Old", nullptr},
      {"a folder beside both", "Pictures", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Every case gets the same full tree, so only the folder that is offered decides the outcome.
    for (const char* folder : {"Photo Library/2020", "USB/Photo Library Backup/2020", "Photo Library Old", "Pictures"})
      std::filesystem::create_directories(h.place / folder);
    // The expected refusal for the link names “Photo Library” and not “link”, so the path must be
    // resolved before it is compared and named.
    std::filesystem::create_directory_symlink(h.place / "Photo Library", h.place / "link");
    {
      // The block ends the hold on the database before the command is called below.
      auto db = lock_db(*h.app.state());
      ASSERT_TRUE(db) << db.error();
      const std::int64_t job = h.app.state()->job_id;
      ASSERT_TRUE(db::put_setting(**db, job, db::kSettingLibrary, (h.place / "Photo Library").string()));
      // The table must exist before the INSERT into it can be prepared.
      ASSERT_TRUE(backup::ensure_backup_table(**db));
      // Only the job and the backup's path vary; the fixed values describe one finished 'create'
      // run with result 'ok'.
      auto st = (*db)->prepare(
          "INSERT INTO backup_runs(job_id, kind, path, library, started_at, finished_at, files, bytes, ok_files, "
          "copied, already_there, missing, mismatched, conflicts, unreadable, result, same_volume, "
          "manifest_fingerprint, detail) VALUES (?1,'create',?2,'L',0,1,0,0,0,0,0,0,0,0,0,'ok',0,'f','[]')");
      ASSERT_TRUE(st) << st.error();
      st->bind(1, job).bind_text(2, (h.place / "USB/Photo Library Backup").string());
      ASSERT_TRUE(st->run());
    }
    auto r = h.add(h.place / c.folder);
    if (c.refusal) {
      ASSERT_FALSE(r) << dump_json(*r);
      EXPECT_EQ(r.error(), c.refusal);
      auto list = h.d->call("list_sources", Json::object());
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(*list, Json::array()) << "a refusal stores nothing";
      // Checked on disk as well as through the list, because a refusal must leave no trace in
      // either place.
      EXPECT_FALSE(std::filesystem::exists(h.data / "protected-roots"))
          << "a refused root is not protected";
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace pm::app
