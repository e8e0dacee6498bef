#include "core/scan/entry.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "core/scan/driver.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// Files met one after another, as a reading thread meets them, get the
// same folder context from the per-folder memo as worked out on their own:
// also where neighbours differ only in a folder the context reads (a year
// folder, an album, a dated folder) and where a name holds a backslash.
TEST(FolderContexts, EveryFileGetsTheContextOfItsOwnPath) {
  const std::vector<std::string> paths = {
      "a.mov",
      "Takeout/Google Photos/Trip/a.jpg",
      "Takeout/Google Photos/Trip/b.jpg",
      "Takeout/Google Photos/Trip/b.jpg.json",
      "Takeout/Google Photos/Photos from 2019/c.jpg",
      "Takeout/Google Photos/Photos from 2019/d.jpg",
      "Takeout/Google Photos/e.jpg",
      "Takeout/Google Photos",
      "Takeout/Fotos de Google/Playa/f.jpg",
      "2020-05-17 Beach party/g.jpg",
      "2020-05-17 Beach party/h.jpg",
      "2020-05-17 Beach party/sub\\i.jpg",
      "2020-05-17 Beach party/j.jpg",
      "0000_Prints/_print/k.jpg",
      "x/_Edited/l.jpg",
      "x/_Edited/",
      "x\\y/m.jpg",
      "x\\y/n.jpg",
      "2020-05-17 Beach party/o.jpg",
  };
  FolderContexts memo;
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const ScannedFile want = detect_takeout_folder(7, p, "", 10, 20, "jpg");
    const ScannedFile got = memo.new_record(7, p, 10, 20, "jpg");
    EXPECT_EQ(got.source_id, 7);
    EXPECT_EQ(got.rel_path, p);
    EXPECT_EQ(got.zip_entry, "");
    EXPECT_EQ(got.size, 10u);
    EXPECT_EQ(got.mtime, 20);
    EXPECT_EQ(got.ext, "jpg");
    EXPECT_EQ(got.folder_name, want.folder_name);
    EXPECT_EQ(got.collection, want.collection);
    EXPECT_EQ(got.takeout_album, want.takeout_album);
    EXPECT_EQ(got.album, want.album);
  }
}

// A file the placeholder test names is stored unread, as a photo or a video
// by its extension, skipped as a cloud placeholder; the others are read.
TEST(ScanEntry, PlaceholdersAreStoredUnread) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  for (const char* name : {"clip.mov", "pic.jpg", "real.jpg"}) {
    std::FILE* f = std::fopen((dir / "src" / name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    std::fputs(name, f);
    std::fclose(f);
  }
  auto db = db::open_job_database(dir / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  test::add_source(*db, 1, 1, (dir / "src").string());
  ScanOptions options;
  options.pool_threads = 2;
  options.placeholder_test = [](std::string_view path, const sources::ListedEntry&) {
    return !path.ends_with("/real.jpg");
  };
  ScanToken token;
  auto scanned = scan_sources(*db, 1, {Source{1, SourceKind::folder, dir / "src", false}}, options, token);
  ASSERT_TRUE(scanned) << scanned.error();

  const struct {
    const char* rel_path;
    const char* kind;
    bool placeholder;
  } cases[] = {
      {"clip.mov", "video", true},
      {"pic.jpg", "photo", true},
      {"real.jpg", "photo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel_path);
    auto st = db->prepare(
        "SELECT f.kind, f.is_placeholder, f.blake3 IS NULL, l.outcome, l.reason FROM files f "
        "LEFT JOIN ledger l ON l.file_id = f.id WHERE f.rel_path = ?1");
    ASSERT_TRUE(st) << st.error();
    st->bind_text(1, c.rel_path);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->text(0), c.kind);
    EXPECT_EQ(st->int64(1), c.placeholder ? 1 : 0);
    EXPECT_EQ(st->int64(2), c.placeholder ? 1 : 0);  // a placeholder is never read
    if (c.placeholder) {
      EXPECT_EQ(st->opt_text(3), "skipped");
      EXPECT_EQ(st->opt_text(4), "cloud placeholder");
    } else {
      EXPECT_NE(st->opt_text(4), "cloud placeholder");
    }
  }
}

}  // namespace
}  // namespace pm::scan
