/*
 * Tests the byte-level JPEG and TIFF code from the bottom up, on files assembled from hand-made
 * segments. It first walks the segments up to SOS and recognises EXIF, XMP and MPF, then parses
 * TIFF blocks and reads tags and facts from them. After that it edits blocks in place or by
 * appending, builds the entries for new values, and compares a rewritten file with its source.
 * Later tests lean on the earlier steps: an edited block is read back through the same lookup
 * functions, so an error in reading can show up as a failure in writing.
 */
#include "core/repair/jpeg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/repair/metadata.hpp"
#include "tests/support/media_bytes.hpp"

namespace pm::repair {
namespace {

using test::TiffBuilder;
using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kSoi = "\xFF\xD8";
// A short SOS segment followed by two bytes of scan data and EOI. Fixtures end with it because the
// walk needs an SOS to succeed.
const std::string kSos = test::jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\xD9";
const std::string kApp0 = test::jpeg_segment(0xE0, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
const std::string kDqt = test::jpeg_segment(0xDB, std::string(65, '\x01'));
std::string exif_segment(std::string_view tiff) { return test::jpeg_segment(0xE1, std::string(kExifSignature) + std::string(tiff)); }
std::string xmp_segment(std::string_view packet) { return test::jpeg_segment(0xE1, std::string(kXmpSignature) + std::string(packet)); }

// EXPECT is used because ASSERT cannot stand in a function that returns a value. A fixture that
// fails to parse yields an empty block, so callers that index into it need a valid one.
TiffBlock block_of(const std::string& tiff) {
  auto block = parse_tiff(bytes_of(tiff));
  EXPECT_TRUE(block) << "fixture block does not parse";
  return block ? *block : TiffBlock{};
}

// Reads the four header bytes that locate IFD0, in the block's own byte order. Little-endian 08 00
// 00 00 gives 8. The block must hold at least eight bytes.
std::uint32_t ifd0_offset(const TiffBlock& b) { return b.little_endian ? b.bytes[4] | b.bytes[5] << 8 | b.bytes[6] << 16 | b.bytes[7] << 24 : b.bytes[7] | b.bytes[6] << 8 | b.bytes[5] << 16 | b.bytes[4] << 24; }

// Follows the pointer from IFD0 anew on each call, since an edit can move the Exif IFD. A missing
// IFD and a missing or non-ASCII tag both give nullopt.
std::optional<std::string> exif_text(const TiffBlock& b, std::uint16_t tag) {
  auto at = find_ifd_pointer(b, kTagExifIfd);
  return at ? read_ascii_tag(b, *at, tag) : std::nullopt;
}

// ASCII counts include the closing NUL: a date of 19 characters becomes 20 bytes with count 20.
// Count and bytes have to agree, or writing the entry is refused.
IfdEntry ascii_entry(std::uint16_t tag, std::string_view text) {
  IfdEntry e{tag, kTiffAscii, static_cast<std::uint32_t>(text.size() + 1), bytes_of(text)};
  e.bytes.push_back(0);
  return e;
}

// Strings with embedded NULs carry an explicit length, or they would be cut at the first one. A
// file that ends right after a complete segment is a "bad marker", while one that ends within fill
// bytes or a length field is "cut off". A segment length includes its own two bytes, so 0 and 1
// are impossible, and 0x0100 asks for 256 bytes where 5 remain. Several cases have a valid SOS
// after the damage, which shows that the walk stops at the first fault instead of searching on.
TEST(WalkJpegSegments, MalformedHeadsGiveOneOfSixTexts) {
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"three bytes", "\xFF\xD8\xFF", "no SOI"},
      {"starts with EOI", std::string("\xFF\xD9\xFF\xDA\x00\x02", 6), "no SOI"},
      {"no 0xFF after SOI", std::string("\xFF\xD8\x00\xFF\xDA\x00\x02", 7), "bad marker"},
      {"complete segments, no SOS", kSoi + kApp0 + kDqt, "bad marker"},
      {"garbage after a segment", kSoi + kApp0 + std::string("\x12\xFF\xDA\x00\x02", 5), "bad marker"},
      {"ends inside fill bytes", kSoi + kApp0 + "\xFF\xFF\xFF", "cut off"},
      {"one length byte", kSoi + std::string("\xFF\xE1\x00", 3), "cut off"},
      {"stray 0xFF00", kSoi + std::string("\xFF\x00\xFF\xDA\x00\x02", 6), "stray 0xFF00"},
      {"EOI before SOS", kSoi + kApp0 + "\xFF\xD9" + kSos, "EOI before SOS"},
      {"length 0", kSoi + std::string("\xFF\xE1\x00\x00", 4) + kSos, "segment length"},
      {"length 1", kSoi + std::string("\xFF\xE1\x00\x01", 4) + kSos, "segment length"},
      {"length past the end", kSoi + std::string("\xFF\xE1\x01\x00", 4) + "abc", "segment length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = walk_jpeg_segments(bytes_of(c.bytes));
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), c.says);
  }
}

