/*
 * Builds small BMP files in memory and checks what the probe and the decoder make of them. One
 * helper assembles header, masks, palette and pixels so that a test only states what varies.
 * Well-formed layouts are compared sample by sample with hand-computed pixels, while malformed
 * ones are made by odd arguments or by patching a good file, and must fail with the right kind of
 * error.
 */
#include "core/image/bmp.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/images.hpp"

namespace pm::image {
namespace {

using test::Bytes;

// Copies the value in the machine's own byte order, which on a little-endian host is the order BMP
// fields use. The vector must already reach past the field, as nothing is grown here.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }

// A BMP with a 40-byte header, the given palette (RGB triples), extra header
// bytes (bit-field masks) and pixel data.
Bytes bmp(std::int32_t w, std::int32_t h, std::uint16_t bpp, std::uint32_t compression,
          const std::vector<std::array<std::uint8_t, 3>>& palette, const Bytes& masks, const Bytes& pixels) {
  // 14 bytes of file header and 40 of info header. Fields not set below stay zero.
  Bytes b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 14, 40);
  // The casts keep the bit pattern, so a height of -2 is stored as 0xFFFFFFFE, which BMP reads as
  // two rows stored top-down.
  put32(b, 18, static_cast<std::uint32_t>(w));
  put32(b, 22, static_cast<std::uint32_t>(h));
  put16(b, 26, 1);
  put16(b, 28, bpp);
  put32(b, 30, compression);
  put32(b, 46, static_cast<std::uint32_t>(palette.size()));
  b.insert(b.end(), masks.begin(), masks.end());
  // Palette entries are stored blue, green, red and a zero byte, hence the reversed order.
  for (const auto& c : palette) b.insert(b.end(), {c[2], c[1], c[0], 0});
  // The pixel offset is known only once masks and palette are in place: 54 + 2 * 4 = 62 for a
  // two-colour palette, 54 + 12 = 66 with three masks. The file size likewise has to wait for the
  // pixels.
  put32(b, 10, static_cast<std::uint32_t>(b.size()));
  b.insert(b.end(), pixels.begin(), pixels.end());
  put32(b, 2, static_cast<std::uint32_t>(b.size()));
  return b;
}

// Widened to int so that a failed comparison prints numbers and not characters.
std::vector<int> samples(const Image& img) { return {img.data.get(), img.data.get() + img.size_bytes()}; }

TEST(BmpDecode, LayoutsGiveTheirPixels) {
  const std::vector<std::array<std::uint8_t, 3>> two = {{0, 0, 0}, {255, 255, 255}};
  // Entry 0 is deliberately not black: pixels that an RLE delta skips must come out as 0, 0, 0 and
  // not as the colour of index 0.
  const std::vector<std::array<std::uint8_t, 3>> four = {{10, 0, 0}, {0, 20, 0}, {0, 0, 30}, {40, 40, 40}};
  // Three little-endian masks: 0xF800 for red, 0x07E0 for green and 0x001F for blue.
  const std::uint8_t m565[] = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
  const struct {
    const char* name;
    Bytes file;
    ColorType type;
    std::vector<int> want;  // all samples, top row first
  } cases[] = {
      {"1-bit, rows bottom-up, padded to 4 bytes", bmp(3, 2, 1, 0, two, {}, {0b10100000, 0, 0, 0, 0b01000000, 0, 0, 0}),
       ColorType::kRgb8, {0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255}},
      {"24-bit top-down, BGR order", bmp(1, -2, 24, 0, {}, {}, {1, 2, 3, 0, 4, 5, 6, 0}),
       ColorType::kRgb8, {3, 2, 1, 6, 5, 4}},
      {"16-bit 555 default", bmp(1, 1, 16, 0, {}, {}, {0x00, 0x7C, 0, 0}), ColorType::kRgb8, {255, 0, 0}},
      {"16-bit 565 masks", bmp(2, 1, 16, 3, {}, Bytes(m565, m565 + 12), {0xE0, 0x07, 0x1F, 0x00}),
       ColorType::kRgb8, {0, 255, 0, 0, 0, 255}},
      {"32-bit with alpha masks", bmp(1, 1, 32, 6, {}, {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF},
                                      {7, 8, 9, 128}),
       ColorType::kRgba8, {9, 8, 7, 128}},
      // RLE8, bottom row: a run of 2, a literal of 2 (padded); end of line;
      // top row: a delta of 2 columns, a run of 1; end of bitmap.
      {"rle8 runs, literals and delta",
       bmp(4, 2, 8, 1, four, {}, {2, 1, 0, 3, 2, 3, 0, 0, 0, 0, 0, 2, 2, 0, 1, 3, 0, 1}), ColorType::kRgb8,
       {0, 0, 0, 0, 0, 0, 40, 40, 40, 0, 0, 0,  // skipped pixels stay black
        0, 20, 0, 0, 20, 0, 0, 0, 30, 40, 40, 40}},
      // RLE4: a run of 3 alternating 1,2 then end of bitmap.
      {"rle4 alternating run", bmp(4, 1, 4, 2, four, {}, {3, 0x12, 0, 1}), ColorType::kRgb8,
       {0, 20, 0, 0, 0, 30, 0, 20, 0, 0, 0, 0}},
      {"palette index past the table is black", bmp(2, 1, 8, 0, two, {}, {1, 9, 0, 0}), ColorType::kRgb8,
       {255, 255, 255, 0, 0, 0}},
  };
  // In the rle8 case the bottom row is a run of two 1s and a literal of three indexes, 2, 3 and 0,
  // plus a padding byte. That makes five pixels for a width of four, so the last is dropped and
  // the row reads 1, 1, 2, 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = probe_bmp(c.file);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->type, c.type);
    auto img = decode_bmp(c.file, 1 << 20);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(samples(*img), c.want);
  }
}

TEST(BmpDecode, MalformedFilesFailWithoutReadingOutside) {
  // Two rows of 6 bytes padded to 8, which makes the 16 pixel bytes exactly enough. The byte that
  // cut loses is mere row padding, yet the file must still be refused.
  const Bytes good = bmp(2, 2, 24, 0, {}, {}, Bytes(16, 9));
  Bytes cut = good;
  cut.pop_back();
  Bytes offset_out = good;
  put32(offset_out, 10, 100000);
  Bytes header_out = good;
  // Adding the 14 bytes of the file header to this length no longer fits a signed 32-bit integer.
  put32(header_out, 14, 0x7FFFFFFF);
  const struct { const char* name; Bytes file; DecodeFailure want; } cases[] = {
      {"pixels cut short", cut, DecodeFailure::kUndecodable},
      {"pixel offset past the end", offset_out, DecodeFailure::kUndecodable},
      {"header longer than the file", header_out, DecodeFailure::kUndecodable},
      {"zero width", bmp(0, 2, 24, 0, {}, {}, Bytes(16, 0)), DecodeFailure::kUndecodable},
      {"top-down rle", bmp(2, -2, 8, 1, {}, {}, {0, 1}), DecodeFailure::kUndecodable},
      {"embedded png", bmp(2, 2, 0, 5, {}, {}, Bytes(16, 0)), DecodeFailure::kNotDecodableHere},
      {"huge declared size", bmp(1 << 30, 1 << 30, 24, 0, {}, {}, Bytes(16, 0)), DecodeFailure::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The huge case carries only 16 pixel bytes, so it yields kTooLarge only if the size limit is
    // tested before the pixel data is measured.
    auto img = decode_bmp(c.file, 64u << 20);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, c.want) << img.error().text;
  }
}

}  // namespace
}  // namespace pm::image
