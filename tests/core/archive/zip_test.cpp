/*
 * Tests the ZIP reader against archives built by a test writer that can also falsify single header
 * fields. Each archive goes through a temporary file, Archive::open() reads its directory, and
 * read_all() drains a member through open_member() and read(). Faults fall into two groups: damage
 * to the directory or the end records makes open() fail, while a faulty member is still listed and
 * fails only when it is opened or read.
 */
#include "core/archive/zip.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::zip {
namespace {

using ::testing::HasSubstr;
using test::ZipEntry;
using test::ZipOptions;

// An archive written to a temporary file and open for reading.
class ZipFile {
 public:
  explicit ZipFile(const std::string& bytes) {
    path_ = dir_.write("a.zip", bytes);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // Closes the descriptor that fd() handed to Archive::open(), so a ZipFile must outlive the
  // archive reading through it; the tests declare it first.
  ~ZipFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  test::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A read() of 0 bytes marks the end of the member. An error at any point discards what was
// collected, so a member whose checksum fails at the end yields the error and not its bytes.
Result<std::string> read_all(const Archive& a, const Member& m, std::size_t chunk = 7000) {
  auto s = a.open_member(m);
  if (!s) return std::unexpected(s.error());
  std::string out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto n = s->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

template <typename T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error();
}

// The same length always gives the same bytes, so a test can call this again for the expected
// value instead of keeping the data. Only the seven letters a to g occur, which lets deflate
// shrink it.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>((x >> 16) % 7 + 'a');  // compressible, not trivially
  }
  return s;
}

ZipEntry entry(std::string name, std::string data, bool deflate = false) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.deflate = deflate;
  return e;
}

TEST(ZipRead, MembersRoundTrip) {
  ZipEntry dd = entry("with descriptor.jpg", pattern(70'000), true);
  dd.data_descriptor = true;
  ZipEntry flagged = entry("Fotos/K\xC3\xA4se.jpg", "x");
  flagged.utf8_flag = true;
  // Names come out as UTF-8 whatever the archive holds. With the flag set, or when the bytes are
  // valid UTF-8 anyway, they are kept; otherwise each byte is mapped from code page 437. K\x84se
  // cannot be UTF-8, because 0x84 does not begin a character, so that byte becomes C3 A4.
  const struct {
    const char* name;
    ZipEntry e;
    const char* want_name;
  } cases[] = {
      {"stored", entry("a/b.jpg", pattern(1000)), "a/b.jpg"},
      {"deflated over several input buffers", entry("big.bin", pattern(3'000'000), true), "big.bin"},
      {"empty stored", entry("empty.jpg", ""), "empty.jpg"},
      {"empty deflated", entry("empty2.jpg", "", true), "empty2.jpg"},
      {"data descriptor", dd, "with descriptor.jpg"},
      {"UTF-8 flag", flagged, "Fotos/K\xC3\xA4se.jpg"},
      {"UTF-8 without the flag", entry("\xE6\x97\x85/1.jpg", "y"), "\xE6\x97\x85/1.jpg"},
      {"code page 437", entry("K\x84se \x94\x81\xE1.jpg", "z"), "K\xC3\xA4se \xC3\xB6\xC3\xBC\xC3\x9F.jpg"},
      {"box drawing and nbsp", entry("\xB3\xFF", "z"), "\xE2\x94\x82\xC2\xA0"},
      {"dot-dot is just a name", entry("../../etc/passwd", "p"), "../../etc/passwd"},
  };
  for (bool zip64 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (zip64 ? " (zip64)" : ""));
      ZipOptions o;
      o.zip64 = zip64;
      ZipFile f(test::make_zip({entry("dir/", ""), c.e}, o));
      auto a = Archive::open(f.fd());
      ASSERT_TRUE(a) << a.error();
      ASSERT_EQ(a->members().size(), 2u);
      EXPECT_TRUE(a->members()[0].is_folder());
      const Member& m = a->members()[1];
      EXPECT_EQ(m.name, c.want_name);
      EXPECT_EQ(m.stored_name(), c.e.name);
      EXPECT_EQ(m.size, c.e.data.size());
      EXPECT_EQ(a->find(c.want_name), &m);
      auto bytes = read_all(*a, m);
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(*bytes, c.e.data);
    }
  }
}