TEST(WalkJpegSegments, FillBytesBelongToTheSegmentAndStandAloneMarkersAreSegments) {
  // SOI, APP0, two fill bytes + DQT, RST3, TEM, a second SOI (with length),
  // one fill byte + SOS.
  const std::string soi2 = test::jpeg_segment(0xD8, "ab");
  const std::string file = kSoi + kApp0 + "\xFF\xFF" + kDqt + "\xFF\xD3" + std::string("\xFF\x01", 2) + soi2 + "\xFF" + kSos;
  auto scan = walk_jpeg_segments(bytes_of(file));
  ASSERT_TRUE(scan) << scan.error();
  // With 18 bytes of APP0, the DQT segment starts at 20. Two fill bytes and 69 bytes of DQT put
  // RST3 at 91, and the two stand-alone markers plus six bytes of second SOI put the tail at 101.
  const std::uint64_t dqt = 2 + kApp0.size();
  const std::uint64_t rst = dqt + 2 + kDqt.size();
  const std::uint64_t sos = rst + 4 + soi2.size();
  const struct {
    std::uint64_t start, payload_start, end;
    // A payload normally begins four bytes after the start, past marker and length. Fill bytes
    // push it further, so DQT has 6, and a stand-alone marker has 2 and an empty payload. Each end
    // equals the next start, so the segments leave no gap.
    std::uint8_t marker;
  } want[] = {
      {2, 6, dqt, 0xE0},
      {dqt, dqt + 6, rst, 0xDB},
      {rst, rst + 2, rst + 2, 0xD3},
      {rst + 2, rst + 4, rst + 4, 0x01},
      {rst + 4, rst + 8, sos, 0xD8},
  };
  ASSERT_EQ(scan->segments.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(scan->segments[i].start, want[i].start);
    EXPECT_EQ(scan->segments[i].payload_start, want[i].payload_start);
    EXPECT_EQ(scan->segments[i].end, want[i].end);
    EXPECT_EQ(scan->segments[i].marker, want[i].marker);
  }
  EXPECT_EQ(scan->sos_offset, sos);  // the fill byte before SOS starts the tail
}

// A segment counts only if both marker and signature fit: APP1 for EXIF and XMP, APP2 for MPF. The
// signature alone is enough, with nothing after it, but its closing NULs are part of it. Cutting
// the XMP signature to 28 characters removes just that NUL.
TEST(SegmentSignatures, ByMarkerAndPayload) {
  const struct {
    const char* name;
    std::uint8_t marker;
    std::string payload;
    bool exif, xmp, mpf;
  } cases[] = {
      {"bare EXIF signature", 0xE1, std::string(kExifSignature), true, false, false},
      {"EXIF without its second NUL", 0xE1, std::string("Exif\0", 5), false, false, false},
      {"EXIF signature in APP2", 0xE2, std::string(kExifSignature) + "II", false, false, false},
      {"standard XMP, signature only", 0xE1, std::string(kXmpSignature), false, true, false},
      {"XMP namespace without its NUL", 0xE1, std::string(kXmpSignature.substr(0, 28)) + "x", false, false, false},
      {"extended XMP", 0xE1, std::string(kExtendedXmpSignature) + "guid", false, true, false},
      {"XMP in APP13", 0xED, std::string(kXmpSignature), false, false, false},
      {"MPF in APP2", 0xE2, std::string("MPF\0II*\0", 8), false, false, true},
      {"MPF in APP1", 0xE1, std::string("MPF\0II*\0", 8), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = bytes_of(kSoi + test::jpeg_segment(c.marker, c.payload) + kSos);
    auto scan = walk_jpeg_segments(file);
    ASSERT_TRUE(scan) << scan.error();
    // The checks below index segment 0, so the count has to be settled first.
    ASSERT_EQ(scan->segments.size(), 1u);
    EXPECT_EQ(is_exif_segment(file, scan->segments[0]), c.exif);
    EXPECT_EQ(is_xmp_segment(file, scan->segments[0]), c.xmp);
    EXPECT_EQ(is_mpf_segment(file, scan->segments[0]), c.mpf);
  }
}

TEST(FindMetadataSegments, ReadsTheFirstExifBlockInEitherByteOrder) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    TiffBuilder t(big);
    // The stored texts are padded on purpose: blanks and a tab around the caption, three NULs
    // after the digitized date. The facts must come back without them.
    t.ascii(test::Ifd::tiff, kTagImageDescription, "  Beach at dusk \t", true)
        .ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05")
        .ascii(test::Ifd::exif, kTagDateTimeDigitized, std::string("2019:07:04 18:30:06\0\0\0", 22), false)
        .ascii(test::Ifd::exif, kTagOffsetTimeOriginal, "+02:00")
        .raw(test::Ifd::gps, 2, 5, 3, std::string(24, '\1'))
        .short_(test::Ifd::gps, 4, 7);  // any type and length counts
    // A second EXIF block with another date; if the last block won, exif_dto would read 2001.
    TiffBuilder second(big);
    second.ascii(test::Ifd::exif, kTagDateTimeOriginal, "2001:01:01 00:00:00");
    const Bytes file = bytes_of(kSoi + exif_segment(t.build()) + exif_segment(second.build()) + kSos);
    auto found = find_metadata_segments(file);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->exif_dto, "2019:07:04 18:30:05");
    EXPECT_EQ(found->exif_digitized, "2019:07:04 18:30:06");
    EXPECT_EQ(found->exif_offset, "+02:00");
    EXPECT_EQ(found->exif_caption, "Beach at dusk");
    EXPECT_TRUE(found->has_gps);
    EXPECT_FALSE(found->has_xmp);
  }
}

