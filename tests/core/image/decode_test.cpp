/*
 * Runs the common decoding entry points over files in many formats. Most fixtures are made on the
 * spot by ImageMagick or by the project's own JPEG encoder, and the results are compared with the
 * source picture or with ImageMagick's decode of the same file. Headers built by hand, byte by
 * byte, provoke refusals that no ordinary tool would produce. Further tests cover scaled JPEG
 * decoding, orientation, colour profiles, and format detection from a few leading bytes. The tests
 * that call the tools need them installed, since a failed tool run ends the test.
 */
#include "core/image/image.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "core/image/encode.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm::image {
namespace {

using test::Bytes;
using test::run_tool;

// 256 MiB, far above what the real fixtures need and far below what the huge declared sizes in
// RefusalsSayWhy would take.
constexpr std::uint64_t kLimit = 256ull << 20;

// Asks for the profile and the orientation every time, so a test can check that they are absent as
// well as present. A scale of 1 means full size.
DecodeResult<Decoded> decode_all(const Bytes& b, unsigned scale = 1) {
  DecodeOptions o;
  o.alloc_limit = kLimit;
  o.jpeg_scale = scale;
  o.want_icc = true;
  o.want_orientation = true;
  return decode(b, o);
}

// The RGB of pixel (x, y) on the 8-bit scale, whatever the colour type.
std::array<int, 4> rgba_at(const Image& img, std::uint32_t x, std::uint32_t y) {
  // Converts the whole picture for a single pixel, which is fine for fixtures this small. Alpha is
  // lost in the conversion and is therefore read from the original below.
  const Image one = to_rgb8(img);
  const std::uint8_t* p = one.row(y) + 3 * std::size_t{x};
  int a = 255;
  if (has_alpha(img.type)) {
    const unsigned sb = sample_bytes(img.type);
    // Alpha is the last channel, so the step is to the pixel and then over the channels before it.
    // For 16-bit RGBA that is x * 8 + 3 * 2 bytes.
    const std::uint8_t* s = img.row(y) + std::size_t{x} * bytes_per_pixel(img.type) + (channels(img.type) - 1) * sb;
    // For 16-bit samples the second byte is the high one on a little-endian host, which brings
    // 0xFFFF down to 255.
    a = sb == 1 ? s[0] : s[1];
  }
  return {p[0], p[1], p[2], a};
}

// Largest and mean sample difference on the 8-bit RGB scale; `skip_first`
// leaves out pixel (0, 0) (transparent in the alpha fixtures).
int max_diff(const Image& a, const Image& b, bool skip_first = false, double* mean = nullptr) {
  // Both pictures must have the same dimensions, because the loop runs over the size of the first
  // and indexes the second with it.
  const Image x = to_rgb8(a), y = to_rgb8(b);
  int worst = 0;
  double sum = 0;
  // Three samples make up pixel (0, 0), so skipping it starts at index 3. The mean is still
  // divided by the full sample count.
  for (std::size_t i = skip_first ? 3 : 0; i < x.size_bytes(); ++i) {
    const int d = std::abs(int(x.data[i]) - int(y.data[i]));
    worst = std::max(worst, d);
    sum += d;
  }
  if (mean != nullptr) *mean = sum / static_cast<double>(x.size_bytes());
  return worst;
}

// One row of the table below. A lossless row is held to the source pixels exactly, a lossy one to
// ImageMagick's decode within a small tolerance; needs_alpha_input picks the input with the
// transparent corner.
struct FormatCase {
  const char* name;
  std::vector<std::string> convert;  // ImageMagick arguments between input and output
  const char* out;                   // output name (its prefix picks the coder)
  Format format;
  ColorType type;
  bool lossless;
  bool needs_alpha_input = false;
  const char* tool = "convert";
};

// One fixture per format and variant, made from the same source picture with
// the system's tools; lossless ones must give the source pixels back.
TEST(ImageDecode, EveryFormatDecodesToItsTypeAndSize) {
  test::TempDir dir;
  // Neither side is a multiple of 8 or 16, so JPEG blocks and 16 x 16 TIFF tiles are cut at the
  // right and bottom edges. A 24-bit BMP row takes 37 * 3 = 111 bytes and needs one byte of
  // padding.
  const Image src = test::blocks(37, 23);
  test::write_pnm(dir / "src.ppm", src);
  // The same picture with a transparent corner, for alpha variants.
  ASSERT_TRUE(run_tool({"convert", (dir / "src.ppm").string(), "-alpha", "set", "-fill", "none",
                        "-draw", "color 0,0 point", (dir / "alpha.png").string()}));
  // The expected type is what the decoder hands out, not what the file stores: CMYK comes back as
  // RGB, while GIF and palette TIFF come back as RGBA even though this picture is opaque.
  const FormatCase cases[] = {
      {"jpeg baseline", {"-quality", "92"}, "a.jpg", Format::kJpeg, ColorType::kRgb8, false},
      {"jpeg progressive", {"-interlace", "JPEG"}, "b.jpg", Format::kJpeg, ColorType::kRgb8, false},
      {"jpeg grey", {"-colorspace", "Gray"}, "c.jpg", Format::kJpeg, ColorType::kGrey8, false},
      {"jpeg cmyk", {"-colorspace", "CMYK"}, "d.jpg", Format::kJpeg, ColorType::kRgb8, false},
      {"png 8-bit rgb", {}, "PNG24:e.png", Format::kPng, ColorType::kRgb8, true},
      {"png 16-bit rgb", {"-depth", "16"}, "PNG48:f.png", Format::kPng, ColorType::kRgb16, true},
      {"png palette", {"-type", "Palette"}, "PNG8:g.png", Format::kPng, ColorType::kRgb8, true},
      {"png 8-bit alpha", {}, "PNG32:h.png", Format::kPng, ColorType::kRgba8, true, true},
      {"png 16-bit alpha", {"-depth", "16"}, "PNG64:i.png", Format::kPng, ColorType::kRgba16, true, true},
      {"gif", {}, "j.gif", Format::kGif, ColorType::kRgba8, true},
      {"webp lossy", {"-quality", "90"}, "k.webp", Format::kWebp, ColorType::kRgb8, false},
      {"webp lossless", {"-define", "webp:lossless=true"}, "l.webp", Format::kWebp, ColorType::kRgb8, true},
      {"webp alpha", {"-define", "webp:lossless=true"}, "m.webp", Format::kWebp, ColorType::kRgba8, true, true},
      {"tiff lzw", {"-compress", "LZW"}, "n.tif", Format::kTiff, ColorType::kRgb8, true},
      {"tiff tiled", {"-define", "tiff:tile-geometry=16x16"}, "o.tif", Format::kTiff, ColorType::kRgb8, true},
      {"tiff 16-bit", {"-depth", "16"}, "p.tif", Format::kTiff, ColorType::kRgb16, true},
      {"tiff palette", {"-type", "Palette", "-compress", "None"}, "q.tif", Format::kTiff, ColorType::kRgba8, true},
      {"bmp 24-bit", {}, "BMP3:r.bmp", Format::kBmp, ColorType::kRgb8, true},
      {"bmp rle8", {"-type", "Palette", "-compress", "RLE"}, "BMP3:s.bmp", Format::kBmp, ColorType::kRgb8, true},
      {"bmp 8-bit palette", {"-type", "Palette"}, "BMP3:t.bmp", Format::kBmp, ColorType::kRgb8, true},
      {"bmp 32-bit alpha", {}, "BMP:u.bmp", Format::kBmp, ColorType::kRgba8, true, true},
      {"bmp 16-bit", {"-define", "bmp:subtype=RGB565"}, "BMP:v.bmp", Format::kBmp, ColorType::kRgb8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = c.out;
    // Drops the coder prefix, so PNG24:e.png gives e.png, the name the file has on disk.
    const std::string file = out.substr(out.find(':') == std::string::npos ? 0 : out.find(':') + 1);
    std::vector<std::string> argv{"convert", (dir / (c.needs_alpha_input ? "alpha.png" : "src.ppm")).string()};
    argv.insert(argv.end(), c.convert.begin(), c.convert.end());
    // ImageMagick expects the prefix in front of the whole path, so the folder goes between the
    // two: PNG24:, then the folder, then e.png.
    argv.push_back(out.find(':') == std::string::npos ? (dir / out).string()
                                                      : out.substr(0, out.find(':') + 1) + (dir / file).string());
    ASSERT_TRUE(run_tool(argv));
    const Bytes bytes = test::read_bytes(dir / file);
    EXPECT_EQ(detect_format(bytes), c.format);
    auto info = probe(bytes, kLimit);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info->type, c.type);
    auto d = decode_all(bytes);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->image.type, c.type);
    EXPECT_EQ(d->image.width, 37u);
    EXPECT_EQ(d->image.height, 23u);
    double mean = 0;
    // The source has no alpha and the transparent corner has lost its colour, so that pixel is
    // left out for alpha fixtures.
    const int worst = max_diff(d->image, src, c.needs_alpha_input, &mean);
    if (c.lossless) {
      // Holds for the 16-bit rows too: 8-bit values widened to 16 bits must come back unchanged
      // when reduced again.
      EXPECT_EQ(worst, 0);
    } else {
      // Lossy: our pixels must match ImageMagick's own decode of the file
      // (CMYK inversion, channel order and upsampling show here).
      const std::string ref = (dir / (file + ".ppm")).string();
      ASSERT_TRUE(run_tool({"convert", (dir / file).string(), "-depth", "8", ref}));
      const Bytes ppm = test::read_bytes(ref);
      // The pixels are the last 37 * 23 * 3 = 2553 bytes of the PPM. Counting from the end avoids
      // parsing its text header, whose length can vary.
      const std::size_t body = ppm.size() - std::size_t{37} * 23 * 3;
      Image want = Image::make(ColorType::kRgb8, 37, 23);
      std::memcpy(want.data.get(), ppm.data() + body, want.size_bytes());
      // Decoders may round differently by a step or two, so single samples may differ by 3. The
      // mean has to stay below 0.5, which catches a slight shift over the whole picture that the
      // per-sample limit would let through.
      EXPECT_LE(max_diff(d->image, want, false, &mean), 3);
      EXPECT_LT(mean, 0.5);
    }
    if (c.needs_alpha_input) {
      // The corner must be fully transparent and its neighbour fully opaque, so a decoder that
      // drops alpha or shifts it by a pixel fails.
      EXPECT_EQ(rgba_at(d->image, 0, 0)[3], 0);
      EXPECT_EQ(rgba_at(d->image, 1, 0)[3], 255);
    }
  }
}