// A real ZIP64 locator is 20 bytes long and ends where the end record begins. The last 4 + 16
// bytes of this name fill exactly that place, so finding the signature there does not prove a
// locator. The name is joined from pieces because a digit right after \x07 would be read as part
// of the hex escape.
TEST(ZipRead, LocatorLookalikeInANameIsIgnored) {
  // The last directory entry's name ends with the ZIP64 locator's signature
  // and 16 more bytes, right before the end record; no field needs ZIP64.
  const std::string name = std::string("a") + "PK\x06\x07" + "0123456789abcdef";
  ZipFile f(test::make_zip({entry(name, "data")}));
  auto a = Archive::open(f.fd());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(read_all(*a, a->members()[0]).value_or("?"), "data");
}

TEST(ZipRead, StoredDataOffsetPointsAtTheBytes) {
  const std::string data = pattern(5000);
  const std::string zip = test::make_zip({entry("x.txt", "abc", true), entry("photo.jpg", data)});
  ZipFile f(zip);
  auto a = Archive::open(f.fd());
  ASSERT_TRUE(a);
  auto off = a->data_offset(a->members()[1]);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(zip.substr(*off, data.size()), data);
  EXPECT_FALSE(a->data_offset(a->members()[0]));  // compressed
}

// The date sits in the upper 16 bits, years count from 1980 and seconds are stored halved, so the
// final 15 means 30 s. The expected value takes the fields as UTC.
TEST(ZipRead, DosTimeConversion) {
  // 2021-07-04 13:45:30 -> date (41<<9 | 7<<5 | 4), time (13<<11 | 45<<5 | 15)
  const std::uint32_t t = ((41u << 9 | 7u << 5 | 4u) << 16) | (13u << 11 | 45u << 5 | 15u);
  EXPECT_EQ(dos_time_to_unix(t), 1625406330);
  EXPECT_EQ(dos_time_to_unix(0), 0);  // month 0: no date
}

// Writes the low byte first, as ZIP fields are stored: 0x06054b50 becomes the bytes 50 4B 05 06.
// The string must already reach to at + 4.
void patch32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void patch64(std::string& s, std::size_t at, std::uint64_t v) {
  patch32(s, at, v & 0xFFFFFFFF);
  patch32(s, at + 4, v >> 32);
}