TEST(FindMetadataSegments, WhatCountsAsAbsent) {
  // Eight bytes of blanks and NULs for the date and six NULs for the caption: the tags exist, but
  // nothing is left once the padding is stripped.
  const std::string nul_blanks = TiffBuilder()
                                     .raw(test::Ifd::exif, kTagDateTimeOriginal, kTiffAscii, 8, std::string(" \t  \0\0\0\0", 8))
                                     .raw(test::Ifd::tiff, kTagImageDescription, kTiffAscii, 6, std::string(6, '\0'))
                                     .build();
  const std::string wrong_type = TiffBuilder().undefined(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05").build();
  // Tag 2 is the latitude. has_gps needs tag 4, the longitude, as well.
  const std::string lat_only = TiffBuilder().raw(test::Ifd::gps, 2, 5, 3, std::string(24, '\1')).build();
  // A DateTimeOriginal whose value offset runs past the block.
  std::string outside = TiffBuilder().ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05").build();
  // Dropping the last four bytes leaves the 20-byte date incomplete while the tables in front of
  // it stay whole, so the block still parses and just this value is out of reach.
  outside.resize(outside.size() - 4);
  const struct {
    const char* name;
    std::string file;
    bool has_xmp;
  } cases[] = {
      {"only NULs and blanks", kSoi + exif_segment(nul_blanks) + kSos, false},
      {"date of type UNDEFINED", kSoi + exif_segment(wrong_type) + kSos, false},
      {"latitude without longitude", kSoi + exif_segment(lat_only) + kSos, false},
      {"value outside the block", kSoi + exif_segment(outside) + kSos, false},
      {"empty TIFF block", kSoi + exif_segment("") + kSos, false},
      {"no EXIF, extended XMP", kSoi + test::jpeg_segment(0xE1, std::string(kExtendedXmpSignature)) + kSos, true},
      {"no EXIF, XMP after the DQT", kSoi + kDqt + xmp_segment("<x/>") + kSos, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unreadable TIFF block or value is not an error here, it merely gives no facts, and XMP is
    // detected independently of it. The call fails when the segment walk itself fails, as in the
    // check after the loop.
    auto found = find_metadata_segments(bytes_of(c.file));
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->exif_dto);
    EXPECT_FALSE(found->exif_caption);
    EXPECT_FALSE(found->has_gps);
    EXPECT_EQ(found->has_xmp, c.has_xmp);
  }
  auto broken = find_metadata_segments(bytes_of(kSoi + kApp0));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "bad marker");
}

TEST(ParseTiff, RefusesBlocksItCannotRead) {
  // One IFD0 entry, so the cuts below can be counted: 8 bytes of header, 2 for the entry count, 12
  // for the entry and 4 for the next-IFD offset. The offset 0xFFFFFFF0 lies so close to the 32-bit
  // limit that adding the table's size in 32 bits could wrap round to a small number.
  std::string ok = TiffBuilder().ascii(test::Ifd::tiff, kTagImageDescription, "a caption").build();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"seven bytes", ok.substr(0, 7)},
      {"bad byte order mark", "IM" + ok.substr(2)},
      {"little-endian mark with big-endian magic", std::string("II\0*", 4) + ok.substr(4)},
      {"IFD0 beyond the end", ok.substr(0, 4) + test::le32(0xFFFFFFF0u) + ok.substr(8)},
      {"entries cut off", ok.substr(0, 8 + 2 + 6)},
      {"next-IFD offset cut off", ok.substr(0, 8 + 2 + 12 + 2)},
      {"larger than one segment holds", ok + std::string(kMaxExifBlock + 1 - ok.size(), '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_tiff(bytes_of(c.bytes)));
  }
  // The largest allowed size still parses, and the zero padding after the last value does no harm.
  EXPECT_TRUE(parse_tiff(bytes_of(ok + std::string(kMaxExifBlock - ok.size(), '\0'))));
}