TEST(ImageDecode, AnimatedGifAndWebpGiveTheFirstFrame) {
  test::TempDir dir;
  // Three frames of plain, clearly different colours: if a later frame were returned or drawn over
  // the first, the pixel checked below would be blue or lime and not red.
  ASSERT_TRUE(run_tool({"convert", "-size", "20x10", "xc:red", "xc:blue", "xc:lime", "-loop", "0",
                        (dir / "anim.gif").string()}));
  ASSERT_TRUE(run_tool({"gif2webp", (dir / "anim.gif").string(), "-o", (dir / "anim.webp").string()}));
  for (const char* name : {"anim.gif", "anim.webp"}) {
    SCOPED_TRACE(name);
    auto d = decode_all(test::read_bytes(dir / name));
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->image.width, 20u);
    EXPECT_EQ(d->image.height, 10u);
    const auto px = rgba_at(d->image, 5, 5);
    EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), (std::array<int, 4>{255, 0, 0, 255}));
  }
}

TEST(ImageDecode, JpegScalesInTheDct) {
  const Image src = test::photo_like(601, 399, 3);
  auto jpeg = encode_jpeg(src, 90);
  ASSERT_TRUE(jpeg);
  // Sizes are rounded up, never down: 601 / 8 = 75.1 gives 76 and 399 / 8 = 49.9 gives 50. A
  // caller computing the scaled size has to round the same way.
  const struct { unsigned scale; std::uint32_t w, h; } cases[] = {{1, 601, 399}, {2, 301, 200}, {4, 151, 100}, {8, 76, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    auto d = decode_all(*jpeg, c.scale);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->image.width, c.w);
    EXPECT_EQ(d->image.height, c.h);
  }
}

