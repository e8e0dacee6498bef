/*
 * Checks the sampled key of a media file: which files qualify for one, which bytes are read to
 * build it, and when the reader declines. Movies and photos are built in memory, written to a
 * temporary directory or a zip, and read back through a descriptor or a member stream. The
 * expected key is rebuilt from the same bytes with format_light_key, so these tests prove that the
 * reader picks the right ranges, while the last test ties format_light_key itself to BLAKE3.
 * Results have two layers: an error, or a success that may hold no key.
 */
#include "core/scan/light_key.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hash/hash.hpp"
#include "core/archive/zip.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"
#include "tests/support/bytes.hpp"

namespace pm::read {
namespace {

using scan::FileKind;
using test::box;
using test::box64;

// The length is given because the literal holds NUL bytes; without it the string would end after
// four characters and the box would be too short.
const std::string kFtyp = box("ftyp", std::string("qt  \0\0\0\0qt  ", 12));

using ::pm::test::filler;

// The span borrows the characters, so the string behind the view must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ftyp (movie brand) + mdat of `mdat_len` + moov holding `moov_payload`, or
// moov first when `moov_first`.
std::string movie(std::size_t mdat_len, std::string_view moov_payload, bool moov_first = false) {
  const std::string& ftyp = kFtyp;
  const std::string mdat = box("mdat", filler(mdat_len, 7));
  const std::string moov = box("moov", moov_payload);
  // With moov last, the box starts at 20 + 8 + mdat_len, which is 2,097,180 for a 2 MiB mdat; with
  // moov first it starts right after ftyp, at 20. The zip test uses this to put moov outside or
  // inside the head.
  return moov_first ? ftyp + moov + mdat : ftyp + mdat + moov;
}

// The size must be at least the length of the built TIFF: the subtraction is unsigned and would
// wrap to a huge filler length.
std::string tiff_photo(std::size_t size) {
  std::string tiff = test::TiffBuilder().ascii(test::Ifd::tiff, 0x010F, "Maker").build();
  return tiff + filler(size - tiff.size(), 3);
}

// The head is cut to the data when that is shorter, but the tail is not, so with_tail needs at
// least kTailLength bytes.
std::string expected_key(std::string_view data, bool with_tail) {
  const auto all = bytes_of(data);
  auto head = all.first(std::min<std::size_t>(all.size(), kHeadLength));
  if (!with_tail) return format_light_key(all.size(), head, std::nullopt);
  return format_light_key(all.size(), head, all.last(kTailLength));
}

TEST(WantsLightKey, DecidesByKindExtensionSizeAndSharing) {
  // Maps a size to the number of files that have it. A video qualifies with a count of 1 or no
  // entry, but not with a count of 2, nor without a table, since then nothing shows that its size
  // is unique.
  const scan::SizeCounts counts{{2'097'152, 1}, {3'000'000, 2}};
  const struct {
    const char* name;
    std::uint64_t size;
    FileKind kind;
    const char* ext;
    const scan::SizeCounts* counts;
    bool want;
  } cases[] = {
      {"unique video", 2'097'152, FileKind::video, "mov", &counts, true},
      {"video size absent from the table", 5'000'000, FileKind::video, "mp4", &counts, true},
      {"video sharing its size", 3'000'000, FileKind::video, "mov", &counts, false},
      {"no size table", 2'097'152, FileKind::video, "mov", nullptr, false},
      {"heic photo", 5'000'000, FileKind::photo, "heic", &counts, true},
      {"jpg photo", 5'000'000, FileKind::photo, "jpg", &counts, false},
      {"webp photo", 5'000'000, FileKind::photo, "webp", &counts, false},
      {"video at the minimum", 1'048'576, FileKind::video, "mov", &counts, false},
      {"900 KiB video", 921'600, FileKind::video, "mov", &counts, false},
      {"sidecar", 5'000'000, FileKind::sidecar, "xmp", &counts, false},
      {"other", 5'000'000, FileKind::other, "bin", &counts, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The minimum passed is 1,048,576, and the row with exactly that size expects false: a file
    // has to be larger.
    EXPECT_EQ(wants_light_key(c.size, c.kind, c.ext, 1'048'576, c.counts), c.want);
  }
}

TEST(LightKeyFile, SampledReadsAndRefusals) {
  const std::string moov_payload = test::mvhd(test::mac_time(2020, 5, 6, 7, 8, 9));
  const struct {
    const char* name;
    std::string data;
    FileKind kind;
    bool key;
    std::optional<std::string> moov;
  } cases[] = {
      {"2 MiB movie, moov at the end", movie(2 << 20, moov_payload), FileKind::video, true, moov_payload},
      {"movie with a 64-bit moov size", kFtyp + box("mdat", filler(1 << 20, 1)) +
                                            box64("moov", moov_payload),
       FileKind::video, true, moov_payload},
      {"movie without moov", kFtyp + box("mdat", filler(1 << 20, 2)), FileKind::video, true,
       std::nullopt},
      {"photo with EXIF", tiff_photo(5 << 20), FileKind::photo, true, std::nullopt},
      {"photo without EXIF", filler(5 << 20, 9), FileKind::photo, false, std::nullopt},
      {"JPEG bytes under another name", "\xFF\xD8" + filler(2 << 20, 4), FileKind::video, false, std::nullopt},
      {"at the 320 KiB floor", movie(327'680 - 60 - moov_payload.size(), moov_payload), FileKind::video, false,
       std::nullopt},
      {"sidecar kind", movie(2 << 20, moov_payload), FileKind::sidecar, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.write("f", c.data);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto r = light_key_file(fd, 0, c.data.size(), c.kind);
    ::close(fd);
    // The descriptor is already closed here, so a failing assertion cannot leak it.
    ASSERT_TRUE(r) << r.error();
    // Declining is a success without a value, so the rows that expect no key must not come back as
    // errors.
    ASSERT_EQ(r->has_value(), c.key);
    // Rows without a key end here, as the next line would dereference an empty optional.
    if (!c.key) continue;
    const scan::FileRead& s = **r;
    EXPECT_EQ(*s.light_key, expected_key(c.data, true));
    EXPECT_EQ(s.size, c.data.size());
    EXPECT_EQ(s.tail_offset, c.data.size() - kTailLength);
    EXPECT_EQ(s.head.size(), kHeadLength);
    // Only samples of the content were read, so there is no full hash to report.
    EXPECT_FALSE(s.blake3);
    ASSERT_EQ(s.moov.has_value(), c.moov.has_value());
    if (c.moov) {
      EXPECT_EQ(std::string(s.moov->begin(), s.moov->end()), *c.moov);
    }
    // A lower bound, which leaves room for extra reads that locate the moov box.
    EXPECT_GE(s.bytes_read, kHeadLength + kTailLength);
  }
}

TEST(LightKeyFile, OversizedMoovAndShrunkFileGiveNoKey) {
  test::TempDir dir;
  // A moov box of 80 MiB: the payload is never read, the file is read whole.
  const std::string head = kFtyp + test::be32(8 + (80u << 20)) + "moov";
  const auto path = dir.write("big.mov", head);
  // Growing the file with truncate fills it with zeros, without writing 80 MiB. The box then ends
  // exactly at the end of the file (28 header bytes plus 83,886,080), so its size is the reason
  // for the refusal, not a cut-off payload.
  ASSERT_EQ(::truncate(path.c_str(), head.size() + (80 << 20)), 0);
  int fd = ::open(path.c_str(), O_RDONLY);
  auto r = light_key_file(fd, 0, head.size() + (80 << 20), FileKind::video);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  // Listed at 3 MiB, holds 2 MiB now: the tail comes out short.
  const std::string data = movie(2 << 20, "x");
  const auto shrunk = dir.write("shrunk.mov", data);
  fd = ::open(shrunk.c_str(), O_RDONLY);
  r = light_key_file(fd, 0, 3 << 20, FileKind::video);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(LightKeyZip, StoredMemberMatchesPlainFileAndStreamsGetHeadKeys) {
  const std::string payload = test::mvhd(test::mac_time(2021, 1, 2));
  const std::string late_moov = movie(2 << 20, payload);
  const std::string early_moov = movie(2 << 20, payload, /*moov_first=*/true);
  test::TempDir dir;
  const auto zip_path = dir.write("a.zip", test::make_zip({test::zip_entry("stored.mov", late_moov, false),
                                                          test::zip_entry("late.mov", late_moov, true),
                                                          test::zip_entry("early.mov", early_moov, true)}));
  const auto plain = dir.write("plain.mov", late_moov);
  const int zfd = ::open(zip_path.c_str(), O_RDONLY);
  auto archive = zip::Archive::open(zfd);
  ASSERT_TRUE(archive) << archive.error();

  const zip::Member* stored = archive->find("stored.mov");
  auto offset = archive->data_offset(*stored);
  ASSERT_TRUE(offset);
  // A stored member lies in the archive byte for byte, so its data offset and size are enough to
  // read it like a plain file. Equal keys below show that the position inside the archive does not
  // enter the key.
  auto from_zip = light_key_file(zfd, *offset, stored->size, FileKind::video);
  const int pfd = ::open(plain.c_str(), O_RDONLY);
  auto from_plain = light_key_file(pfd, 0, late_moov.size(), FileKind::video);
  ::close(pfd);
  ASSERT_TRUE(from_zip && *from_zip && from_plain && *from_plain);
  EXPECT_EQ((*from_zip)->light_key, (*from_plain)->light_key);
  EXPECT_EQ((*from_zip)->light_key->front(), 't');

  {  // moov beyond the head of a compressed member: no key, head handed back
    auto stream = archive->open_member("late.mov");
    ASSERT_TRUE(stream);
    auto s = light_key_member(*stream, late_moov.size(), FileKind::video);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->read);
    // The stream has already moved past these bytes, so they are returned for the caller to go on
    // with.
    EXPECT_EQ(std::string(s->taken.begin(), s->taken.end()), late_moov.substr(0, kHeadLength));
  }
  {  // moov inside the head: an "h" key with the payload
    auto stream = archive->open_member("early.mov");
    ASSERT_TRUE(stream);
    auto s = light_key_member(*stream, early_moov.size(), FileKind::video);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->read);
    EXPECT_EQ(*s->read->light_key, expected_key(early_moov, false));
    EXPECT_EQ(s->read->light_key->front(), 'h');
    EXPECT_TRUE(s->read->tail.empty());
    // An empty tail is placed at the end of the file, and the next check shows that nothing beyond
    // the head was read.
    EXPECT_EQ(s->read->tail_offset, early_moov.size());
    EXPECT_EQ(s->read->bytes_read, kHeadLength);
    ASSERT_TRUE(s->read->moov);
    EXPECT_EQ(std::string(s->read->moov->begin(), s->read->moov->end()), payload);
  }
  ::close(zfd);
}

TEST(FormatLightKey, FixedBytesGiveAFixedKey) {
  // The key of an empty head is BLAKE3 over the tag and eight zero bytes.
  std::string in(kLightKeyTag);
  in += std::string(8, '\0');
  hash::Blake3 h;
  h.update(in);
  EXPECT_EQ(format_light_key(0, {}, std::nullopt), "h" + h.hex());
  // An absent tail and an empty one hash the same bytes here, so only the first letter differs: it
  // depends on whether a tail was passed, not on its length.
  EXPECT_EQ(format_light_key(0, {}, std::span<const std::uint8_t>()), "t" + h.hex());
  EXPECT_EQ(format_light_key(0, {}, std::nullopt).size(), 65u);
}

}  // namespace
}  // namespace pm::read