TEST(ReadTagBytes, ShortLongAndUnknownTypes) {
  // Big-endian, so the bytes show that values come back in the block's own order and are not
  // converted.
  const std::string tiff = TiffBuilder(true)
                               .short_(test::Ifd::tiff, 0x0112, 6)
                               .rational(test::Ifd::tiff, 0x011A, {{72, 1}})
                               .raw(test::Ifd::tiff, 0x9999, 99, 3, "abc")
                               .build();
  const TiffBlock b = block_of(tiff);
  const auto at = ifd0_offset(b);
  auto orientation = read_tag_bytes(b, at, 0x0112);
  ASSERT_TRUE(orientation);
  // One SHORT takes two of the four bytes in the value field, and the unused two are not returned.
  EXPECT_EQ(orientation->bytes, (Bytes{0, 6}));
  auto resolution = read_tag_bytes(b, at, 0x011A);
  ASSERT_TRUE(resolution);
  // A RATIONAL takes eight bytes, too many for the value field, so this one is read through its
  // offset.
  EXPECT_EQ(resolution->bytes, (Bytes{0, 0, 0, 72, 0, 0, 0, 1}));
  EXPECT_EQ(resolution->type, kTiffRational);
  auto unknown = read_tag_bytes(b, at, 0x9999);
  ASSERT_TRUE(unknown);
  // Without a known element size the length of the value cannot be worked out. The tag is still
  // reported with its count, unlike an absent tag, which gives nullopt.
  EXPECT_TRUE(unknown->bytes.empty());
  EXPECT_EQ(unknown->count, 3u);
  EXPECT_FALSE(read_tag_bytes(b, at, 0x0100));
  EXPECT_FALSE(read_ascii_tag(b, at, 0x0112));  // not ASCII
}

TEST(UpdateTiff, NewBlockWithOneDateIsSeventyBytes) {
  TiffBlock b = exif_tiff_header();
  // Eight bytes of TIFF header plus an empty IFD0: a count of zero in two bytes and a next-IFD
  // offset in four.
  ASSERT_EQ(b.bytes.size(), 14u);
  const IfdEntry dto = ascii_entry(kTagDateTimeOriginal, "2019:07:04 18:30:05");
  ASSERT_TRUE(update_tiff(b, {}, std::span(&dto, 1), {}));
  std::string want("II\x2A\x00", 4);
  // The parts are appended from the inside out, because each needs the offset of the one before:
  // the date at 14, the Exif IFD pointing to it at 34, then a new IFD0 pointing to that at 52.
  // Each one-entry IFD takes 2 + 12 + 4 = 18 bytes, so the block ends at 70. The old IFD0 stays
  // behind, and the header now points past it.
  want += test::le32(52) + std::string(6, '\0');                                     // header, old empty IFD0
  want += std::string("2019:07:04 18:30:05\0", 20);                                  // value at 14
  want += test::le16(1) + test::le16(0x9003) + test::le16(2) + test::le32(20) + test::le32(14) + test::le32(0);  // Exif IFD at 34
  want += test::le16(1) + test::le16(0x8769) + test::le16(4) + test::le32(1) + test::le32(34) + test::le32(0);   // IFD0 at 52
  ASSERT_EQ(want.size(), 70u);
  EXPECT_EQ(text_of(b.bytes), want);
}