TEST(ImageDecode, OrientationAndProfileAreReadFromEachContainer) {
  test::TempDir dir;
  const Image src = test::blocks(16, 8);
  test::write_pnm(dir / "s.ppm", src);
  auto jpeg = encode_jpeg(src, 90);
  ASSERT_TRUE(jpeg);
  auto d = decode_all(test::with_exif_orientation(*jpeg, 6));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->orientation, 6u);
  EXPECT_FALSE(d->icc.has_value());
  // The same JPEG without the added Exif data must report no orientation at all, which is not the
  // same as reporting 1.
  d = decode_all(*jpeg);
  EXPECT_FALSE(d->orientation.has_value());

  // ImageMagick writes the orientation into TIFF's own tag and keeps an ICC
  // profile in JPEG, PNG, WebP and TIFF.
  ASSERT_TRUE(run_tool({"convert", (dir / "s.ppm").string(), "-orient", "BottomRight", (dir / "o.tif").string()}));
  d = decode_all(test::read_bytes(dir / "o.tif"));
  ASSERT_TRUE(d);
  // BottomRight is the name for Exif value 3, a rotation by 180 degrees.
  EXPECT_EQ(d->orientation, 3u);
  const std::string icc = "/usr/share/color/icc/colord/sRGB.icc";
  // The profile belongs to a system package, so this part is left out on machines that lack it.
  if (std::filesystem::exists(icc)) {
    for (const char* out : {"p.jpg", "p.png", "p.webp", "p.tif"}) {
      SCOPED_TRACE(out);
      ASSERT_TRUE(run_tool({"convert", (dir / "s.ppm").string(), "-profile", icc, (dir / out).string()}));
      d = decode_all(test::read_bytes(dir / out));
      ASSERT_TRUE(d);
      ASSERT_TRUE(d->icc.has_value());
      // The whole profile has to come back, whether the container stores it compressed, as PNG
      // does, or in marker segments, as JPEG does. Only the length is compared, not the content.
      EXPECT_EQ(d->icc->size(), std::filesystem::file_size(icc));
    }
  }
}

