/*
 * Checks that library copies are read again and judged by the BLAKE3 recorded for them. Most tests
 * put a file and its database row side by side, then change one of the two and run
 * read_back_unverified_files. The outcome shows in the returned failure lines, in the progress
 * reports, and in library_verified or library_extras. A file that has passed is left out of later
 * runs, so the order of changes and runs within a test matters. The last test uses a real file
 * system and counts the bytes fetched from its device.
 */
#include "core/apply/readback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>

#include <fmt/core.h>

#include "core/hash/hash.hpp"
#include "core/library/copy.hpp"
#include "core/library/files.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::apply {
namespace {

namespace fs = std::filesystem;

// Makes bytes that look random but are the same on every run, using a 32-bit xorshift generator.
// Different seeds give different content, and a length of 0 gives an empty string.
std::string bytes_of(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The state must not start at zero, since the shifts below would then yield zero for ever. The
  // small seeds used here keep it well away from that.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  for (char& c : s) {
    // The state is unsigned, so bits shifted out at the top are simply dropped. Each byte is the
    // low end of one state.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Gives each test a fresh job database with one source and an empty library folder.
class ReadBack : public test::JobDatabaseTest {
 protected:
  // The base class goes first because the database and the folder used below come from it. Source
  // 1 of job 1 must exist before add_copy can add files to it.
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, (dir_ / "src").native());
    auto roots = library_writable_roots(dir_ / "lib");
    ASSERT_TRUE(roots) << roots.error();
    roots_ = std::move(*roots);
    // Taken from the roots rather than built again, so the tests name the folder in the same form
    // as the roots passed to the code under test.
    lib_ = roots_.roots[0];
  }
  // A copy in the library and its library_files row.
  std::int64_t add_copy(const std::string& dest, const std::string& bytes) {
    // The file row, the file on disk and the library row are all made from the same bytes, so the
    // copy passes unless a test changes something afterwards.
    test::FileRow row;
    row.rel_path = dest;
    row.size = static_cast<std::int64_t>(bytes.size());
    row.blake3 = hash::blake3_hex(bytes);
    // The id is assigned here and links the library row to the file; callers use it to find the
    // result of the read-back.
    const std::int64_t id = test::add_file(db_, row);
    fs::create_directories((lib_ / dest).parent_path());
    std::ofstream(lib_ / dest, std::ios::binary) << bytes;
    auto st = db_.prepare("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (?1,1,?2,?3,?4)");
    EXPECT_TRUE(st) << st.error();
    st->bind(1, id).bind_text(2, dest).bind_text(3, *row.blake3).bind(4, row.size);
    EXPECT_TRUE(st->run());
    return id;
  }
  struct Row {
    std::int64_t ok;
    // Both may be null: detail holds the reason of a failure, and sha256 is kept only when the
    // BLAKE3 matched.
    std::optional<std::string> detail, sha256;
  };
  // Empty when the file has no read-back result yet, which is different from a result with ok = 0.
  std::optional<Row> verified_row(std::int64_t file_id) {
    auto st = db_.prepare("SELECT ok, detail, sha256 FROM library_verified WHERE file_id=?1");
    EXPECT_TRUE(st);
    st->bind(1, file_id);
    auto r = st->query_one([](db::Statement& s) { return Row{s.int64(0), s.opt_text(1), s.opt_text(2)}; });
    EXPECT_TRUE(r);
    return *r;
  }

  WritableRoots roots_;
  fs::path lib_;
};

