/*
 * Checks file hashing, verified reading and ZIP member hashing against independent references.
 * Pseudo-random contents are written to a temporary folder, or served by an in-memory reader that
 * can fail on cue, and the digests are compared with b3sum, sha256sum or a one-shot BLAKE3 of the
 * same bytes. The light-identity test passes in its own key function, which leaves the samples it
 * received in a global for the test to inspect. Other cases cover archive reuse, the choice of
 * alignment, and which failures count as an unreadable source.
 */
#include "core/hash/stream.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "core/hash/hash.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::hashio {
namespace {

using ::testing::HasSubstr;

// A 64-bit linear congruential generator, so the same length and seed give the same bytes on every
// run. Each byte is the top eight bits of the state, because the low bits of such a generator
// repeat with short periods.
std::string random_bytes(std::size_t n, std::uint32_t seed = 7) {
  std::string s(n, '\0');
  std::uint64_t x = seed;
  for (auto& c : s) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// Output of a command's first word (the digest of b3sum or sha256sum).
std::string first_word_of(const std::string& command) {
  // Stays empty if the command cannot be started or prints nothing; the 64-character check in
  // MatchesReferenceTools then stops that test before an empty digest is compared.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // Without a space or newline find_first_of gives npos, and substr then returns the whole output.
  return out.substr(0, out.find_first_of(" \n"));
}

TEST(HashFile, MatchesReferenceTools) {
  test::TempDir dir;
  const std::size_t mib = 1 << 20;
  // An empty file, a single byte, and sizes one byte either side of 1 MiB, where a reader working
  // in power-of-two blocks would lose or repeat data. 4 MiB + 1 leaves a one-byte remainder after
  // whole blocks, and 100 MiB needs many reads.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, mib - 1, mib, mib + 1, 4 * mib + 1, 100 * mib}) {
    SCOPED_TRACE(size);
    const auto path = dir.write("f.bin", random_bytes(size, static_cast<std::uint32_t>(size)));
    const std::string b3 = first_word_of("b3sum --no-names '" + path.string() + "'");
    const std::string sha = first_word_of("sha256sum '" + path.string() + "'");
    ASSERT_EQ(b3.size(), 64u);
    // Both read modes must agree with the tools, also for sizes that are no multiple of a sector,
    // such as 1 MiB + 1.
    for (bool unbuffered : {false, true}) {
      auto d = hash_file(path, unbuffered, true);
      ASSERT_TRUE(d) << d.error().text;
      EXPECT_EQ(d->blake3, b3);
      EXPECT_EQ(d->sha256.value_or(""), sha);
      EXPECT_EQ(d->bytes, size);
    }
  }
}

TEST(HashFile, RefusesWhatIsNotAFile) {
  test::TempDir dir;
  // Nobody opens the writing end. A plain blocking open for reading would wait for a writer, so a
  // regression here shows as a hanging test and not as a failed expectation.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* says;
  } cases[] = {
      {"missing", dir / "nothing.jpg", "os error 2"},
      {"folder", dir.path(), "not a regular file"},
      {"FIFO (must not block)", dir / "pipe.jpg", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = hash_file(c.path, false, false);
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().text, HasSubstr(c.says));
  }
}

TEST(HashFile, ZipMemberEqualsItsBytes) {
  test::TempDir dir;
  // 3 MiB + 5 bytes, so the member ends in an odd remainder. The same bytes go to a plain file for
  // b3sum and, deflated, into the archive, which makes the expected digest independent of the ZIP
  // code.
  const std::string data = random_bytes(3 * (1 << 20) + 5);
  const auto plain = dir.write("m.bin", data);
  const std::string b3 = first_word_of("b3sum --no-names '" + plain.string() + "'");
  test::ZipEntry e;
  e.name = "Takeout/Google Photos/m.bin";
  e.data = data;
  e.deflate = true;
  const auto zip = dir.write("takeout-1.zip", test::make_zip({e}));
  ZipArchiveCache cache;
  SourceItem item{ScanIdentity::blake3(b3), zip, e.name, data.size()};
  auto got = hash_source_item(item, cache);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, b3);
}