TEST(ImageOrient, EachOrientationMovesPixelsAsExifSays) {
  // 3 x 2 picture, grey values = index: row 0: 0 1 2; row 1: 3 4 5.
  Image img = Image::make(ColorType::kGrey8, 3, 2);
  for (int i = 0; i < 6; ++i) img.data[i] = static_cast<std::uint8_t>(i);
  // Values 5 to 8 swap the sides, so the width becomes 2. For 6, a quarter turn clockwise, the
  // left column read upwards becomes the top row: 3, 0, then 4, 1, then 5, 2. The value 9 is
  // outside the Exif range and must leave the picture as it is.
  const struct { std::uint32_t o; std::vector<int> want; std::uint32_t w; } cases[] = {
      {1, {0, 1, 2, 3, 4, 5}, 3}, {2, {2, 1, 0, 5, 4, 3}, 3}, {3, {5, 4, 3, 2, 1, 0}, 3},
      {4, {3, 4, 5, 0, 1, 2}, 3}, {5, {0, 3, 1, 4, 2, 5}, 2}, {6, {3, 0, 4, 1, 5, 2}, 2},
      {7, {5, 2, 4, 1, 3, 0}, 2}, {8, {2, 5, 1, 4, 0, 3}, 2}, {9, {0, 1, 2, 3, 4, 5}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.o);
    // orient takes its picture by move, so each case needs a fresh copy. Copying 6 bytes covers
    // all 3 x 2 one-byte pixels.
    Image copy = Image::make(img.type, img.width, img.height);
    std::memcpy(copy.data.get(), img.data.get(), 6);
    const Image out = orient(std::move(copy), c.o);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(std::vector<int>(out.data.get(), out.data.get() + 6), c.want);
  }
}

// Bytes of a PNG whose header declares the given size (no pixel data).
Bytes png_header(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  // The signature, then the length of the IHDR data: 4 + 4 bytes for the two sides and 5 single
  // bytes make 13.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  b.insert(b.end(), {depth, colour, 0, 0, 0});
  // A PNG checksum covers the chunk type and its data but not the length field. It therefore
  // starts at 8 + 4 = 12 and spans 4 + 13 = 17 bytes. A wrong value would get the file refused for
  // its checksum before its declared size mattered.
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, b.data() + 12, 17));
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(crc >> s));
  // An empty IDAT: headers end there.
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E});
  // The closing IEND chunk is exactly 12 bytes, which RefusalsSayWhy relies on when it cuts it off
  // again.
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return b;
}

// Start marker, one frame header and end marker, with no tables and no scan, so nothing but the
// declared size can be judged. The segment length of 11 counts itself (2), the precision, both
// sides (4), the component count and 3 bytes for the one component. JPEG stores the height before
// the width.
Bytes jpeg_header(std::uint16_t w, std::uint16_t h, std::uint8_t sof, std::uint8_t precision) {
  return {0xFF, 0xD8, 0xFF, sof, 0, 11, precision, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8),
          std::uint8_t(w), 1, 1, 0x11, 0, 0xFF, 0xD9};
}