// Feeds made-up outcomes to the recording step, so no file is read and each case differs from the
// good one in a single respect.
TEST_F(ReadBack, RecordingDecidesOnTheBlake3Alone) {
  const std::string good = hash::blake3_hex(std::string("abc"));
  // The second value is no real SHA-256. It is expected back unchanged, which shows that it is
  // stored as given and takes no part in the decision.
  hashio::FileDigests digests{good, "5ha", 3};
  hashio::FileDigests shorter = digests;
  shorter.bytes = 1;  // sizes are not compared
  hashio::FileDigests other = digests;
  other.blake3 = hash::blake3_hex(std::string("abd"));
  hashio::FileDigests upper = digests;
  // The digests are compared as text, so the same digits in upper case count as a mismatch. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper.blake3) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    // Holds either the digests or the error of a failed read; the error's text becomes the detail.
    ReadBackOutcome outcome;
    bool ok;
    std::optional<std::string> detail, sha256;
  } cases[] = {
      {"match", digests, true, std::nullopt, "5ha"},
      {"match with another byte count", shorter, true, std::nullopt, "5ha"},
      {"other content", other, false, "BLAKE3 mismatch", std::nullopt},
      {"same digits in upper case", upper, false, "BLAKE3 mismatch", std::nullopt},
      {"read failed", fail("No such file or directory (os error 2)"), false,
       "No such file or directory (os error 2)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file each time: a later read-back replaces the earlier one.
    auto v = record_library_verified(db_, 1, 7, good, c.outcome);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->ok, c.ok);
    EXPECT_EQ(v->detail, c.detail);
    // Read from the table each time, to show that the stored row agrees with the returned value
    // and that nothing of the previous case remains, such as the SHA-256 of a match.
    const auto row = verified_row(7);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ok, c.ok ? 1 : 0);
    EXPECT_EQ(row->detail, c.detail);
    EXPECT_EQ(row->sha256, c.sha256);
  }
  // Relies on the last case being a failure: its row has replaced the earlier matches, so nothing
  // counts as verified.
  auto n = count_verified_library_files(db_, 1);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u) << "the last read-back failed";
}

