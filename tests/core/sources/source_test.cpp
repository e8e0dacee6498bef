/*
 * Stored source rows are loaded from a job database and turned into kinds and display labels, and
 * path text is judged for OneDrive roots and whole disks. The database tests insert rows with raw
 * SQL, so they can store values that the parser would refuse, then read them back through the
 * loader and the label builder. The OneDrive and whole-disk tests need no database and work on
 * strings, the former with environment variables set for one case at a time. Nearly every test
 * runs a table of cases, with a trace naming the one that failed.
 */
#include "core/sources/source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp.hpp"

namespace pm {
namespace {

using ::testing::HasSubstr;
using test::TempDir;

// Every test gets its own database with two jobs. Tests load job 1 and use job 2 for rows that
// must not show up in the result.
class Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_job_database(dir_ / "photo-marmix.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0), (2, 'b', 0)"));
  }

  // Leaves read_only at the column's default. A failed assertion here returns from this helper
  // only, so the calling test carries on.
  void add(std::int64_t job, std::string_view kind, std::string_view path) {
    auto stmt = db_.prepare("INSERT INTO sources(job_id, kind, path) VALUES (?1, ?2, ?3)");
    stmt->bind(1, job).bind_text(2, kind).bind_text(3, path);
    auto ran = stmt->run();
    ASSERT_TRUE(ran) << ran.error();
  }

  // Declared before db_ because members are destroyed in reverse order: the database goes first,
  // while its folder object still exists.
  TempDir dir_;
  db::JobDatabase db_;
};

// Matching is by exact bytes: letter case, a hyphen for the underscore, or stray white space each
// give no kind. Kinds that parse must also turn back into the same word.
TEST(SourceKinds, OnlyTheExactWordsParse) {
  const struct {
    const char* text;
    std::optional<SourceKind> want;
  } cases[] = {
      {"folder", SourceKind::folder},       {"disk", SourceKind::disk},
      {"takeout_zip", SourceKind::takeout_zip}, {"takeout_folder", SourceKind::takeout_folder},
      {"amazon", SourceKind::amazon},       {"icloud", SourceKind::icloud},
      {"Folder", std::nullopt},             {"FOLDER", std::nullopt},
      {"", std::nullopt},                   {"takeout-zip", std::nullopt},
      {" disk", std::nullopt},              {"icloud\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_source_kind(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(source_kind_text(*c.want), c.text);
    }
  }
}

// Loading is more forgiving than parse_source_kind: "Folder" and the empty string, which the
// parser refuses, load as folder.
TEST_F(Sources, StoredRowsReadLeniently) {
  const struct {
    const char* kind;
    SourceKind want;
  } cases[] = {
      {"Folder", SourceKind::folder}, {"FOLDER", SourceKind::folder}, {"", SourceKind::folder},
      {"takeout_zip", SourceKind::takeout_zip}, {"icloud", SourceKind::icloud},
  };
  int n = 0;
  // The path carries the insertion index, /p/0 to /p/4, so the loop below can check order as well
  // as content.
  for (const auto& c : cases) add(1, c.kind, "/p/" + std::to_string(n++));
  add(2, "disk", "/other-job");
  // Any nonzero integer should count as read-only, not just 1. Only the row at index 1 is changed;
  // the others must stay false.
  ASSERT_TRUE(db_.exec("UPDATE sources SET read_only=7 WHERE path='/p/1'"));
  auto loaded = load_sources(db_, 1);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), std::size(cases));
  for (std::size_t i = 0; i < loaded->size(); ++i) {
    SCOPED_TRACE(cases[i].kind);
    EXPECT_EQ((*loaded)[i].kind, cases[i].want);
    EXPECT_EQ((*loaded)[i].path, "/p/" + std::to_string(i));
    EXPECT_EQ((*loaded)[i].read_only, i == 1);
    if (i > 0) {
      EXPECT_LT((*loaded)[i - 1].id, (*loaded)[i].id);
    }
  }
}

