// reveal_in_finder through the real desktop services, on a session bus of
// the test's own (dbus-run-session): a stand-in file manager records the
// ShowItems calls, and with nobody owning its name the parent folder
// reaches a recording default handler.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/commands/reveal.hpp"
#include "app/desktop.hpp"
#include "app/state.hpp"
#include "core/backup/job.hpp"
#include "tests/dbus/file_manager_stand_in.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using test::FakeFileManager;
using test::read_all;
using test::wait_for;

// Runs the reveal command inside the test process, with one folder for each kind of place: source,
// library, backup, and one outside them all. The member order matters: app holds a pointer to
// desktop, and the dispatcher is built on app, so each is destroyed before what it uses, and the
// folders go last.
struct Harness {
  test::TempDir data;
  test::TempDir source;
  test::TempDir outside;
  test::TempDir library;
  test::TempDir backup;
  SystemDesktop desktop{/*open_urls=*/false};
  App app{nullptr, &desktop};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_reveal_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    // The state has to be handed over before the lines below can lock its database or read its job
    // id.
    app.manage(test::new_test_state(data));
    // Held until the constructor ends, so the rows are in place and the lock is released before a
    // test calls reveal.
    auto db = lock_db(*app.state());
    EXPECT_TRUE(db);
    const std::int64_t job = app.state()->job_id;
    test::add_source(**db, job, 1, source.path().string());
    auto setting = (*db)->prepare("INSERT INTO settings(job_id, key, value) VALUES (?1, 'library', ?2)");
    EXPECT_TRUE(setting);
    setting->bind(1, job).bind_text(2, library.path().string());
    EXPECT_TRUE(setting->run());
    EXPECT_TRUE(backup::ensure_backup_table(**db));
    // Two finished backups are recorded. The second folder is never created, so it looks like a
    // backup on a disk that is no longer there.
    for (const auto& folder : {backup.path().string(), (outside / "unplugged").string()}) {
      auto st = (*db)->prepare(
          "INSERT INTO backup_runs(job_id, kind, path, library, started_at, finished_at, files, bytes, ok_files, "
          "copied, already_there, missing, mismatched, conflicts, unreadable, result, same_volume, "
          "manifest_fingerprint, detail) VALUES (?1, 'create', ?2, '', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'ok', 0, '', "
          "'[]')");
      EXPECT_TRUE(st);
      st->bind(1, job).bind_text(2, folder);
      EXPECT_TRUE(st->run());
    }
  }
  Result<Json> reveal(const std::string& path) { return d->call("reveal_in_finder", {{"path", path}}); }
};

TEST(RevealOnTheSessionBus, ShowsOnlyKnownPlacesWithTheExactUri) {
  test::TempDir rec;
  const auto record = rec / "record";
  FakeFileManager fm(record);
  Harness h;
  // A name with a blank and a byte that is not UTF-8: the URI escapes both.
  const std::string deep = h.source.write("a/b/x y\xff.jpg", "x").string();
  // This file and the next share a folder outside every known place. Only this one is put on the
  // revealable list, so the pair shows that permission belongs to the file and not to its folder.
  const std::string saved = h.outside.write("card.png", "x").string();
  const std::string other = h.outside.write("other.png", "x").string();
  {
    // The inner block releases the list's lock before the first reveal call.
    auto list = h.app.state()->revealable.lock();
    ASSERT_TRUE(list);
    (*list)->push_back(saved);
  }
  const std::string source_dir = h.source.path().string();
  // Each refusal names its own error, and a known place that is missing gives not_found, while an
  // existing but unknown one gives not_allowed. The NUL row builds its string with a length of 3,
  // since the text would otherwise end at the zero byte.
  const struct {
    const char* name;
    std::string path;
    const char* error;  // null: shown
    std::string shown;  // the URI the file manager got
  } cases[] = {
      {"a file deep inside a source", deep, nullptr, "file://" + source_dir + "/a/b/x%20y%FF.jpg"},
      {"the source itself through a dot-dot", source_dir + "/a/..", nullptr, "file://" + source_dir},
      {"a file written for the person", saved, nullptr, "file://" + saved},
      {"a file in the library", h.library.write("2020/l.jpg", "x").string(), nullptr,
       "file://" + h.library.path().string() + "/2020/l.jpg"},
      {"a backup folder", h.backup.path().string(), nullptr, "file://" + h.backup.path().string()},
      {"a backup folder whose disk is gone", (h.outside / "unplugged").string(), "not_found", ""},
      {"its neighbour", other, "not_allowed", ""},
      {"a folder outside every place", h.outside.path().string(), "not_allowed", ""},
      {"a missing file inside a source", source_dir + "/gone.jpg", "not_found", ""},
      {"a relative path", "a/b", "not_absolute", ""},
      {"an empty path", "", "not_absolute", ""},
      {"a NUL inside", source_dir + std::string("\0/x", 3), "not_absolute", ""},
  };
  // Grows by one line for each shown case, so every round compares the whole record so far.
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.reveal(c.path);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json(nullptr));
      want += "show " + c.shown + "|\n";
    }
    // Also checked after a refusal, when the record must stay as it was. A stray call that arrives
    // late still breaks the exact comparison in a following round.
    EXPECT_EQ(wait_for(record, want), want);
  }
}