// Reads from a string in pieces, with scripted failures.
class ScriptedReader final : public ByteReader {
 public:
  explicit ScriptedReader(std::string data, std::size_t piece = 100'000) : data_(std::move(data)), piece_(piece) {}
  int interrupt_first = 0;                  // this many EINTR first
  std::optional<std::size_t> fail_at;       // EIO once this much was read
  // Interruptions are served first and consume no data, so a caller that retries carries on at the
  // same position. A result of 0 means the end of the data.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (interrupt_first > 0) {
      --interrupt_first;
      return std::unexpected(os_error(EINTR));
    }
    // Tested before copying, so bytes below the mark are still delivered. With pieces of 100,000
    // and fail_at 200,000, two full reads succeed and the third returns EIO.
    if (fail_at && pos_ >= *fail_at) return std::unexpected(os_error(EIO));
    // The smallest of the caller's room, the piece size and what is left; pos_ therefore never
    // passes the end and the subtraction cannot wrap.
    const std::size_t n = std::min({out.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, reinterpret_cast<char*>(out.data()));
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Refuses the first write with an error that does not set source_read, so a test can tell whether
// read_verified passes a sink's error on unchanged.
class FailingSink final : public ByteSink {
 public:
  IoResult<void> write_all(std::span<const std::uint8_t>) override {
    return std::unexpected(IoError{ErrorKind::other, "disk full"});
  }
};

TEST(ReadVerified, Blake3Identity) {
  const std::string data = random_bytes(600'000);
  const std::string good = hash::blake3_hex(std::string_view(data));
  std::string changed = data;
  // Flips one bit and keeps the length, so only the digest can reveal the change.
  changed[123'456] ^= 1;

  {  // unchanged, with interruptions: every byte reaches the sink
    ScriptedReader r(data);
    r.interrupt_first = 3;
    std::string copy;
    StringSink sink(copy);
    auto d = read_verified(r, &sink, ScanIdentity::blake3(good), data.size());
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->blake3, good);
    EXPECT_FALSE(d->sha256);
    EXPECT_EQ(copy, data);
  }
  {  // one byte changed after hashing
    ScriptedReader r(changed);
    std::string copy;
    StringSink sink(copy);
    auto d = read_verified(r, &sink, ScanIdentity::blake3(good), data.size());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text, "BLAKE3 mismatch after copy: expected " + good + ", got " +
                                  hash::blake3_hex(std::string_view(changed)));
    EXPECT_EQ(d.error().kind, ErrorKind::invalid_data);
    EXPECT_FALSE(d.error().source_read);
    EXPECT_EQ(copy, changed);  // the caller must discard it
  }
  {  // a read failure is a source read; a sink failure is not
    ScriptedReader r(data);
    r.fail_at = 200'000;
    // A null sink means verify only: the data is read and hashed but copied nowhere.
    auto d = read_verified(r, nullptr, ScanIdentity::blake3(good), data.size());
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().source_read);
    ScriptedReader r2(data);
    FailingSink sink;
    auto e = read_verified(r2, &sink, ScanIdentity::blake3(good), data.size());
    ASSERT_FALSE(e);
    EXPECT_FALSE(e.error().source_read);
    EXPECT_EQ(e.error().text, "disk full");
  }
}

// A stand-in light key that records the samples it was given.
struct Seen {
  std::string head, tail;
  bool had_tail = false;
};
// Overwritten by each call of fake_light_key, so it holds the samples of the latest call only. A
// plain function has no object of its own to record them in.
Seen g_seen;
std::string fake_light_key(std::uint64_t size, std::span<const std::uint8_t> head,
                           std::optional<std::span<const std::uint8_t>> tail) {
  g_seen.head.assign(reinterpret_cast<const char*>(head.data()), head.size());
  g_seen.had_tail = tail.has_value();
  // An absent tail and an empty one both leave an empty string here; had_tail tells them apart.
  g_seen.tail = tail ? std::string(reinterpret_cast<const char*>(tail->data()), tail->size()) : "";
  hash::Blake3 h;
  h.update(std::to_string(size));
  h.update(head);
  if (tail) h.update(*tail);
  // The first letter records whether a tail was hashed. The size goes into the digest as decimal
  // text, so equal samples from sources of different sizes still give different keys.
  return (tail ? "t" : "h") + h.hex();
}

TEST(ReadVerified, LightIdentitySamplesHeadAndTail) {
  const std::size_t kib = 1024;
  // The head is at most the first 256 KiB and the tail at most the last 64 KiB, never overlapping
  // the head. At 400 KiB the tail starts at 400 - 64 = 336 KiB. At 300 KiB it would start at 236,
  // inside the head, so it starts at 256 and is 44 KiB long. At 40 KiB the head takes everything
  // and a t key still gets a tail, an empty one.
  const struct {
    const char* name;
    std::size_t size;
    char prefix;
    std::size_t head, tail_from;  // tail_from == size: no tail
  } cases[] = {
      {"400 KiB, t key", 400 * kib, 't', 256 * kib, 336 * kib},
      {"300 KiB, tail starts after the head", 300 * kib, 't', 256 * kib, 256 * kib},
      {"40 KiB, all head", 40 * kib, 't', 40 * kib, 40 * kib},
      {"400 KiB, h key", 400 * kib, 'h', 256 * kib, 400 * kib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(c.size, 3);
    const std::string head = data.substr(0, c.head), tail = data.substr(c.tail_from);
    std::optional<std::span<const std::uint8_t>> tail_span;
    if (c.prefix == 't')
      tail_span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
    const std::string key = fake_light_key(
        c.size, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}, tail_span);
    // With room for whole pieces, the head's end at byte 262,144 falls inside the fourth piece
    // (210,003 to 280,004), and the 400 KiB case's tail start at 344,064 inside the fifth.
    ScriptedReader r(data, 70'001);  // pieces straddle the sample edges
    auto d = read_verified(r, nullptr, ScanIdentity::light(key), c.size, fake_light_key);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(g_seen.head, head);
    EXPECT_EQ(g_seen.had_tail, c.prefix == 't');
    if (c.prefix == 't') {
      EXPECT_EQ(g_seen.tail, tail);
    }
    EXPECT_EQ(d->blake3, hash::blake3_hex(std::string_view(data)));

    // Grown or shrunk since the scan: refused whatever the bytes.
    for (const std::string& other : {data + "x", data.substr(0, data.size() - 1)}) {
      ScriptedReader r2(other);
      auto e = read_verified(r2, nullptr, ScanIdentity::light(key), c.size, fake_light_key);
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text, "the source changed since the scan (its size, start or end differ); scan again");
    }
  }
}

TEST(ZipCache, ReusesTheOpenArchive) {
  test::TempDir dir;
  test::ZipEntry a, b;
  a.name = "a.jpg";
  a.data = "AAAA";
  b.name = "b.jpg";
  b.data = "BBBB";
  const auto z1 = dir.write("one.zip", test::make_zip({a, b}));
  const auto z2 = dir.write("two.zip", test::make_zip({a}));
  // Builds the identity from the content the member should have, so a success also proves that the
  // right member was read.
  const auto id = [](const char* s) { return ScanIdentity::blake3(hash::blake3_hex(std::string_view(s))); };
  ZipArchiveCache cache;
  EXPECT_TRUE(hash_source_item({id("AAAA"), z1, "a.jpg", 4}, cache));
  EXPECT_TRUE(hash_source_item({id("BBBB"), z1, "b.jpg", 4}, cache));
  // Two members of one archive cost a single open; moving to the second path below costs another.
  EXPECT_EQ(cache.opens, 1u);
  EXPECT_TRUE(hash_source_item({id("AAAA"), z2, "a.jpg", 4}, cache));
  EXPECT_EQ(cache.opens, 2u);
  auto missing = hash_source_item({id("AAAA"), z2, "c.jpg", 4}, cache);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text, HasSubstr("not found"));
  // A damaged archive leaves the cache as it was.
  const auto bad = dir.write("bad.zip", "not a zip at all, just text");
  EXPECT_FALSE(cached_zip_archive(cache, bad));
  // The failed open must not replace the entry, so the path still names the last archive that
  // opened.
  EXPECT_EQ(cache.path, z2);
}