TEST(ZipOpen, MalformedArchivesSayWhy) {
  const std::string good = test::make_zip({entry("a.jpg", "hello"), entry("b.jpg", pattern(300), true)});
  const std::string good64 = [] {
    ZipOptions o;
    o.zip64 = true;
    return test::make_zip({entry("a.jpg", "hello")}, o);
  }();
  // This holds only because the archive has no comment: the end record is then its last 22 bytes.
  // Below, end + 8 and end + 10 are the two entry counts, end + 12 is the directory's size and end
  // + 16 its offset.
  const std::size_t end = good.size() - 22;
  // End record of the ZIP64 archive, its locator and its ZIP64 record.
  const std::size_t end64 = good64.size() - 22, loc64 = end64 - 20, rec64 = loc64 - 56;

  std::string fake_in_comment = [] {
    // The comment holds an end record of its own that ends the file.
    std::string fake(22, '\0');
    patch32(fake, 0, 0x06054b50);
    fake[10] = 1;  // one entry
    fake[8] = 1;
    // The fake claims a directory of 46 bytes at offset 0, where the first local file header
    // stands. Because it ends exactly where the file does, a search from the back meets it before
    // the real record.
    patch32(fake, 12, 46);
    patch32(fake, 16, 0);
    ZipOptions o;
    o.comment = "note " + fake;
    return test::make_zip({entry("a.jpg", "hello")}, o);
  }();
  std::string beyond = good;
  patch32(beyond, end + 16, 0x00FFFFFF);
  std::string size_beyond = good;
  patch32(size_beyond, end + 12, 0x7FFFFFFF);
  std::string fewer = good;
  // Both counts change together; with only one changed, open() would report that they differ, as
  // in the disks_differ case.
  fewer[end + 8] = fewer[end + 10] = 1;
  std::string more = good;
  more[end + 8] = more[end + 10] = 3;
  std::string disks_differ = good;
  disks_differ[end + 8] = 1;
  std::string bad_locator = good64;
  patch64(bad_locator, loc64 + 8, good64.size());
  std::string bad_record_sig = good64;
  bad_record_sig[rec64] = 'X';
  std::string bad_record_count = good64;
  patch64(bad_record_count, rec64 + 24, 9);
  patch64(bad_record_count, rec64 + 32, 9);
  std::string short_extra = good64;  // the extra field's length shrunk: offset missing
  {
    // The single directory entry sits right before the ZIP64 record: 46 fixed bytes, 5 for the
    // name a.jpg and 28 of extra field, which are a 4-byte header and three 8-byte values. Cutting
    // the stated length from 24 to 16 leaves room for the two sizes but not for the offset.
    const std::size_t central = rec64 - (46 + 5 + 28);
    short_extra[central + 46 + 5 + 2] = 16;
  }
  std::string central_sig = good;
  central_sig[good.find("PK\x01\x02")] = 'Q';

  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"empty file", "", "too short"},
      {"no end record", std::string(100, 'x'), "no end-of-central"},
      {"truncated archive", good.substr(0, good.size() - 3), "no end-of-central"},
      {"fake end record in the comment", fake_in_comment, "central directory"},
      {"directory beyond the file", beyond, "beyond"},
      {"directory size beyond the file", size_beyond, "beyond"},
      {"count lower than the directory", fewer, "entry count"},
      {"count higher than the directory", more, "entry count"},
      {"disk counts differ", disks_differ, "entry counts"},
      {"ZIP64 locator beyond the file", bad_locator, "ZIP64 end record"},
      {"ZIP64 record signature", bad_record_sig, "ZIP64 end record"},
      {"ZIP64 count mismatch", bad_record_count, "entry count"},
      {"ZIP64 extra field too short", short_extra, "ZIP64 extra"},
      {"damaged directory entry", central_sig, "damaged central directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipFile f(c.bytes);
    auto a = Archive::open(f.fd());
    ASSERT_FALSE(a);
    EXPECT_THAT(a.error(), HasSubstr(c.says));
  }
}

