/*
 * Tests how an EXIF block is found in an image file, parsed, and turned into text and coordinates.
 * Small files are assembled in memory around one TIFF block. That block is first located in its
 * container, then parsed, and finally asked for a tag within a context. Damaged variants are made
 * by overwriting a length, count or offset in a good file, and they must give an empty result at
 * the stage where the damage is met.
 */
#include "core/media/exif.hpp"

#include <gtest/gtest.h>

#include "tests/support/media_bytes.hpp"

namespace pm::exif {
namespace {

using test::Ifd;
using test::TiffBuilder;

ByteSpan span(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string heif_with_exif(const std::string& tiff) {
  // The explicit lengths here and below are needed because the literals contain NUL bytes, at
  // which a plain C string would end.
  const std::string ftyp = test::box("ftyp", std::string("heic\0\0\0\0mif1heic", 16));
  const std::string infe = test::box("infe", std::string("\x02\0\0\0", 4) + test::be16(1) + test::be16(0) + "Exif");
  const std::string iinf = test::box("iinf", std::string(4, '\0') + test::be16(1) + infe);
  // The leading 6 is the distance from the end of that field to the TIFF header, which skips the
  // six bytes "Exif\0\0".
  const std::string payload = test::be32(6) + std::string("Exif\0\0", 6) + tiff;
  // Describes one item with one extent; 0x4400 declares offset and length as 4 bytes each and
  // leaves out a base offset. The item id 1 must match the one in infe, which ties the type Exif
  // to this place in the file.
  auto iloc_for = [&](std::uint32_t offset) {
    return test::box("iloc", std::string(4, '\0') + test::be16(0x4400) + test::be16(1) + test::be16(1) +
                                 test::be16(0) + test::be16(1) + test::be32(offset) +
                                 test::be32(std::uint32_t(payload.size())));
  };
  const std::string hdlr = test::box("hdlr", std::string(8, '\0') + "pict" + std::string(12, '\0'));
  // The offset depends on the size of meta, which itself contains the offset. A first build with
  // offset 0 gives the size, and the field's fixed width keeps it the same in the second.
  const std::size_t meta_size = test::box("meta", std::string(4, '\0') + hdlr + iinf + iloc_for(0)).size();
  // The 8 skips the mdat header, so the offset points at the payload itself.
  const std::uint32_t offset = std::uint32_t(ftyp.size() + meta_size + 8);
  return ftyp + test::box("meta", std::string(4, '\0') + hdlr + iinf + iloc_for(offset)) + test::box("mdat", payload);
}

TEST(FindExifBlock, EveryContainerGivesTheSameMake) {
  const std::string tiff = TiffBuilder().ascii(Ifd::tiff, 271, "Canon").build();
  const std::string tiff_be = TiffBuilder(true).ascii(Ifd::tiff, 271, "Canon").build();
  // In the second JPEG, substr(1) drops the segment's own 0xFF after two have been written,
  // leaving one fill byte before the APP0 marker. WebP is tried with and without the Exif prefix,
  // and both must give the same block.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"jpeg", test::jpeg_with(tiff)},
      {"jpeg with fill bytes and APP0 first",
       "\xFF\xD8\xFF\xFF" + test::jpeg_segment(0xE0, "JFIF").substr(1) +
           test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + tiff)},
      {"tiff little-endian", tiff},
      {"tiff big-endian", tiff_be},
      {"png", test::png_with_exif(tiff)},
      {"webp", test::webp_with_exif(tiff)},
      {"webp with Exif header", test::webp_with_exif(std::string("Exif\0\0", 6) + tiff)},
      {"heif", heif_with_exif(tiff)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = find_exif_block(span(c.bytes));
    ASSERT_TRUE(block);
    // The block goes to the parser as it is, so it has to start at the TIFF header whatever the
    // container put before it.
    const auto x = Exif::parse(*block);
    ASSERT_TRUE(x);
    EXPECT_EQ(exif_text(*x, 271, Context::tiff), "Canon");
  }
}

TEST(FindExifBlock, MalformedContainersGiveNoBlock) {
  const std::string tiff = TiffBuilder().ascii(Ifd::tiff, 271, "Canon").build();
  const std::string exif_payload = std::string("Exif\0\0", 6) + tiff;
  std::string png_long = test::png_with_exif(tiff);
  // 33 is the 8-byte PNG signature plus the 25-byte IHDR chunk, where the next chunk's length
  // begins.
  png_long.replace(33, 4, test::be32(0x7FFFFFFF));  // eXIf length past the end
  std::string webp_long = test::webp_with_exif(tiff);
  // 12 bytes of RIFF header, 18 of the VP8X chunk and 4 of the chunk name lead to the size, which
  // is little-endian in WebP.
  webp_long.replace(12 + 18 + 4, 4, test::le32(0xFFFFFFFF));  // EXIF size past the end
  std::string heif_far = heif_with_exif(tiff);
  const auto iloc_at = heif_far.find("iloc");
  // Counted from the letters iloc: 4 for the name, 4 for version and flags, then five 2-byte
  // fields, so the extent offset starts at byte 18.
  heif_far.replace(iloc_at + 4 + 4 + 2 + 2 + 2 + 2 + 2, 4, test::be32(0xFFFFFF00));  // extent offset beyond
  // A JPEG segment length includes its own two bytes, so 0 and 1 cannot occur. Marker 0xDA starts
  // the image data and ends the search. The HEIF file cut at 30 bytes keeps its 24-byte ftyp and 6
  // bytes of meta, less than a box header.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"APP1 length 0", "\xFF\xD8\xFF\xE1" + test::be16(0) + exif_payload},
      {"APP1 length 1", "\xFF\xD8\xFF\xE1" + test::be16(1) + exif_payload},
      {"APP1 length past the end", "\xFF\xD8\xFF\xE1" + test::be16(0xFFFF) + exif_payload},
      {"APP1 cut in its header", std::string("\xFF\xD8\xFF\xE1\x00", 5)},
      {"Exif after the scan starts", "\xFF\xD8" + test::jpeg_segment(0xDA, "x") + test::jpeg_segment(0xE1, exif_payload)},
      {"png eXIf past the end", png_long},
      {"webp EXIF past the end", webp_long},
      {"heif extent beyond the file", heif_far},
      {"heif cut before its meta", heif_with_exif(tiff).substr(0, 30)},
      {"ftyp only", test::box("ftyp", "heic")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(find_exif_block(span(c.bytes)));
  }
}

TEST(FindExifBlock, HostileHeifCountsStayCheap) {
  // iloc with zero-width offset and length fields: every item claims 65,535
  // extents that take no bytes. The walk must not spin on them.
  std::string items;
  // An item takes 6 bytes, yet together they claim 20,000 times 65,535, about 1.3 billion extents,
  // from 120,000 bytes of input.
  for (int i = 0; i < 20000; ++i) items += test::be16(7) + test::be16(0) + test::be16(0xFFFF);
  const std::string ftyp = test::box("ftyp", std::string("heic\0\0\0\0", 8));
  // The Exif item has id 1 while the iloc entries carry id 7, so no entry matches and the walk has
  // to get past the whole list.
  const std::string infe = test::box("infe", std::string("\x02\0\0\0", 4) + test::be16(1) + test::be16(0) + "Exif");
  const std::string iinf = test::box("iinf", std::string(4, '\0') + test::be16(1) + infe);
  const std::string iloc = test::box("iloc", std::string(4, '\0') + test::be16(0) + test::be16(20000) + items);
  const std::string file = ftyp + test::box("meta", std::string(4, '\0') + iinf + iloc);
  EXPECT_FALSE(find_exif_block(span(file)));
}

TEST(ExifParse, MalformedBlocksGiveNoValueNeverACrash) {
  const std::string good = TiffBuilder().ascii(Ifd::tiff, 271, "Canon").build();
  std::string ifd_at_4 = good;
  // Bytes 4 to 7 hold the offset of the first directory. The header takes 8 bytes, so an offset of
  // 4 would make it overlap itself.
  ifd_at_4.replace(4, 4, test::le32(4));
  std::string ifd_past_end = good;
  ifd_past_end.replace(4, 4, test::le32(0xFFFFFFF0));
  std::string huge_count = good;
  // The directory starts at byte 8 with its entry count. 65,535 entries of 12 bytes would need
  // 786,420 bytes.
  huge_count.replace(8, 2, test::le16(0xFFFF));
  // One entry whose value claims 2^32-1 rationals at an offset inside the block.
  const std::string huge_value = TiffBuilder().raw(Ifd::tiff, 271, 5, 0xFFFFFFFF, test::le32(8)).build();
  const std::string bad_type = TiffBuilder().raw(Ifd::tiff, 271, 99, 4, "abcd").build();
  // The Exif pointer aims back at IFD0: read once, no loop.
  const std::string loop = TiffBuilder().raw(Ifd::tiff, 0x8769, 4, 1, test::le32(8)).build();
  const struct {
    const char* name;
    std::string bytes;
    // False when the header or the first directory cannot be read. One bad entry or a cut value
    // leaves the block parsed and simply gives no value.
    bool parses;
  } cases[] = {
      {"empty", "", false},
      {"header only", std::string("II*\0", 4), false},
      {"bad magic", "XX*\0" + test::le32(8), false},
      {"IFD offset inside the header", ifd_at_4, false},
      {"IFD offset beyond the block", ifd_past_end, false},
      {"entry count beyond the block", huge_count, false},
      {"value larger than the block", huge_value, true},
      {"unknown type", bad_type, true},
      {"sub-IFD pointing at IFD0", loop, true},
      {"truncated value area", good.substr(0, good.size() - 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = Exif::parse(span(c.bytes));
    EXPECT_EQ(x.has_value(), c.parses);
    if (x) {
      EXPECT_EQ(exif_text(*x, 271, Context::exif), std::nullopt);
    }
  }
  const auto h = Exif::parse(span(huge_value));
  // A rational takes 8 bytes, so the claimed size is over 34 billion bytes and no longer fits 32
  // bits. The entry has to be dropped from the lookup and not kept with a shortened value.
  EXPECT_EQ(h->find(271, Context::tiff), nullptr);
}

TEST(ExifText, AsciiComponentsTrimmedFirstNonEmpty) {
  // NUL separates components; the first one that is not blank after trimming wins. A value of
  // blanks gives no text instead of an empty string, and a byte that is invalid UTF-8 becomes
  // U+FFFD, three bytes long.
  const struct {
    const char* name;
    std::string value;
    bool nul;
    std::optional<std::string> out;
  } cases[] = {
      {"plain", "Canon", true, "Canon"},
      {"no terminating NUL", "Canon", false, "Canon"},
      {"blanks and NULs", std::string("  Canon \0\0", 10), false, "Canon"},
      {"first component blank", std::string("   \0Nikon", 9), true, "Nikon"},
      {"only blanks", "    ", true, std::nullopt},
      {"empty", "", false, std::nullopt},
      {"invalid UTF-8 replaced", "Ca\xffon", true, "Ca\xEF\xBF\xBDon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tiff = TiffBuilder().ascii(Ifd::tiff, 271, c.value, c.nul).build();
    const auto x = Exif::parse(span(tiff));
    ASSERT_TRUE(x);
    EXPECT_EQ(exif_text(*x, 271, Context::tiff), c.out);
  }
  // Another type is no text.
  const std::string wrong = TiffBuilder().undefined(Ifd::tiff, 271, "Canon").build();
  // The bytes are the same as in the plain case; the entry's type alone makes the difference.
  EXPECT_EQ(exif_text(*Exif::parse(span(wrong)), 271, Context::tiff), std::nullopt);
}

TEST(GpsFromExif, RationalTriplesAndReferences) {
  // Degrees, minutes and seconds as fractions: 48 + 30/60 + 36/3600 = 48.51. A zero denominator
  // rejects the value even in a fourth element that the sum does not use, and 100 degrees is
  // passed on without a range check.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> value;
    const char* ref;
    std::optional<double> out;
  } cases[] = {
      {"north", {{48, 1}, {30, 1}, {36, 1}}, "N", 48.51},
      {"lower-case s negates", {{48, 1}, {30, 1}, {36, 1}}, "s", -48.51},
      {"South is not one letter", {{48, 1}, {30, 1}, {36, 1}}, "South", 48.51},
      {"no reference", {{10, 1}, {0, 1}, {0, 1}}, nullptr, 10.0},
      {"zero denominator", {{48, 1}, {30, 0}, {36, 1}}, "N", std::nullopt},
      {"zero denominator in a fourth element", {{48, 1}, {30, 1}, {36, 1}, {1, 0}}, "N", std::nullopt},
      {"two elements", {{48, 1}, {30, 1}}, "N", std::nullopt},
      {"beyond 90 kept as stored", {{100, 1}, {0, 1}, {0, 1}}, "N", 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    b.rational(Ifd::gps, 2, c.value);
    // A null reference leaves the tag out altogether, and the value then counts as positive.
    if (c.ref) b.ascii(Ifd::gps, 1, c.ref);
    const std::string tiff = b.build();
    const auto x = Exif::parse(span(tiff));
    ASSERT_TRUE(x);
    // 'S' is the letter that negates. It matches in either case but has to be the whole reference,
    // so "South" leaves the sign alone.
    const auto v = gps_from_exif(*x, 2, 1, 'S');
    // Must stop the test on a difference, since the comparison below reads both optionals after
    // testing one.
    ASSERT_EQ(v.has_value(), c.out.has_value());
    if (v) {
      EXPECT_NEAR(*v, *c.out, 1e-9);
    }
  }
}

}  // namespace
}  // namespace pm::exif