TEST(UpdateTiff, InPlaceOrAppended) {
  const std::string date = "2021:12:24 20:15:00";
  // With its closing NUL the date takes 20 bytes, as does the stored one in the in-place cases.
  // The case with a trailing blank stores 21, so there the value has to go elsewhere.
  const struct {
    const char* name;
    std::string tiff;
    std::vector<IfdEntry> exif;
    bool same_length;   // the block keeps its length
    bool same_pointer;  // the Exif IFD stays where it was
  } cases[] = {
      {"same type and length: in place",
       TiffBuilder().ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05").build(),
       {ascii_entry(kTagDateTimeOriginal, date)}, true, true},
      {"same length, big-endian: in place",
       TiffBuilder(true).ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05").build(),
       {ascii_entry(kTagDateTimeOriginal, date)}, true, true},
      {"longer stored value: appended, table in place",
       TiffBuilder().ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05 ").build(),
       {ascii_entry(kTagDateTimeOriginal, date)}, false, true},
      {"same length of another type: appended, table in place",
       TiffBuilder().undefined(test::Ifd::exif, kTagDateTimeOriginal, std::string(20, 'x')).build(),
       {ascii_entry(kTagDateTimeOriginal, date)}, false, true},
      {"short value into the value field", TiffBuilder().ascii(test::Ifd::exif, 0xA000, "01").build(),
       {ascii_entry(0xA000, "023")}, true, true},
      {"a new tag: new sorted IFD, pointer moved",
       TiffBuilder().ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05").ascii(test::Ifd::exif, 0xA420, "unique-id").build(),
       {ascii_entry(kTagOffsetTimeOriginal, "+01:00")}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBlock b = block_of(c.tiff);
    const auto size_before = b.bytes.size();
    const auto pointer_before = find_ifd_pointer(b, kTagExifIfd);
    // A full copy, because update_tiff changes the block itself.
    const Bytes bytes_before = b.bytes;
    auto updated = update_tiff(b, {}, c.exif, {});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(b.bytes.size() == size_before, c.same_length);
    const auto pointer_after = find_ifd_pointer(b, kTagExifIfd);
    ASSERT_TRUE(pointer_after);
    EXPECT_EQ(pointer_after == pointer_before, c.same_pointer);
    for (const auto& e : c.exif) {
      auto read = read_tag_bytes(b, *pointer_after, e.tag);
      ASSERT_TRUE(read);
      EXPECT_EQ(read->bytes, e.bytes);
    }
    if (c.same_length) {
      std::size_t changed = 0;
      for (std::size_t i = 0; i < size_before; ++i) changed += b.bytes[i] != bytes_before[i];
      // Twenty is the length of the longest value written here, so a larger number would mean that
      // something besides the value was touched.
      EXPECT_LE(changed, 20u);  // only the value's own bytes
    }
    if (!c.same_pointer) {
      auto ifd = read_ifd(b, *pointer_after);
      ASSERT_TRUE(ifd);
      std::vector<std::uint16_t> tags;
      for (const auto& e : ifd->entries) tags.push_back(e.tag);
      // TIFF requires ascending tags. The new offset tag belongs between the two existing ones, so
      // adding it at the end would break the order.
      EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
      EXPECT_EQ(exif_text(b, 0xA420), "unique-id");  // kept from the old table
    }
  }
}

// A crafted block whose value offsets point where an in-place write would
// corrupt something else; the block still parses, so only the read-back
// catches it.
TEST(UpdateTiff, ReadBackRefusesOverwritesOfOtherBytes) {
  const std::string date = "2021:12:24 20:15:00";
  // The Exif IFD of TiffBuilder's layout: IFD0 at 8 with its entries, then
  // the Exif IFD, then values; patch one value offset after building.
  auto with_dto_at = [](std::string tiff, std::uint32_t offset) {
    // Parses the block just to find the table; the patch goes into the string copy and keeps its
    // length.
    TiffBlock b = block_of(tiff);
    auto exif_at = find_ifd_pointer(b, kTagExifIfd);
    auto ifd = read_ifd(b, *exif_at);
    // The table starts with a two-byte count, entries take 12 bytes, and the value offset sits 8
    // bytes into an entry. For the first entry that is the table's start + 10. Type and count stay
    // as they were, so the writer still sees a 20-byte ASCII value that it can replace in place.
    for (std::size_t i = 0; i < ifd->entries.size(); ++i)
      if (ifd->entries[i].tag == kTagDateTimeOriginal) tiff.replace(*exif_at + 2 + 12 * i + 8, 4, test::le32(offset));
    return tiff;
  };
  // The caption takes 21 bytes with its NUL, so a 20-byte date written at its offset stays within
  // it and damages no other value. The two stored dates have equal lengths, so each can be
  // overwritten in place.
  const std::string base = TiffBuilder()
                               .ascii(test::Ifd::tiff, kTagImageDescription, "A caption of twenty!")
                               .ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05")
                               .ascii(test::Ifd::exif, kTagDateTimeDigitized, "2019:07:04 18:30:05")
                               .build();
  TiffBlock plain = block_of(base);
  const auto caption_at = read_ifd(plain, ifd0_offset(plain))->entries[0].value;
  // An entry's value field holds the offset in little-endian order here. The two low bytes are
  // enough because the block is far smaller than 65,536 bytes.
  const std::uint32_t caption_offset = caption_at[0] | caption_at[1] << 8;
  const std::uint32_t exif_ifd = *find_ifd_pointer(plain, kTagExifIfd);
  const std::uint32_t digitized_offset = [&] {
    // Entries are sorted by tag, so index 1 is the digitized date, right after the original one at
    // index 0.
    auto v = read_ifd(plain, exif_ifd)->entries[1].value;
    return std::uint32_t(v[0] | v[1] << 8);
  }();
  const struct {
    const char* name;
    std::string tiff;
    std::vector<IfdEntry> ifd0, exif;
  } cases[] = {
      {"into another tag's value", with_dto_at(base, caption_offset), {}, {ascii_entry(kTagDateTimeOriginal, date)}},
      {"into the Exif IFD's own table", with_dto_at(base, exif_ifd), {}, {ascii_entry(kTagDateTimeOriginal, date)}},
      {"into IFD0's table", with_dto_at(base, 8), {}, {ascii_entry(kTagDateTimeOriginal, date)}},
      {"two written tags sharing bytes", with_dto_at(base, digitized_offset), {},
       {ascii_entry(kTagDateTimeOriginal, date), ascii_entry(kTagDateTimeDigitized, "2021:12:24 20:15:01")}},
      {"a later caption overwriting the new date", with_dto_at(base, caption_offset),
       {ascii_entry(kTagImageDescription, "A caption of TWENTY!")}, {ascii_entry(kTagDateTimeOriginal, date)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBlock b = block_of(c.tiff);
    auto updated = update_tiff(b, c.ifd0, c.exif, {});
    EXPECT_FALSE(updated);
    if (!updated) {
      // The message names a tag, so a failure can be traced to the value that did not read back.
      EXPECT_THAT(updated.error(), HasSubstr("tag 0x"));
    }
  }
  // The same writes into the uncrafted block succeed and keep every other tag.
  TiffBlock b = block_of(base);
  const IfdEntry dto = ascii_entry(kTagDateTimeOriginal, date);
  auto updated = update_tiff(b, {}, std::span(&dto, 1), {});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(read_ascii_tag(b, ifd0_offset(b), kTagImageDescription), "A caption of twenty!");
  EXPECT_EQ(exif_text(b, kTagDateTimeDigitized), "2019:07:04 18:30:05");
}

TEST(UpdateTiff, RefusesToGrowPastOneSegment) {
  TiffBlock b = exif_tiff_header();
  // With its NUL this value is already longer than the largest block, before any table is added.
  const IfdEntry big = ascii_entry(kTagImageDescription, std::string(kMaxExifBlock, 'a'));
  EXPECT_FALSE(update_tiff(b, std::span(&big, 1), {}, {}));
  // Header 14, the value, then a new one-entry IFD0 of 18 bytes at an even
  // offset: a value of 65,494 bytes fills the block to 65,526; one byte more
  // needs a pad byte and would reach 65,528.
  TiffBlock over = exif_tiff_header();
  // The NUL makes this 65,495 bytes, which end at the odd offset 65,509. A pad byte and an 18-byte
  // IFD0 bring the total to 65,528, above the 65,527 that a segment leaves once its length field
  // and the EXIF signature are counted.
  const IfdEntry one_more = ascii_entry(kTagImageDescription, std::string(65'494, 'a'));
  EXPECT_FALSE(update_tiff(over, std::span(&one_more, 1), {}, {}));
  TiffBlock fits = exif_tiff_header();
  // One character less ends at the even offset 65,508, so no pad byte is needed and 18 more bytes
  // give 65,526.
  const IfdEntry largest = ascii_entry(kTagImageDescription, std::string(65'493, 'a'));
  ASSERT_TRUE(update_tiff(fits, std::span(&largest, 1), {}, {}));
  EXPECT_EQ(fits.bytes.size(), 65'526u);
  // The block is now almost full, so the same value cannot be added a second time.
  EXPECT_FALSE(write_ifd(fits, std::nullopt, std::span(&largest, 1)));
  // The count says 5 while three bytes are supplied. A fresh block is used so that lack of room
  // cannot be the cause of the refusal.
  const IfdEntry mismatched{kTagImageDescription, kTiffAscii, 5, bytes_of("abc")};
  TiffBlock again = exif_tiff_header();
  EXPECT_FALSE(write_ifd(again, std::nullopt, std::span(&mismatched, 1)));
}

TEST(GpsDms, DegreesMinutesSecondsTimesTenThousand) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double x;
    std::array<std::uint32_t, 3> dms;
  } cases[] = {
      {"Sydney latitude", -33.8688, {33, 52, 76800}},
      {"Paris latitude", 48.8566, {48, 51, 237600}},
      {"Paris longitude", 2.3522, {2, 21, 79200}},
      {"sixty seconds are not carried", 10.99999999, {10, 59, 600000}},
      {"zero", 0.0, {0, 0, 0}},
      {"not a number", nan, {0, 0, 0}},
      {"beyond 32 bits saturates", 1e12, {4294967295u, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gps_dms(c.x), c.dms);
  }
}

TEST(BuildExifEntries, EveryValueInEitherByteOrder) {
  MetadataValues v;
  // The two bytes of the accented letter are kept, and the lone 0xFF becomes three bytes. With the
  // blank and the NUL, the six characters take 10 bytes, which is why the count is in bytes.
  v.caption = "Caf\xC3\xA9 \xFF";  // invalid UTF-8 becomes U+FFFD
  v.exif_date = "2019:07:04 18:30:05";
  v.exif_digitized = "2019:07:04 18:30:05";
  v.exif_offset = "-03:30";
  v.gps = Position{-33.8688, -151.2093, -5.0};
  const auto le = build_exif_entries(v, true);
  ASSERT_EQ(le.ifd0.size(), 1u);
  EXPECT_EQ(text_of(le.ifd0[0].bytes), std::string("Caf\xC3\xA9 \xEF\xBF\xBD\0", 10));
  EXPECT_EQ(le.ifd0[0].count, 10u);
  ASSERT_EQ(le.exif.size(), 3u);
  // The entries come in ascending tag order, the order a table needs.
  EXPECT_EQ(le.exif[0].tag, kTagDateTimeOriginal);
  EXPECT_EQ(le.exif[0].count, 20u);
  EXPECT_EQ(le.exif[1].tag, kTagDateTimeDigitized);
  EXPECT_EQ(le.exif[2].tag, kTagOffsetTimeOriginal);
  EXPECT_EQ(le.exif[2].count, 7u);
  const struct {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string le, be;
  } gps[] = {
      {0, kTiffByte, 4, std::string("\x02\x03\x00\x00", 4), std::string("\x02\x03\x00\x00", 4)},
      {1, kTiffAscii, 2, std::string("S\0", 2), std::string("S\0", 2)},
      {2, kTiffRational, 3, test::le32(33) + test::le32(1) + test::le32(52) + test::le32(1) + test::le32(76800) + test::le32(10000),
       test::be32(33) + test::be32(1) + test::be32(52) + test::be32(1) + test::be32(76800) + test::be32(10000)},
      {3, kTiffAscii, 2, std::string("W\0", 2), std::string("W\0", 2)},
      {4, kTiffRational, 3, test::le32(151) + test::le32(1) + test::le32(12) + test::le32(1) + test::le32(334800) + test::le32(10000),
       test::be32(151) + test::be32(1) + test::be32(12) + test::be32(1) + test::be32(334800) + test::be32(10000)},
      {5, kTiffByte, 1, std::string("\x01", 1), std::string("\x01", 1)},
      {6, kTiffRational, 1, test::le32(500) + test::le32(100), test::be32(500) + test::be32(100)},
  };
  // The same values again in the other byte order, compared entry by entry with the first set.
  const auto be = build_exif_entries(v, false);
  ASSERT_EQ(le.gps.size(), std::size(gps));
  ASSERT_EQ(be.gps.size(), std::size(gps));
  for (std::size_t i = 0; i < std::size(gps); ++i) {
    SCOPED_TRACE(gps[i].tag);
    EXPECT_EQ(le.gps[i].tag, gps[i].tag);
    EXPECT_EQ(le.gps[i].type, gps[i].type);
    EXPECT_EQ(le.gps[i].count, gps[i].count);
    EXPECT_EQ(text_of(le.gps[i].bytes), gps[i].le);
    EXPECT_EQ(text_of(be.gps[i].bytes), gps[i].be);
  }
}

TEST(BuildExifEntries, AltitudeOnlyWhenFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::optional<double> alt;
    std::size_t entries;
    std::string ref;
    std::uint32_t hundredths;
  } cases[] = {
      {"no altitude", std::nullopt, 5, "", 0},
      {"infinite", inf, 5, "", 0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 5, "", 0},
      {"35.2 m", 35.2, 7, std::string("\0", 1), 3520},
      {"half a centimetre rounds away from zero", -0.125, 7, "\x01", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataValues v;
    v.gps = Position{48.8566, 2.3522, c.alt};
    const auto e = build_exif_entries(v, true);
    ASSERT_EQ(e.gps.size(), c.entries);
    EXPECT_EQ(text_of(e.gps[1].bytes), std::string("N\0", 2));
    EXPECT_EQ(text_of(e.gps[3].bytes), std::string("E\0", 2));
    // Indexes 5 and 6 exist just when an altitude was written.
    if (c.entries == 7) {
      EXPECT_EQ(text_of(e.gps[5].bytes), c.ref);
      EXPECT_EQ(text_of(e.gps[6].bytes), test::le32(c.hundredths) + test::le32(100));
    }
  }
}

// The entries written into a camera's block read back through the same
// reader the copy-time facts use, and the camera's own tags stay.
TEST(BuildExifEntries, WrittenIntoAnExistingBlockReadBackAsFacts) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    // The camera block has a date of the same length but no offset, caption or GPS, so one update
    // replaces a value, extends tables and adds a GPS IFD.
    const std::string camera = TiffBuilder(big)
                                   .ascii(test::Ifd::tiff, 0x010F, "Maker")
                                   .short_(test::Ifd::tiff, 0x0112, 6)
                                   .ascii(test::Ifd::exif, kTagDateTimeOriginal, "2000:01:01 00:00:00")
                                   .rational(test::Ifd::exif, 0x829A, {{1, 250}})
                                   .build();
    TiffBlock b = block_of(camera);
    MetadataValues v;
    v.caption = "Beach";
    v.exif_date = "2019:07:04 18:30:05";
    v.exif_offset = "+02:00";
    v.gps = Position{-33.8688, 151.2093, std::nullopt};
    // The entries must be built in the block's own byte order. Built in the other one, the
    // coordinates would be stored with their bytes reversed.
    const auto e = build_exif_entries(v, b.little_endian);
    auto updated = update_tiff(b, e.ifd0, e.exif, e.gps);
    ASSERT_TRUE(updated) << updated.error();
    const Bytes file = bytes_of(kSoi + kApp0 + exif_segment(text_of(b.bytes)) + kSos);
    auto facts = find_metadata_segments(file);
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(facts->exif_dto, "2019:07:04 18:30:05");
    EXPECT_EQ(facts->exif_offset, "+02:00");
    EXPECT_EQ(facts->exif_caption, "Beach");
    EXPECT_TRUE(facts->has_gps);
    EXPECT_EQ(read_ascii_tag(b, ifd0_offset(b), 0x010F), "Maker");
    // The pointer is looked up again because adding the offset tag makes a new Exif IFD. The
    // exposure time must have been carried over to it.
    auto exposure = read_tag_bytes(b, *find_ifd_pointer(b, kTagExifIfd), 0x829A);
    ASSERT_TRUE(exposure);
    EXPECT_EQ(exposure->count, 1u);
  }
}

TEST(CompareJpegOutsideMetadata, OnlyExifAndXmpMayDiffer) {
  const std::string old_exif = exif_segment(TiffBuilder().ascii(test::Ifd::exif, kTagDateTimeOriginal, "2000:01:01 00:00:00").build());
  const std::string new_exif = exif_segment(TiffBuilder().ascii(test::Ifd::exif, kTagDateTimeOriginal, "2019:07:04 18:30:05").build());
  const std::string source = kSoi + kApp0 + old_exif + kDqt + kSos;
  std::string scan_changed = kSoi + kApp0 + new_exif + kDqt + kSos;
  // The third byte from the end is 0x34, the last byte of scan data before EOI, so the markers
  // stay intact and just the picture data differs.
  scan_changed[scan_changed.size() - 3] ^= 1;
  const std::string other_dqt = test::jpeg_segment(0xDB, std::string(65, '\x02'));
  const struct {
    const char* name;
    std::string rewritten;
    const char* says;  // empty: passes
  } cases[] = {
      {"identical", source, ""},
      {"EXIF changed, XMP added", kSoi + kApp0 + new_exif + xmp_segment("<x/>") + kDqt + kSos, ""},
      {"EXIF dropped, extended XMP added",
       kSoi + kApp0 + test::jpeg_segment(0xE1, std::string(kExtendedXmpSignature) + "g") + kDqt + kSos, ""},
      {"one scan byte changed", scan_changed, "bytes from SOS on differ"},
      {"a trailer added", source + "x", "bytes from SOS on differ"},
      {"DQT moved before APP0", kSoi + kDqt + kApp0 + new_exif + kSos, "a non-metadata segment differs"},
      {"DQT changed", kSoi + kApp0 + new_exif + other_dqt + kSos, "a non-metadata segment differs"},
      {"fill byte added before DQT", kSoi + kApp0 + new_exif + "\xFF" + kDqt + kSos, "a non-metadata segment differs"},
      {"a comment added", kSoi + kApp0 + old_exif + test::jpeg_segment(0xFE, "hi") + kDqt + kSos,
       "a non-metadata segment differs"},
      {"rewritten head broken", kSoi + std::string("\xFF\xE1\x00\x00", 4) + kSos, "segment length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto same = compare_jpeg_outside_metadata(bytes_of(source), bytes_of(c.rewritten));
    // Looks at the first character, since comparing the pointer with "" would compare addresses.
    if (*c.says == '\0') {
      EXPECT_TRUE(same) << same.error();
    } else {
      ASSERT_FALSE(same);
      EXPECT_EQ(same.error(), c.says);
    }
  }
  // If a file cannot be walked, the walk's own text is passed on, here for the source and in the
  // last case of the table for the rewritten file.
  auto broken_source = compare_jpeg_outside_metadata(bytes_of("\xFF\xD8\xFF"), bytes_of(source));
  ASSERT_FALSE(broken_source);
  EXPECT_EQ(broken_source.error(), "no SOI");
}

}  // namespace
}  // namespace pm::repair
