// A scan in read-once mode: every photo it reads whole is staged in the
// library, each run ends with its completion list, and the staged copies
// stay usable once the source is gone.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/library/staged.hpp"
#include "core/scan/driver.hpp"
#include "core/staging/staging.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm::staging {
namespace {

// Holds what one entry looked like at a moment. The defaulted equality lets two whole snapshots be
// compared with one `==`. The ctime is kept beside the mtime because the kernel moves it on
// metadata changes too, so a file whose mtime was put back would still show.
struct Seen {
  std::string bytes;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const Seen&) const = default;
};

// Keys are paths relative to `root`. `lstat` records a link itself rather than its target. Folders
// keep empty bytes but their times count, so a file created and removed again inside one still
// shows in the folder's mtime.
std::map<std::string, Seen> look(const std::filesystem::path& root) {
  std::map<std::string, Seen> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    auto& s = out[std::filesystem::relative(e.path(), root).native()];
    s.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
    if (S_ISREG(st.st_mode)) s.bytes = io::read_regular_file(e.path().c_str()).value_or("");
  }
  return out;
}

// Gathers the first column into a set, so row order and repeated values don't matter. A statement
// that cannot be prepared is reported here and gives an empty set.
std::set<std::string> column(db::JobDatabase& db, const char* sql) {
  std::set<std::string> out;
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return out;
  auto walked = st->for_each_row([&](db::Statement& row) { out.insert(std::string(row.text(0))); });
  EXPECT_TRUE(walked) << walked.error();
  return out;
}

TEST(ReadOnceScan, StagedCopiesOutliveTheSource) {
  test::TempDir dir;
  const auto src = dir / "src";
  std::filesystem::create_directory(src);
  // The source gets a file system of its own so that it can be taken away later. The mount has to
  // come before the photos are written, or it would hide them. Without the right to mount, the
  // test is skipped.
  if (::mount("tmpfs", src.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "cannot mount a tmpfs";
  // Declared after `dir` and so destroyed before it: the mount is let go first, also when an
  // ASSERT returns early. `done` stays false after a failed umount, so the destructor tries again.
  struct Unmount {
    std::filesystem::path at;
    bool done = false;
    void now() {
      if (!done) done = ::umount(at.c_str()) == 0;
    }
    ~Unmount() { now(); }
  } unmount{src};

  std::set<std::string> photos;
  for (int i = 0; i < 5; ++i) {
    // The differing text gives each of the five files its own bytes, and so its own hash.
    const std::string jpeg = test::jpeg_with("", test::jpeg_segment(0xFE, "photo " + std::to_string(i)));
    dir.write("src/" + std::to_string(i % 2) + "/p" + std::to_string(i) + ".jpg", jpeg);
    photos.insert(hash::blake3_hex(jpeg));
  }
  // A copy is staged once; a file that is not media is not staged.
  dir.write("src/copy.jpg", dir.read("src/0/p0.jpg"));
  dir.write("src/notes.txt", "not a photo");
  // Taken after the last write to the source, so any later difference arose during a scan.
  const auto before = look(src);

  auto db = db::open_job_database(dir / "job/photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  test::add_source(*db, 1, 1, src.string());
  const Source source{1, SourceKind::folder, src, false};
  const auto folder = staging_folder(dir / "lib");

  // The order matters: the runs share one staging folder and one database, and each list takes the
  // next number after those already there.
  const struct {
    const char* name;
    std::optional<std::uint64_t> file_limit;
    const char* list;
  } runs[] = {
      {"the first scan stages every photo", std::nullopt, "complete-0.pm-scratch"},
      {"a second scan writes the next list", std::nullopt, "complete-1.pm-scratch"},
      {"a scan stopped early still completes its run", 1, "complete-2.pm-scratch"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    auto s = start_staging(dir / "lib");
    ASSERT_TRUE(s) << s.error();
    scan::ScanOptions options;
    options.pool_threads = 2;
    options.file_limit = run.file_limit;
    options.staging = (*s)->feed;
    ScanToken token;
    auto scanned = scan::scan_sources(*db, 1, {source}, options, token);
    ASSERT_TRUE(scanned) << scanned.error();
    // The test makes no completion call of its own; the list must be there once the scan returns.
    EXPECT_TRUE(std::filesystem::exists(folder / run.list));
    EXPECT_TRUE(staging_report(**s));
    EXPECT_EQ(look(src), before);
  }
  EXPECT_EQ(column(*db, "SELECT blake3 FROM files WHERE kind='photo'"), photos);
  std::set<std::string> listed;
  // A missing list reads as empty text, which then fails the comparison with `photos`.
  for (const auto& key : parse_completion_list(io::read_regular_file((folder / "complete-0.pm-scratch").c_str()).value_or("")))
    listed.insert(key);
  EXPECT_EQ(listed, photos);

  unmount.now();
  ASSERT_TRUE(unmount.done);
  // Shows the source is really gone, so the bytes read below can only come from the library.
  ASSERT_FALSE(std::filesystem::exists(src / "notes.txt"));
  auto roots = library_writable_roots(dir / "lib");
  ASSERT_TRUE(roots) << roots.error();
  {
    auto held = lock_staged_registry();
    // Drops what this process remembers of the staged files, so the lookups below can't lean on an
    // index kept in memory from the scans. The braces end `held` before those lookups start.
    forget_staged_index(held, roots->roots.front());
  }
  for (const auto& key : photos) {
    SCOPED_TRACE(key);
    auto copy = take_staged_copy(*roots, key);
    ASSERT_TRUE(copy);
    auto bytes = io::read_regular_file(copy->c_str());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hash::blake3_hex(*bytes), key);
  }
}

// Only the reading thread of the library's volume shares the writer's
// lock; on other volumes the run still completes at the scan's end.
TEST(ReadOnceScan, SharesTheDiskLockOnlyOnTheLibrarysVolume) {
  const struct {
    const char* name;
    std::uint64_t library_volume;
    bool shared;
  } cases[] = {
      {"source on the library's volume", 1, true},
      {"source on another volume", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string jpeg = test::jpeg_with("", test::jpeg_segment(0xFE, c.name));
    dir.write("src/p.jpg", jpeg);
    auto db = db::open_job_database(dir / "job/photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, (dir / "src").string());
    const std::string lib = (dir / "lib").native();
    // Both folders lie in one temp directory, so the volumes are made up: paths starting with the
    // library's get the case's number, all others 1. With `library_volume` 2 the source stays on 1
    // and the two differ. Staging and scan are given the same function so that they agree.
    const VolumeKeyFn volume = [&](std::string_view path) -> std::uint64_t {
      return path.starts_with(lib) ? c.library_volume : 1;
    };
    auto s = start_staging(dir / "lib", volume);
    ASSERT_TRUE(s) << s.error();
    scan::ScanOptions options;
    options.pool_threads = 2;
    options.volume_key = volume;
    options.staging = (*s)->feed;
    ScanToken token;
    auto scanned = scan::scan_sources(*db, 1, {Source{1, SourceKind::folder, dir / "src", false}}, options, token);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ((*s)->feed->disk_shared.load(), c.shared);
    // Checked in both cases: the run completes whether or not the lock is shared. With a single
    // photo the list is just its key, with no newline after it.
    EXPECT_EQ(io::read_regular_file((staging_folder(dir / "lib") / "complete-0.pm-scratch").c_str()),
              hash::blake3_hex(jpeg));
  }
}

}  // namespace
}  // namespace pm::staging
