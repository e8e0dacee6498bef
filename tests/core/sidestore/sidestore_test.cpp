/*
 * Writes small blobs through SideStoreWriter and reads them back with open_side_store and
 * side_store_get, or lays down hand-made files to see how the reader treats them. A store is a
 * pair of files: a pack of blobs laid end to end, and a text index with one line of hex digest,
 * offset and length per blob. A read finds the line by its digest and returns bytes only if they
 * hash to it. The tests drop a writer before opening its store. Later tests cover store numbers,
 * writable roots and removal.
 */
#include "core/sidestore/sidestore.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/sidestore/index.hpp"
#include "tests/support/temp.hpp"

namespace pm::sidestore {
namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Blobs are keyed by the BLAKE3 digest of their own content. The writer takes the raw digest,
// while the index and the reader use its hex form, as hex_of gives it.
hash::Digest key_of(std::string_view s) { return hash::blake3(bytes_of(s)); }
std::string hex_of(std::string_view s) { return hash::to_hex(key_of(s)); }
// Gives a value that compares directly with a string. No value can mean an unknown key or bytes
// that failed the check, and callers cannot tell which.
std::optional<std::string> get(const SideStore& store, std::string_view key) {
  auto b = side_store_get(store, key);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

// O_EXCL makes the open fail if the file is already there, so reusing a store number in one folder
// cannot overwrite an earlier store.
io::UniqueFd create(const std::filesystem::path& p) {
  return io::UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// A writer for store `n` of `job` in `dir`, with plenty of free space.
std::unique_ptr<SideStoreWriter> writer_in(const test::TempDir& dir, std::int64_t job, std::uint64_t n,
                                           io::Sys& sys = io::posix_sys(), std::uint64_t limit = kStoreLimit,
                                           DiskSpaceProbe probe = nullptr) {
  // The files go straight into the test folder with no "side" folder below it, which is why the
  // tests using this open dir.path().
  return std::make_unique<SideStoreWriter>(sys, create(dir / data_file_name(job, n)),
                                           create(dir / index_file_name(job, n)), limit, std::move(probe));
}

TEST(SideStore, Names) {
  EXPECT_EQ(data_file_name(3, 0), "side-3-0.pack.pm-scratch");
  EXPECT_EQ(index_file_name(3, 0), "side-3-0.idx.pm-scratch");
  EXPECT_EQ(side_folder("/data/jobs.db"), std::filesystem::path("/data/side"));
  EXPECT_EQ(side_folder("jobs.db"), std::filesystem::path("/side"));
  // Shifting by 30 counts in GiB. The floor is not a fixed share of the disk: 2 of 10 is a fifth,
  // 50 of 1000 a twentieth.
  EXPECT_EQ(free_space_floor(10ull << 30), 2ull << 30);
  EXPECT_EQ(free_space_floor(1000ull << 30), 50ull << 30);
}

TEST(SideStore, PutThenGetVerified) {
  test::TempDir dir;
  auto w = writer_in(dir, 7, 0);
  w->put(key_of("first blob"), bytes_of("first blob"));
  w->put(key_of("first blob"), bytes_of("first blob"));  // stored once
  // An empty blob gets an index line but adds no bytes to the pack, so the next blob starts at the
  // same offset, 10.
  w->put(key_of(""), bytes_of(""));
  w->put(key_of("second"), bytes_of("second"));
  // 10 bytes for the first blob, none for its repeat, none for the empty one and 6 for "second".
  EXPECT_EQ(w->next_offset(), 16u);
  w.reset();
  EXPECT_EQ(dir.read("side-7-0.pack.pm-scratch"), "first blobsecond");
  EXPECT_EQ(dir.read("side-7-0.idx.pm-scratch"),
            hex_of("first blob") + " 0 10\n" + hex_of("") + " 10 0\n" + hex_of("second") + " 10 6\n");

  auto store = open_side_store(dir.path(), 7);
  ASSERT_TRUE(store);
  EXPECT_EQ(get(*store, hex_of("first blob")), "first blob");
  EXPECT_EQ(get(*store, hex_of("second")), "second");
  // An empty blob that was stored comes back as an empty string, which is different from no value.
  EXPECT_EQ(get(*store, hex_of("")), "");
  EXPECT_EQ(get(*store, hex_of("never stored")), std::nullopt);
  // The same digest in upper case is not found: lookup wants the lower-case form that the index
  // holds. The cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = hex_of("second");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get(*store, upper), std::nullopt);
  EXPECT_EQ(get(*store, "u" + hex_of("second").substr(1)), std::nullopt);  // a light-key content id
}

// Damage to the pack or the index costs the damaged blob, never the store,
// and never wrong bytes or a huge allocation.
TEST(SideStore, DamageGivesNothing) {
  // A is 24 bytes and B is 19, so B starts at offset 24 and the whole pack is 43 bytes. The
  // literal numbers in the table below rely on these lengths.
  const std::string a = "blob A: some photo bytes", b = "blob B: other bytes";
  const std::string ka = hex_of(a), kb = hex_of(b);
  const std::string good_idx = ka + " 0 " + std::to_string(a.size()) + "\n" + kb + " " + std::to_string(a.size()) +
                               " " + std::to_string(b.size()) + "\n";
  std::string flipped_pack = a + b;
  // Turns the 'b' at position 3 into 'B'. Length and index stay valid, so only the digest check
  // can notice.
  flipped_pack[3] ^= 0x20;
  std::string flipped_index = good_idx;
  // The key is followed by " 0 ", so the first digit of the length sits three places after the
  // key's end.
  flipped_index[ka.size() + 3] = '9';  // A's length 24 becomes 94... past the end
  // `a_ok` says whether A can still be read. Offset 18446744073709551615 plus length 2 wraps to 1
  // in 64 bits, which a plain sum check against the pack size would accept. The 20-digit length
  // does not fit 64 bits at all, while 9223372036854775807 does and has to be caught by the pack
  // size. The last two rows show what the parser tolerates: a plus sign, a carriage return, words
  // after the length and a missing final line feed.
  const struct {
    const char* name;
    std::string pack, index;
    bool a_ok;
  } cases[] = {
      {"intact", a + b, good_idx, true},
      {"pack truncated inside A", a.substr(0, 10), ka + " 0 24\n", false},
      {"byte flipped in A", flipped_pack, good_idx, false},
      {"index byte flipped", a + b, flipped_index, false},
      {"63-character key", a + b, ka.substr(1) + " 0 24\n" + kb + " 24 19\n", false},
      {"negative offset", a + b, ka + " -0 24\n" + kb + " 24 19\n", false},
      {"letter in length", a + b, ka + " 0 2x\n" + kb + " 24 19\n", false},
      {"huge length", a + b, ka + " 0 9223372036854775807\n" + kb + " 24 19\n", false},
      {"offset plus length wraps", a + b, ka + " 18446744073709551615 2\n" + kb + " 24 19\n", false},
      {"overflowing number", a + b, ka + " 0 99999999999999999999\n" + kb + " 24 19\n", false},
      {"CR LF and a plus sign", a + b, ka + " +0 24\r\n" + kb + " 24 19 trailing words\n", true},
      {"last line without line feed", a + b, ka + " 0 24\n" + kb + " 24 19", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("side-1-0.pack.pm-scratch", c.pack);
    dir.write("side-1-0.idx.pm-scratch", c.index);
    auto store = open_side_store(dir.path(), 1);
    // The store opens in every case, damaged or not. The damage shows up when a blob is asked for.
    ASSERT_TRUE(store);
    EXPECT_EQ(get(*store, ka), c.a_ok ? std::optional<std::string>(a) : std::nullopt);
    // The truncated pack is the one case without B, and its index has no line for it. In the
    // others B must still read correctly, so a bad line for A may not stop the lines after it from
    // counting.
    if (c.pack.size() == a.size() + b.size()) {
      EXPECT_EQ(get(*store, kb), b);
    }
  }
}

TEST(SideStore, WhichStoresAreRead) {
  test::TempDir dir;
  // Two scans of job 5: the key in both resolves to store 0; store 10 sorts
  // after store 2.
  dir.write("side-5-0.pack.pm-scratch", "old!");
  // The key belongs to "same" but the pack holds "old!", also 4 bytes, so the range is valid and
  // the digest check fails.
  dir.write("side-5-0.idx.pm-scratch", hex_of("same") + " 0 4\n");
  dir.write("side-5-10.pack.pm-scratch", "samex");
  dir.write("side-5-10.idx.pm-scratch", hex_of("same") + " 0 4\n" + hex_of("x") + " 4 1\n");
  dir.write("side-5-2.pack.pm-scratch", "same");
  dir.write("side-5-2.idx.pm-scratch", hex_of("same") + " 0 4\n");
  // Another job, a stray file, and an index that is not UTF-8.
  dir.write("side-55-0.pack.pm-scratch", "y");
  // Job 55 begins with the same digit, so matching file names on "side-5" without the following
  // dash would pull this store in.
  dir.write("side-55-0.idx.pm-scratch", hex_of("y") + " 0 1\n");
  dir.write("side-5-3.pack.pm-scratch", "z");
  // The byte 0xFF cannot occur in UTF-8. Unlike a malformed line, it costs the whole store,
  // including the good line for "z" before it.
  dir.write("side-5-3.idx.pm-scratch", hex_of("z") + " 0 1\n\xFF\n");
  auto store = open_side_store(dir.path(), 5);
  ASSERT_TRUE(store);
  // Stores 0, 2 and 10 count. Store 3 is left out because of its index.
  EXPECT_EQ(store->file_count(), 3u);
  // Stores 2 and 10 hold the right bytes, but a failed check in the store the key resolves to is
  // not followed by a try of the others.
  EXPECT_EQ(get(*store, hex_of("same")), std::nullopt);  // store 0 holds other bytes under it
  EXPECT_EQ(get(*store, hex_of("x")), "x");
  EXPECT_EQ(get(*store, hex_of("y")), std::nullopt);
  EXPECT_EQ(get(*store, hex_of("z")), std::nullopt);

  test::TempDir empty;
  EXPECT_FALSE(open_side_store(empty.path(), 5));
  EXPECT_FALSE(open_side_store(dir.path(), 6));                 // only other jobs' files
  EXPECT_FALSE(open_side_store(empty / "missing", 5));         // no folder
  empty.write("side-5-0.idx.pm-scratch", hex_of("q") + " 0 1\n");  // index without data
  EXPECT_FALSE(open_side_store(empty.path(), 5));
}

// Passes writes on to the real system until the counter runs out, then fails them the way a full
// disk does. Setting the counter again makes writes work once more.
class FailingWrites : public io::SysWrapper {
 public:
  FailingWrites() : SysWrapper(io::posix_sys()) {}
  int fail_after = 1 << 30;  // writes that succeed before every later one fails with ENOSPC
  ssize_t write(int fd, const void* data, std::size_t size) override {
    // The counter drops on each call, so 0 fails the very next write, and it stays below zero for
    // those that follow.
    if (fail_after-- <= 0) {
      errno = ENOSPC;
      return -1;
    }
    return SysWrapper::write(fd, data, size);
  }
};

TEST(SideStoreWriter, LimitsAndFailures) {
  {  // a blob over the limit is skipped; smaller ones still fit
    test::TempDir dir;
    // With 8 bytes used, "abc" would reach 11 and is skipped, while "xy" ends at exactly 10 and is
    // allowed. A skip is not a failure, so the writer goes on.
    auto w = writer_in(dir, 1, 0, io::posix_sys(), /*limit=*/10);
    w->put(key_of("12345678"), bytes_of("12345678"));
    w->put(key_of("abc"), bytes_of("abc"));
    w->put(key_of("xy"), bytes_of("xy"));
    EXPECT_EQ(w->next_offset(), 10u);
    EXPECT_FALSE(w->failed());
  }
  {  // a full disk switches the writer off; what was written stays readable
    test::TempDir dir;
    FailingWrites sys;
    // The writer works through `sys`, which is declared first so that it is destroyed last.
    auto w = writer_in(dir, 1, 0, sys);
    w->put(key_of("kept"), bytes_of("kept"));
    sys.fail_after = 0;
    w->put(key_of("lost"), bytes_of("lost"));
    EXPECT_TRUE(w->failed());
    // Writes would succeed again from here, yet the writer stays off after its first failure:
    // "after" is dropped and the offset remains at the 4 bytes of "kept".
    sys.fail_after = 1 << 30;
    w->put(key_of("after"), bytes_of("after"));
    EXPECT_EQ(w->next_offset(), 4u);
    w.reset();
    auto store = open_side_store(dir.path(), 1);
    ASSERT_TRUE(store);
    EXPECT_EQ(get(*store, hex_of("kept")), "kept");
    EXPECT_EQ(get(*store, hex_of("after")), std::nullopt);
  }
  {  // too little free space refuses appends until space is back
    test::TempDir dir;
    // The floor for a 10 GiB disk is 2 GiB, which leaves 3 bytes to spend: "abc" fits, and the 4
    // bytes of "more" would end one below. The probe captures this variable by reference, so a
    // later change to it is seen by the writer.
    DiskSpace space{(2ull << 30) + 3, 10ull << 30};
    auto w = writer_in(dir, 1, 0, io::posix_sys(), kStoreLimit, [&](int) { return std::optional(space); });
    w->put(key_of("abc"), bytes_of("abc"));   // leaves exactly the floor
    w->put(key_of("more"), bytes_of("more"));  // would go below it
    EXPECT_EQ(w->refused_for_space(), 1u);
    space.free_bytes = 100ull << 30;
    // The same key is offered again, so a refused put must not have marked it as stored. This time
    // it lands after "abc", ending at 3 + 4 = 7.
    w->put(key_of("more"), bytes_of("more"));
    EXPECT_EQ(w->next_offset(), 7u);
    EXPECT_FALSE(w->failed());
  }
}

// The whole text has to be a number: a leading plus is allowed, but blanks, a minus sign, a hex
// prefix or no digits at all give no value. The largest 64-bit value parses and the one after it
// is rejected rather than wrapped.
TEST(SideIndex, Decimals) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {{"0", 0},          {"+12", 12},       {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
               {"-1", std::nullopt}, {"1 ", std::nullopt}, {"0x1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pm::sidestore

namespace pm::sidestore {
namespace {

TEST(SideStoreCreate, NumbersAndRoots) {
  test::TempDir dir;
  auto roots = new_writable_roots(dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  // The database file itself is never created here. Its path is enough to place the "side" folder
  // next to it.
  const auto db_path = dir / "data" / "jobs.db";
  auto first = create_side_store(*roots, db_path, 3);
  ASSERT_TRUE(first);
  EXPECT_TRUE(dir.exists("data/side/side-3-0.pack.pm-scratch"));
  EXPECT_TRUE(dir.exists("data/side/side-3-0.idx.pm-scratch"));
  // Store 1's data file alone is enough to take number 1.
  dir.write("data/side/side-3-1.pack.pm-scratch", "");
  auto second = create_side_store(*roots, db_path, 3);
  ASSERT_TRUE(second);
  EXPECT_TRUE(dir.exists("data/side/side-3-2.idx.pm-scratch"));
  // Both writers are open together for the same job. Their different store numbers keep the blobs
  // apart, and one reader later finds both.
  first->put(key_of("from scan 1"), bytes_of("from scan 1"));
  second->put(key_of("from scan 2"), bytes_of("from scan 2"));
  first.reset();
  second.reset();
  auto store = open_side_store(dir / "data" / "side", 3);
  ASSERT_TRUE(store);
  EXPECT_EQ(get(*store, hex_of("from scan 1")), "from scan 1");
  EXPECT_EQ(get(*store, hex_of("from scan 2")), "from scan 2");

  // A database outside the roots gets no store, and nothing is made there.
  EXPECT_FALSE(create_side_store(*roots, dir / "elsewhere" / "jobs.db", 3));
  EXPECT_FALSE(dir.exists("elsewhere/side"));
}

}  // namespace
}  // namespace pm::sidestore

namespace pm::sidestore {
namespace {

TEST(SideStoreRemove, OnlyTheJobsScratchFiles) {
  test::TempDir dir;
  auto roots = new_writable_roots(dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  // Each returned writer is a temporary that ends with the statement, leaving its files behind.
  // The second round finds number 0 taken and uses 1.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(create_side_store(*roots, dir / "data" / "jobs.db", 4));
  // Job 44 shares the leading digit with job 4, to show that removal compares the whole job
  // number.
  ASSERT_TRUE(create_side_store(*roots, dir / "data" / "jobs.db", 44));
  dir.write("data/side/side-4-notes.txt", "kept: not a scratch file");
  ASSERT_TRUE(remove_side_stores(*roots, dir / "data" / "side", 4));
  EXPECT_FALSE(dir.exists("data/side/side-4-0.pack.pm-scratch"));
  EXPECT_FALSE(dir.exists("data/side/side-4-1.idx.pm-scratch"));
  EXPECT_TRUE(dir.exists("data/side/side-44-0.pack.pm-scratch"));
  EXPECT_TRUE(dir.exists("data/side/side-4-notes.txt"));
  // A folder that does not exist counts as success, since there is nothing to remove.
  EXPECT_TRUE(remove_side_stores(*roots, dir / "data" / "nothing", 4));
}

}  // namespace
}  // namespace pm::sidestore