// One bad row fails the load and the labels with the same message, even though row 1 is fine. Each
// update also repairs the column the previous case broke, so the order of the cases matters: just
// one column is wrong at a time and the message is predictable.
TEST_F(Sources, RowOfTheWrongTypeFailsTheWholeLoad) {
  const struct {
    const char* name;
    const char* update;
    const char* says;
  } cases[] = {
      {"read-only mark as text", "UPDATE sources SET read_only='yes'",
       "Invalid column type Text at index: 3, name: read_only"},
      {"path as bytes", "UPDATE sources SET path=x'2f61', read_only=0",
       "Invalid column type Blob at index: 2, name: path"},
      {"kind as bytes", "UPDATE sources SET kind=x'66', path='/a'",
       "Invalid column type Blob at index: 1, name: kind"},
  };
  add(1, "folder", "/fine");
  add(1, "folder", "/bad");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.exec(std::string(c.update) + " WHERE id=2"));
    auto loaded = load_sources(db_, 1);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.says);
    auto labels = source_labels(db_, 1);
    ASSERT_FALSE(labels);
    EXPECT_EQ(labels.error(), c.says);
  }
}

// No sources is a success with empty results, not an error.
TEST_F(Sources, JobWithoutSourcesHasNoneAndNoLabels) {
  add(2, "folder", "/elsewhere");
  auto loaded = load_sources(db_, 1);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->empty());
  auto labels = source_labels(db_, 1);
  ASSERT_TRUE(labels) << labels.error();
  EXPECT_TRUE(labels->empty());
}