// No FakeFileManager is created here, so the test itself puts no owner behind the file manager's
// name. Both XDG variables must be set, because the handler is installed in the folders they name.
TEST(RevealOnTheSessionBus, WithoutAFileManagerTheParentFolderOpens) {
  test::TempDir rec;
  const auto record = rec / "record";
  // The default handler for folders, found through the test's own XDG
  // folders: the stand-in in its "open" role.
  const std::filesystem::path data_home = std::getenv("XDG_DATA_HOME");
  const std::filesystem::path config_home = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(data_home / "applications");
  std::filesystem::create_directories(config_home);
  std::ofstream(data_home / "applications" / "pm-test-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nNoDisplay=true\nMimeType=inode/directory;\nExec="
      << PM_FAKE_FILE_MANAGER << " open " << record.string() << " %f\n";
  // Makes the entry above the default for folders; the entry alone only says that it can open
  // them.
  std::ofstream(config_home / "mimeapps.list") << "[Default Applications]\ninode/directory=pm-test-folders.desktop\n";

  Harness h;
  const std::string file = h.source.write("in/pic.jpg", "x").string();
  auto r = h.reveal(file);
  ASSERT_TRUE(r) << r.error();
  // The folder "in" is expected, not the picture: the file itself is not handed to the handler.
  const std::string want = "open " + h.source.path().string() + "/in\n";
  EXPECT_EQ(wait_for(record, want), want);
}

// Tests the path comparison alone, without a bus or a database.
TEST(RevealPath, EqualComponentByComponent) {
  test::TempDir dir;
  const std::string a = dir.write("a.png", "x").string();
  // Creates the folder sub, so that the listed path through "sub/.." runs over a folder that
  // exists.
  dir.write("sub/keep", "x");
  // A match needs the whole path to be equal: a listed folder covers neither itself as a file nor
  // anything beneath it, and A.png is not a.png. A listed file that no longer exists still matches
  // its stored path.
  const struct {
    const char* name;
    std::vector<std::filesystem::path> list;
    std::string path;
    bool match;
  } cases[] = {
      {"the same file", {a}, a, true},
      {"listed through a dot-dot", {dir.path() / "sub/../a.png"}, a, true},
      {"a listed file that is gone, as stored", {dir.path() / "gone.png"}, (dir.path() / "gone.png").string(), true},
      {"its folder is not the file", {dir.path()}, a, false},
      {"a file inside a listed folder", {dir.path()}, (dir.path() / "a.png/x").string(), false},
      {"another case", {a}, (dir.path() / "A.png").string(), false},
      {"an empty list", {}, a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reveal_path(c.list, c.path), c.match);
  }
}

}  // namespace
}  // namespace pm::app