Bytes bmp_header(std::int32_t w, std::int32_t h, std::uint16_t bpp) {
  Bytes b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  b[10] = 54;
  b[14] = 40;
  std::memcpy(&b[18], &w, 4);
  std::memcpy(&b[22], &h, 4);
  b[26] = 1;
  std::memcpy(&b[28], &bpp, 2);
  // Leaves ten pixel bytes after the header, whatever size is declared. A 100 x 100 picture at 24
  // bits would need 30,000.
  b.resize(64, 0);
  return b;
}

// A minimal strip TIFF of 2 x 2 grey pixels with the given compression.
Bytes tiny_tiff(std::uint16_t compression) {
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // TIFF wants directory entries in ascending tag order, so a new tag must be put in its place.
  // The 0 for tag 273 is a placeholder that the loop replaces with the position of the pixels.
  const std::uint16_t tags[][2] = {{256, 2}, {257, 2}, {258, 8}, {259, compression}, {262, 1},
                                   {273, 0}, {277, 1}, {278, 2}, {279, 4}};
  auto u16 = [&](std::uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  // 8 bytes of header, 2 for the entry count, nine entries of 12 and 4 for the link to the next
  // directory put the pixels at 122. The count written below and the 9 here must both follow the
  // table.
  const std::uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  u16(9);
  for (const auto& t : tags) {
    u16(t[0]);
    // Each entry is one 16-bit value (type 3, count 1). In a little-endian file it fills the first
    // half of the four-byte value field, and the zero written last fills the rest.
    u16(3);
    u32(1);
    u16(t[0] == 273 ? static_cast<std::uint16_t>(data_at) : t[1]);
    u16(0);
  }
  u32(0);
  b.insert(b.end(), {10, 20, 30, 40});
  return b;
}

// Valid files beyond our decoders are "not decodable here"; damaged ones are
// undecodable; sizes past the limit are refused before any allocation.
TEST(ImageDecode, RefusalsSayWhy) {
  auto baseline = encode_jpeg(test::blocks(16, 16), 90);
  ASSERT_TRUE(baseline);
  // Both variants start as a valid baseline JPEG and differ from it in a single byte, so the
  // refusal can only come from that byte.
  Bytes twelve_bit = *baseline, lossless = *baseline;
  for (std::size_t i = 2; i + 4 < twelve_bit.size(); ++i)
    if (twelve_bit[i] == 0xFF && twelve_bit[i + 1] == 0xC0) {
      // The precision follows the two marker bytes and the two length bytes, hence offset 4.
      // Writing 0xC3 over the marker code turns the frame into a lossless one.
      twelve_bit[i + 4] = 12;
      lossless[i + 1] = 0xC3;
      break;
    }
  Bytes cut_png = png_header(8, 8, 8, 2);
  cut_png.resize(cut_png.size() - 12);  // an empty IDAT and nothing after
  // The huge rows hold almost no pixel data, so they get kTooLarge only if the declared size is
  // checked first. Even at one byte per pixel 65535 x 65535 comes to about 4 GiB, well past
  // kLimit.
  const struct { const char* name; Bytes bytes; DecodeFailure want; } cases[] = {
      {"12-bit jpeg", twelve_bit, DecodeFailure::kNotDecodableHere},
      {"lossless jpeg", lossless, DecodeFailure::kNotDecodableHere},
      {"tiff with an unknown compression", tiny_tiff(60000), DecodeFailure::kNotDecodableHere},
      {"huge png header", png_header(65535, 65535, 16, 6), DecodeFailure::kTooLarge},
      {"huge jpeg header", jpeg_header(65535, 65535, 0xC0, 8), DecodeFailure::kTooLarge},
      {"huge bmp header", bmp_header(1 << 30, 1 << 30, 24), DecodeFailure::kTooLarge},
      {"png without data", cut_png, DecodeFailure::kUndecodable},
      {"bmp pixels cut short", bmp_header(100, 100, 24), DecodeFailure::kUndecodable},
      {"unknown bytes", Bytes{'h', 'e', 'l', 'l', 'o'}, DecodeFailure::kUndecodable},
      {"empty", Bytes{}, DecodeFailure::kUndecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode_all(c.bytes);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, c.want) << d.error().text;
  }
  // The same TIFF without compression decodes, which proves that the refusal above is due to the
  // compression value and not to a mistake in the hand-built layout.
  auto ok = decode_all(tiny_tiff(1));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->image.type, ColorType::kGrey8);
}