TEST(SourceLabels, NamesFollowTheNamingFolder) {
  struct Src {
    std::string path;     // relative to the scenario's folder unless it starts with '/'
    char make;            // 'd' folder, 'f' file, 'l' link to a file elsewhere, '-' nothing
    std::string label;
  };
  // Numbers go to distinct folders, not to rows. Two zips in D/Downloads share "Downloads",
  // E/Downloads becomes "Downloads (2)", and F/downloads becomes "downloads (3)", since names
  // clash regardless of case but keep their own spelling. With "Photos (2)" already taken by A,
  // the second Photos folder moves on to (3).
  const struct {
    const char* name;
    std::vector<Src> sources;
  } cases[] = {
      {"zips in one folder share its name; later folders are numbered",
       {{"D/Downloads/takeout-001.zip", 'f', "Downloads"},
        {"D/Downloads/takeout-002.zip", 'f', "Downloads"},
        {"E/Downloads", 'd', "Downloads (2)"},
        {"F/downloads", 'd', "downloads (3)"}}},
      {"missing zip is named by itself", {{"Gone/takeout-001.zip", '-', "takeout-001.zip"}}},
      {"folder and a zip inside it share",
       {{"D/Downloads", 'd', "Downloads"}, {"D/Downloads/takeout-001.zip", 'f', "Downloads"}}},
      {"roots have no name", {{"/", '-', "source"}, {"/..", '-', "source (2)"}}},
      {"trailing separator and dots change nothing; case does",
       {{"X/Photos", 'd', "Photos"}, {"X/Photos/", 'd', "Photos"}, {"X/./Photos", 'd', "Photos"},
        {"X/photos", 'd', "photos (2)"}}},
      {"suffix goes on the base, first free number wins",
       {{"A/Photos (2)", 'd', "Photos (2)"}, {"B/Photos", 'd', "Photos"}, {"C/Photos", 'd', "Photos (3)"}}},
      {"names made safe", {{"a:b", 'd', "a_b"}, {"Q/CON", 'd', "_CON"}}},
      {"non-UTF-8 name shown with a replacement", {{"caf\xe9", 'd', "caf\xEF\xBF\xBD"}}},
      {"link to a file is named by the link's folder", {{"Links/latest.zip", 'l', "Links"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and database per case, so numbering starts afresh.
    TempDir dir;
    auto db = db::open_job_database(dir / "photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0)"));
    std::vector<std::int64_t> ids;
    for (const auto& s : c.sources) {
      // Joined as plain text so that spellings such as "X/./Photos" reach the database unchanged.
      // The "t" level keeps the sources apart from the database file and the link target.
      const std::string full = s.path.starts_with("/") ? s.path : (dir.path() / "t").string() + "/" + s.path;
      if (s.make == 'd') std::filesystem::create_directories(full);
      if (s.make == 'f') dir.write(std::string("t/") + s.path, "zip");
      // The target's folder has a different name from the link's, so following the link would show
      // up as the label "elsewhere".
      if (s.make == 'l') {
        const auto target = dir.write("elsewhere/real.zip", "zip");
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::filesystem::create_symlink(target, full);
      }
      // Zips are stored as kind folder too, so the labels checked here cannot depend on the kind.
      auto stmt = db->prepare("INSERT INTO sources(job_id, kind, path) VALUES (1, 'folder', ?1)");
      stmt->bind_text(1, full);
      ASSERT_TRUE(stmt->run());
      ids.push_back(db->last_insert_rowid());
    }
    auto labels = source_labels(*db, 1);
    ASSERT_TRUE(labels) << labels.error();
    ASSERT_EQ(labels->size(), c.sources.size());
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      SCOPED_TRACE(c.sources[i].path);
      EXPECT_EQ(labels->at(ids[i]), c.sources[i].label);
    }
  }
}

// Sets the OneDrive variables for one case and restores them after.
class OneDriveEnv {
 public:
  OneDriveEnv(const char* personal, const char* consumer, const char* commercial) {
    set("OneDrive", personal);
    set("OneDriveConsumer", consumer);
    set("OneDriveCommercial", commercial);
  }
  ~OneDriveEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  // The old value is copied into a string before setenv or unsetenv runs, because either may
  // invalidate the pointer from getenv.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // No value means the variable was unset, which the destructor restores by unsetting it rather
  // than leaving it empty.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A match must end at a separator: /home/u/OneDriveBackup begins with the root's text but is a
// sibling. A root of "/" normalises to nothing, and must not then match every path.
TEST(OneDrive, PathsBelowAConfiguredRootAnswerYes) {
  const struct {
    const char* name;
    const char* personal;
    const char* consumer;
    const char* commercial;
    const char* path;
    bool yes;
  } cases[] = {
      {"nothing set", nullptr, nullptr, nullptr, "/home/u/OneDrive", false},
      {"blank values", "  ", "\t", "", "/home/u/OneDrive", false},
      {"the root itself", "/home/u/OneDrive", nullptr, nullptr, "/home/u/OneDrive", true},
      {"below the root", "/home/u/OneDrive", nullptr, nullptr, "/home/u/OneDrive/Pictures/a.jpg", true},
      {"trailing separator", "/home/u/OneDrive/", nullptr, nullptr, "/home/u/OneDrive", true},
      {"letter case ignored", "/home/u/OneDrive", nullptr, nullptr, "/HOME/U/onedrive/x", true},
      {"sibling with a longer name", "/home/u/OneDrive", nullptr, nullptr, "/home/u/OneDriveBackup", false},
      {"Windows-style root", "C:\\Users\\user\\OneDrive", nullptr, nullptr, "c:/users/user/onedrive/Pictures", true},
      {"extended-length path", "C:\\Users\\user\\OneDrive", nullptr, nullptr, "\\\\?\\C:\\Users\\User\\OneDrive\\", true},
      {"repeat ignored, commercial still used", "/a/OneDrive", "/A/onedrive/", "/work/OneDrive - Firm",
       "/work/OneDrive - Firm/doc", true},
      {"root of everything", "/", nullptr, nullptr, "/anything", false},
      {"invalid Unicode value ignored", "/home/\xff", nullptr, nullptr, "/home/\xff/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the previous environment is back before the next case.
    OneDriveEnv env(c.personal, c.consumer, c.commercial);
    EXPECT_EQ(onedrive_roots(c.path), c.yes);
  }
}

// Slashes become backslashes, letters are lowered beyond ASCII too, and trailing separators go,
// while doubled ones in the middle stay. The extended-length prefix is dropped, and its UNC form
// becomes an ordinary share path with two leading backslashes.
TEST(OneDrive, SeparatorNormalisation) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\", ""},
      {"\\\\?\\", ""},
      {"C:/", "c:"},
      {"\\\\?\\UNC\\srv\\share\\\\", "\\\\srv\\share"},
      {"C:\\a\\\\b", "c:\\a\\\\b"},
      {"/Home/ÄRGER/", "\\home\\ärger"},
      {"\\\\?\\C:\\X", "c:\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_separators(c.in), c.out);
  }
}

// The paths need not exist. Depth decides: /media accepts a disk one or two levels down, but
// /run/media needs both user and disk, so /run/media/alice is not one. A trailing separator is
// ignored, and relative paths never count.
TEST(WholeDisk, JudgedOnTheTextAlone) {
  const struct {
    const char* path;
    bool disk;
  } cases[] = {
      {"/", true},
      {"/mnt/usb", true},
      {"/media/CARD", true},
      {"/media/alice/CARD", true},
      {"/run/media/alice/CARD/", true},
      {"/mnt/usb/DCIM", false},
      {"/media/alice/CARD/DCIM", false},
      {"/run/media/alice", false},
      {"/home/alice", false},
      {"mnt/usb", false},
      {"/mnt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_whole_disk_path(c.path), c.disk);
  }
}

}  // namespace
}  // namespace pm