// Each faulty member is listed, fails on its own, and leaves its neighbours
// readable.
TEST(ZipMemberRead, FaultyMembersAreUnreadableAlone) {
  const std::string text = pattern(20'000);
  auto lie = [&](auto change) {
    ZipEntry e = entry("bad.jpg", text, true);
    change(e);
    return e;
  };
  ZipEntry encrypted = entry("bad.jpg", text);
  encrypted.extra_flags = 1;
  ZipEntry method = entry("bad.jpg", text);
  method.method = 12;  // bzip2
  const std::string zeros(2'000'000, '\0');
  // Declares 2000 bytes for each compressed byte, more than the roughly 1032 that deflate can
  // reach, so the two sizes alone show that the member cannot be true.
  ZipEntry bomb = lie([&](ZipEntry& e) { e.size = 2000 * test::raw_deflate(text).size(); });
  ZipEntry real_zeros = entry("bad.jpg", zeros, true);  // ratio ~1000:1, allowed

  const struct {
    const char* name;
    ZipEntry e;
    const char* says;  // null: the member reads fine
  } cases[] = {
      {"encrypted", encrypted, "encrypted"},
      {"unknown method", method, "compression method 12"},
      {"declared size too small", lie([](ZipEntry& e) { e.size = 100; }), "longer than declared"},
      {"declared size too large", lie([&](ZipEntry& e) { e.size = text.size() + 1; }), "shorter than declared"},
      {"compressed size too small", lie([&](ZipEntry& e) { e.compressed_size = test::raw_deflate(text).size() - 50; }), "ends early"},
      {"CRC-32 wrong", lie([](ZipEntry& e) { e.crc32 = 0xDEADBEEF; }), "CRC-32"},
      {"size above 2^63-1", lie([](ZipEntry& e) { e.size = 1ull << 63; }), "too large"},
      {"stored sizes differ", [&] { ZipEntry e = entry("bad.jpg", text); e.size = 5; return e; }(), "differing sizes"},
      {"ratio above 1032:1", bomb, "ratio"},
      {"highly compressible but honest", real_zeros, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipFile f(test::make_zip({entry("ok1.jpg", "first"), c.e, entry("ok2.jpg", "second", true)}));
    auto a = Archive::open(f.fd());
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->members().size(), 3u);
    // The bad member is read first, so the two reads at the end of the loop also show that its
    // failure leaves the archive object usable.
    auto bad = read_all(*a, a->members()[1]);
    if (c.says) {
      ASSERT_FALSE(bad);
      EXPECT_THAT(bad.error(), HasSubstr("zip entry unreadable: "));
      EXPECT_THAT(bad.error(), HasSubstr(c.says));
    } else {
      ASSERT_TRUE(bad) << bad.error();
      EXPECT_EQ(*bad, c.e.data);
    }
    EXPECT_EQ(read_all(*a, a->members()[0]).value_or("?"), "first");
    EXPECT_EQ(read_all(*a, a->members()[2]).value_or("?"), "second");
  }
}

TEST(ZipMemberRead, SharedDataAndDuplicateNamesAreRefused) {
  // Overlap: the second member's directory entry points at the first one's
  // local header (the classic overlapping-file bomb).
  ZipEntry twin = entry("b.jpg", "hello");
  twin.local_offset = 0;
  ZipFile overlap(test::make_zip({entry("a.jpg", "hello"), twin, entry("c.jpg", "fine")}));
  auto a = Archive::open(overlap.fd());
  ASSERT_TRUE(a) << a.error();
  // Both members that claim the same bytes are refused, not only the later one; the third shares
  // nothing and still reads.
  EXPECT_THAT(error_of(read_all(*a, a->members()[0])), HasSubstr("overlaps"));
  EXPECT_THAT(error_of(read_all(*a, a->members()[1])), HasSubstr("overlaps"));
  EXPECT_EQ(read_all(*a, a->members()[2]).value_or("?"), "fine");

  ZipFile dup(test::make_zip({entry("x.jpg", "one"), entry("y.jpg", "ok"), entry("x.jpg", "two")}));
  auto d = Archive::open(dup.fd());
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->members().size(), 3u);  // still listed and counted
  // A lookup by name cannot choose between the two x.jpg entries, so it fails instead of returning
  // the first or the last.
  EXPECT_THAT(error_of(d->open_member("x.jpg")), HasSubstr("duplicate name"));
  EXPECT_TRUE(d->open_member("y.jpg"));
  EXPECT_THAT(error_of(d->open_member("z.jpg")), HasSubstr("not found"));
}

// Over 4 GiB: offsets need ZIP64. Opt-in because it writes a sparse file of
// that size (PM_TEST_LARGE_ZIP=1).
TEST(ZipRead, SparseArchiveBeyondFourGiB) {
  if (!std::getenv("PM_TEST_LARGE_ZIP")) GTEST_SKIP() << "set PM_TEST_LARGE_ZIP=1 to run";
  test::TempDir dir;
  const std::uint64_t hole = (4ull << 30) + 4097;
  ASSERT_TRUE(test::write_sparse_zip(dir / "big.zip", "zeros.bin", hole,
                                     {entry("after.jpg", pattern(10'000), true), entry("s.txt", "tail")}));
  const int fd = ::open((dir / "big.zip").c_str(), O_RDONLY | O_CLOEXEC);
  // open_owned() takes over the descriptor, so nothing here closes it, unlike with ZipFile.
  auto a = Archive::open_owned(fd);
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->members().size(), 3u);
  EXPECT_EQ(a->members()[0].size, hole);
  // This is above the largest 32-bit value, so the offset can only have come from the ZIP64 extra
  // field.
  EXPECT_GT(a->members()[1].local_offset, 0xFFFFFFFFull);
  EXPECT_EQ(read_all(*a, a->members()[1]).value_or("?"), pattern(10'000));
  EXPECT_EQ(read_all(*a, a->members()[2]).value_or("?"), "tail");
  // Read through without keeping the bytes: the CRC check at the end proves
  // every one of them.
  auto s = a->open_member(a->members()[0]);
  ASSERT_TRUE(s) << s.error();
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto n = s->read(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, hole);
}

}  // namespace
}  // namespace pm::zip