TEST(ImageDecode, ProgressiveJpegWithThousandsOfScansStopsCleanly) {
  test::TempDir dir;
  test::write_pnm(dir / "s.ppm", test::photo_like(64, 64, 1));
  ASSERT_TRUE(run_tool({"convert", (dir / "s.ppm").string(), "-interlace", "JPEG", (dir / "p.jpg").string()}));
  Bytes b = test::read_bytes(dir / "p.jpg");
  // The untouched file must decode first, so that the later refusal can be put down to the
  // repeated scans.
  ASSERT_TRUE(decode_all(b));
  // Repeat the first scan (a DC scan) thousands of times.
  std::size_t sos = 0, next = 0;
  // Looks for the first start-of-scan marker, 0xFF 0xDA, beginning after the two bytes of the
  // start marker.
  for (std::size_t i = 2; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_GT(sos, 0u);
  // The search begins behind the scan header, whose big-endian length at sos + 2 counts itself but
  // not the marker. Inside the compressed data, 0xFF 0x00 is a stuffed data byte and 0xD0 to 0xD7
  // are restart markers. Neither ends the scan, so both are passed over.
  for (std::size_t i = sos + 2 + ((b[sos + 2] << 8) | b[sos + 3]); i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] != 0 && (b[i + 1] < 0xD0 || b[i + 1] > 0xD7)) {
      next = i;
      break;
    }
  ASSERT_GT(next, sos);
  const Bytes scan(b.begin() + static_cast<std::ptrdiff_t>(sos), b.begin() + static_cast<std::ptrdiff_t>(next));
  // The copies go directly behind the original scan and ahead of the later ones, so the file keeps
  // its valid structure and only the number of scans grows, by 3000.
  Bytes many(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(next));
  for (int i = 0; i < 3000; ++i) many.insert(many.end(), scan.begin(), scan.end());
  many.insert(many.end(), b.begin() + static_cast<std::ptrdiff_t>(next), b.end());
  auto d = decode_all(many);
  ASSERT_FALSE(d);
  // Expected is a refusal and not kUndecodable, since every scan is well formed and only their
  // number is out of bounds.
  EXPECT_EQ(d.error().kind, DecodeFailure::kNotDecodableHere);
}

TEST(ImageFormat, RecognisedFromLeadingBytesOnly) {
  // Builds a 20-byte file type box: size, type, major brand, a zero minor version and one
  // compatible brand, 4 bytes each. Both arguments must have at least four characters.
  auto ftyp = [](const char* major, const char* compat) {
    Bytes b = {0, 0, 0, 20, 'f', 't', 'y', 'p'};
    b.insert(b.end(), major, major + 4);
    b.insert(b.end(), {0, 0, 0, 0});
    b.insert(b.end(), compat, compat + 4);
    return b;
  };
  // The avif row lists heic as compatible and must still be AVIF, so the major brand decides
  // there, while the general brand mif1 is settled by the compatible list. Two bytes of a JPEG are
  // not enough, and BM alone does not make a BMP: the header size at offset 14 has to be a known
  // one.
  const struct { const char* name; Bytes bytes; Format want; } cases[] = {
      {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, Format::kJpeg},
      {"jpeg start only", {0xFF, 0xD8}, Format::kUnknown},
      {"gif89a", {'G', 'I', 'F', '8', '9', 'a'}, Format::kGif},
      {"big-endian tiff", {'M', 'M', 0, 42}, Format::kTiff},
      {"bmp with an unknown header size", {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 0, 0, 0}, Format::kUnknown},
      {"riff that is not webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, Format::kUnknown},
      {"heic", ftyp("heic", "heic"), Format::kHeif},
      {"mif1 listing heic", ftyp("mif1", "heic"), Format::kHeif},
      {"avif listing heic", ftyp("avif", "heic"), Format::kAvif},
      {"mp4", ftyp("isom", "mp41"), Format::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_format(c.bytes), c.want);
  }
}

TEST(ImageDecode, DecoderIdentificationIsFixedLength) {
  // The length is compared exactly, so any edit that makes the text longer or shorter has to be
  // made here as well.
  EXPECT_EQ(decoder_identification().size(), 86u);
  EXPECT_NE(decoder_identification().find("jpeg-turbo"), std::string::npos);
}

}  // namespace
}  // namespace pm::image