TEST(UnreadableSource, OnlyTheFileItselfFailing) {
  test::TempDir dir;
  const auto root = dir / "src";
  const auto file = dir.write("src/a.jpg", "x");
  std::filesystem::create_symlink(file, root / "link.jpg");
  const IoError read_error{ErrorKind::other, "Input/output error (os error 5)", true};
  const IoError other_error{ErrorKind::other, "disk full", false};
  // The answer is true only when all conditions hold together: a source read failed, a root was
  // given and still exists, and the file is present as a regular file. Each later row breaks one
  // of them. The link points at a good file, so a check that followed links would wrongly accept
  // it.
  const struct {
    const char* name;
    IoError error;
    std::filesystem::path file;
    std::optional<std::filesystem::path> root;
    bool want;
  } cases[] = {
      {"file failed, disk present", read_error, file, root, true},
      {"not a source read", other_error, file, root, false},
      {"no root given", read_error, file, std::nullopt, false},
      {"root gone (disk unplugged)", read_error, file, dir / "gone", false},
      {"file gone", read_error, root / "b.jpg", root, false},
      {"file is a link", read_error, root / "link.jpg", root, false},
      {"file is a folder", read_error, root, root, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_unreadable_source(c.error, c.file, c.root), c.want);
  }
}

// 4096 is both the smallest result and the fallback. 512 is raised to it, powers of two from 4096
// up to 65536 are kept, and 6000 (no power of two), 131072 (too large) and an unknown sector size
// fall back to it.
TEST(HashFile, AlignmentFromSectorSize) {
  const struct {
    std::optional<std::uint32_t> sector;
    std::size_t want;
  } cases[] = {{512, 4096}, {4096, 4096}, {8192, 8192}, {65536, 65536}, {131072, 4096}, {6000, 4096}, {std::nullopt, 4096}};
  for (const auto& c : cases) EXPECT_EQ(alignment_for_sector_size(c.sector), c.want) << c.sector.value_or(0);
}

}  // namespace
}  // namespace pm::hashio