TEST_F(ReadBack, AChangedCopyFailsUntilRepaired) {
  // Three lengths, among them zero, to cover a copy that has no bytes to read.
  const std::string a = bytes_of(70'000, 1), b = bytes_of(5'000, 2), c = bytes_of(0, 3);
  const auto id_a = add_copy("2020/2020-01/a.jpg", a);
  const auto id_b = add_copy("2020/2020-01/b.jpg", b);
  const auto id_c = add_copy("2020/2020-01/empty.jpg", c);
  // Changed behind the build: same size, one byte differs.
  std::string changed = b;
  // Flipping a bit always gives a different byte, whereas writing a fixed value might happen to
  // equal the old one.
  changed[100] ^= 1;
  std::ofstream(lib_ / "2020/2020-01/b.jpg", std::ios::binary | std::ios::trunc) << changed;

  std::vector<VerifyProgress> seen;
  auto first = read_back_unverified_files(db_, 1, lib_, LibraryVolume{}, roots_, nullptr,
                                          [&](const VerifyProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->end, VerifyEnd::finished);
  // A mismatch is a line in the result, not an error of the phase, and the other two files are
  // still read.
  EXPECT_THAT(first->failures, ::testing::ElementsAre("2020/2020-01/b.jpg: BLAKE3 mismatch"));
  EXPECT_EQ(verified_row(id_a)->ok, 1);
  EXPECT_EQ(verified_row(id_a)->sha256, std::optional<std::string>(
                                            "" + *hashio::hash_file(lib_ / "2020/2020-01/a.jpg", false, true)->sha256));
  EXPECT_EQ(verified_row(id_b)->ok, 0);
  EXPECT_EQ(verified_row(id_b)->detail, "BLAKE3 mismatch");
  EXPECT_EQ(verified_row(id_b)->sha256, std::nullopt);
  EXPECT_EQ(verified_row(id_c)->ok, 1) << "an empty copy is read back too";
  ASSERT_FALSE(seen.empty());
  // Files that failed count as done but not as verified, hence 3 and 2.
  EXPECT_EQ(seen.back().done_files, 3u);
  EXPECT_EQ(seen.back().verified_files, 2u);

  // Repaired: only that file is read again, and it passes.
  std::ofstream(lib_ / "2020/2020-01/b.jpg", std::ios::binary | std::ios::trunc) << b;
  // Emptied so that the last report looked at below belongs to the second run.
  seen.clear();
  auto second = read_back_unverified_files(db_, 1, lib_, LibraryVolume{}, roots_, nullptr,
                                           [&](const VerifyProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->failures.empty());
  // The two files that passed are no longer in the total; only the failed one is taken up again.
  EXPECT_EQ(seen.back().total_files, 1u);
  EXPECT_EQ(verified_row(id_b)->ok, 1);
  // Passing must also clear the old reason, or the row would say ok and still carry a mismatch.
  EXPECT_EQ(verified_row(id_b)->detail, std::nullopt);
  EXPECT_EQ(*count_verified_library_files(db_, 1), 3u);
}

// Collects the ways a read-back can fail, for files and for extras, and pauses once before the
// first read to show that nothing is lost by it.
TEST_F(ReadBack, FailureLinesAndPause) {
  add_copy("a.jpg", "aaa");
  const auto gone = add_copy("gone.jpg", "ggg");
  fs::remove(lib_ / "gone.jpg");
  // The file is written under a normal name first, and only its row is changed afterwards. The
  // ".." must be refused from the recorded path alone, without opening what it leads to.
  const auto unsafe = add_copy("x/y.jpg", "yyy");
  auto st = db_.prepare("UPDATE library_files SET dest_path='x/../y.jpg' WHERE file_id=?1");
  ASSERT_TRUE(st);
  st->bind(1, unsafe);
  ASSERT_TRUE(st->run());
  auto ex = db_.prepare(
      "INSERT INTO library_extras(job_id, dest_path, file_id, kind, blake3, size) VALUES (1,?1,1,'jpeg_head',?2,3)");
  ASSERT_TRUE(ex);
  std::ofstream(lib_ / "head.jpg", std::ios::binary) << "hhh";
  std::ofstream(lib_ / "bad.xmp", std::ios::binary) << "xxx";
  // The second value is the text whose digest is recorded, not what the file holds. For head.jpg
  // the two agree; bad.xmp holds "xxx", so its digest must fail although the recorded size of 3 is
  // right.
  for (const auto& [dest, bytes] : {std::pair{"head.jpg", "hhh"}, std::pair{"bad.xmp", "not this"}}) {
    // The statement is used twice and has to be reset before new values can be bound.
    ex->reset();
    ex->bind_text(1, dest).bind_text(2, hash::blake3_hex(std::string(bytes)));
    ASSERT_TRUE(ex->run());
  }

  CancelFlag paused;
  paused.cancel();
  // Here a pause is a successful result with its own end value, unlike in the copy phase, where it
  // is returned as an error.
  auto stopped = read_back_unverified_files(db_, 1, lib_, LibraryVolume{}, roots_, &paused);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->end, VerifyEnd::paused);
  EXPECT_EQ(*count_verified_library_files(db_, 1), 0u) << "nothing read while paused";

  auto done = read_back_unverified_files(db_, 1, lib_, LibraryVolume{0, true}, roots_, nullptr);
  ASSERT_TRUE(done) << done.error();
  // a.jpg and head.jpg pass and give no line, which leaves three of the five.
  ASSERT_EQ(done->failures.size(), 3u);
  EXPECT_THAT(done->failures[0], ::testing::StartsWith("gone.jpg: No such file or directory"));
  EXPECT_EQ(done->failures[1], "x/../y.jpg: unsafe path");
  EXPECT_EQ(done->failures[2], "bad.xmp: BLAKE3 mismatch") << "extras after files";
  EXPECT_THAT(*verified_row(gone)->detail, ::testing::HasSubstr("No such file or directory"));
  // The order is fixed so the list can be compared; the last column is 1 when a SHA-256 was stored
  // and 0 when not.
  auto q = db_.prepare("SELECT dest_path, verified, sha256 IS NOT NULL FROM library_extras ORDER BY dest_path");
  ASSERT_TRUE(q);
  std::vector<std::string> extras;
  ASSERT_TRUE(q->for_each_row([&](db::Statement& s) {
    extras.push_back(fmt::format("{} {} {}", s.text(0), s.int64(1), s.int64(2)));
  }));
  EXPECT_THAT(extras, ::testing::ElementsAre("bad.xmp 0 0", "head.jpg 1 1"));
}

// With no row in library_files there is no file to count, and an early return at that point would
// leave the extras unread.
TEST_F(ReadBack, NoFilesLeftStillReadsTheExtras) {
  std::ofstream(lib_ / "a.xmp", std::ios::binary) << "<x/>";
  auto ex = db_.prepare(
      "INSERT INTO library_extras(job_id, dest_path, file_id, kind, blake3, size) VALUES (1,'a.xmp',1,'xmp',?1,4)");
  ASSERT_TRUE(ex);
  ex->bind_text(1, hash::blake3_hex(std::string("<x/>")));
  ASSERT_TRUE(ex->run());
  std::vector<VerifyProgress> seen;
  auto done = read_back_unverified_files(db_, 1, lib_, LibraryVolume{}, roots_, nullptr,
                                         [&](const VerifyProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->failures.empty());
  ASSERT_EQ(seen.size(), 1u) << "the phase still shows 0 of 0";
  // Extras are not part of the total, so it stays 0 although one was read.
  EXPECT_EQ(seen[0].total_files, 0u);
  auto q = db_.prepare("SELECT verified FROM library_extras WHERE dest_path='a.xmp'");
  ASSERT_TRUE(q);
  auto v = q->query_one([](db::Statement& s) { return s.int64(0); });
  // Two levels again: the query succeeded, and it found a row.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 1);
}

// /proc/self/io's read_bytes: what this process made the block layer read.
std::int64_t read_bytes() {
  // The file consists of lines with a name and a number, so reading in pairs walks through it. The
  // counter only grows, and callers compare two readings.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value)
    if (key == "read_bytes:") return value;
  // Reached when the file cannot be opened or has no such line; the test then skips itself.
  return -1;
}

// A small ext4 file system on a loop device, mounted in a temporary folder.
class LoopExt4 {
 public:
  // Makes a sparse 64 MiB image, formats it and mounts it. Each step needs the one before, and if
  // any fails mounted_ stays false and the test is skipped. The -F is needed because the image is
  // a regular file, not a device.
  explicit LoopExt4(const test::TempDir& dir) : image_(dir / "disk.img"), mount_(dir / "mnt") {
    fs::create_directories(mount_);
    const std::string make =
        fmt::format("truncate -s 64M '{}' && mkfs.ext4 -q -F '{}' >/dev/null 2>&1", image_.native(), image_.native());
    if (std::system(make.c_str()) != 0) return;
    const std::string mount = fmt::format("mount -o loop '{}' '{}' >/dev/null 2>&1", image_.native(), mount_.native());
    mounted_ = std::system(mount.c_str()) == 0;
  }
  // Must run before the temporary folder is deleted. The test declares the folder first and this
  // object second, so they are destroyed in the right order.
  ~LoopExt4() {
    if (mounted_) (void)::umount2(mount_.c_str(), 0);
  }
  bool mounted() const { return mounted_; }
  const fs::path& folder() const { return mount_; }

 private:
  fs::path image_, mount_;
  bool mounted_ = false;
};

// A read served from memory would say nothing about what reached the disk. The test therefore
// measures the bytes fetched from the device, on a file system that has one beneath it.
TEST(TrueReadBack, ReadsTheDiskNotThePageCache) {
  test::TempDir dir;
  LoopExt4 disk(dir);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a loop device is not permitted here";
  if (read_bytes() < 0) GTEST_SKIP() << "no I/O accounting in /proc/self/io";
  auto roots = library_writable_roots(disk.folder() / "lib");
  ASSERT_TRUE(roots) << roots.error();
  const fs::path lib = roots->roots[0];
  // 4 << 20 is 4194304 bytes, large enough to stand out clearly from small reads that happen
  // alongside.
  const std::string bytes = bytes_of(4 << 20, 9);
  const fs::path source = dir.write("src/a.jpg", bytes);
  hashio::ZipArchiveCache cache;
  const hashio::SourceItem item{hashio::ScanIdentity::blake3(hash::blake3_hex(bytes)), source, "", bytes.size()};
  auto copied = library::write_copy(*roots, lib / "a.jpg", item, cache);
  ASSERT_TRUE(copied) << copied.error().text;
  // Signed, like the counter, so that it can be compared with differences between readings.
  const auto size = static_cast<std::int64_t>(bytes.size());

  const struct {
    const char* name;
    std::function<Result<hashio::FileDigests>()> read;
  } paths[] = {
      {"direct read", [&] { return library::read_back_library_file(lib, "a.jpg"); }},
      {"fallback where direct reads are refused",
       [&]() -> Result<hashio::FileDigests> {
         // Called directly, so this way of reading is measured even where the direct read works.
         auto d = hashio::hash_file_from_disk(lib / "a.jpg", true);
         if (!d) return fail(d.error().text);
         return *d;
       }},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    // The copy's pages are in the cache: a plain read would not touch the disk.
    ASSERT_TRUE(hashio::hash_file(lib / "a.jpg", false, false));
    // Taken after the plain read above, so that whatever that read fetched is not credited to the
    // one being tested.
    const std::int64_t before = read_bytes();
    auto d = p.read();
    const std::int64_t after = read_bytes();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->blake3, copied->blake3);
    EXPECT_TRUE(d->sha256);
    // At least the full size must have come from the device. It may be more, since blocks that
    // describe the file can be read as well.
    EXPECT_GE(after - before, size);
  }
  // What the two reads above prove: a cached buffered read reads nothing.
  const std::int64_t before = read_bytes();
  ASSERT_TRUE(hashio::hash_file(lib / "a.jpg", false, false));
  // The counter-check: without it, a counter that rises on cached reads too would let both cases
  // pass. Below the size is enough, as other small reads may still occur.
  EXPECT_LT(read_bytes() - before, size);
}

}  // namespace
}  // namespace pm::apply
