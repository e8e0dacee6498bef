/*
 * Exercises photo fingerprinting on small pictures built in memory: scaled JPEG decoding, area
 * resizing, grey conversion, the perceptual hash, the quantisation measure and the content
 * signature. Some tests call one step with values worked out by hand. Others fill the input fields
 * of a PhotoFingerprints, pass it with the bytes and a DecodeBudget to fingerprint_photo, and read
 * the results back from the same object. Threads appear only in the last test, where workers share
 * one budget and write to separate slots.
 */
#include "core/image/signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/image/encode.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using image::ColorType;
using image::Image;
using test::Bytes;

Bytes jpeg_of(const Image& img, int quality = 90) {
  auto j = image::encode_jpeg(img, quality);
  EXPECT_TRUE(j);
  return j ? *j : Bytes{};
}

Image grey(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  Image img = Image::make(ColorType::kGrey8, w, h);
  std::memset(img.data.get(), v, img.size_bytes());
  return img;
}

int distance(const PerceptualHash& a, const PerceptualHash& b) {
  int n = 0;
  // The XOR promotes to int and std::popcount takes only unsigned types. Bytes 0x0F and 0x3C
  // differ in 0x33, which adds 4.
  for (std::size_t i = 0; i < a.size(); ++i) n += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return n;
}

TEST(JpegScaledDecode, SmallestScaleKeepingOneSideAt256) {
  // Scales are 1, 1/2, 1/4 and 1/8, rounded up. 1500 x 1000 stops at 1/4, as 1/8 would leave 188 x
  // 125; 500 x 500 stays whole, as half is 250. 2047 / 8 rounds up to 256 and just qualifies, and
  // 4096 ends at 512 because 1/8 is the last step.
  const struct { std::uint32_t w, h, ow, oh; } cases[] = {
      {6000, 4000, 750, 500}, {1500, 1000, 375, 250}, {600, 400, 300, 200},
      {500, 500, 500, 500},   {2047, 9, 256, 2},     {4096, 4096, 512, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const Bytes b = jpeg_of(grey(c.w, c.h, 100), 50);
    DecodeBudget budget(1ull << 30);
    std::optional<std::uint32_t> w, h = 77;
    ScaledDecode d = decode_jpeg_scaled(b, budget, w, h);
    ASSERT_TRUE(d.image);
    EXPECT_EQ(d.image->width, c.ow);
    EXPECT_EQ(d.image->height, c.oh);
    EXPECT_EQ(w, c.w);   // absent: filled from the frame
    EXPECT_EQ(h, 77u);   // present: kept
    // d is still alive here, so the reservation ends with the decode and not with the picture. The
    // peak keeps its size: for 750 x 500 at least 3000000 + 4194304 bytes.
    EXPECT_EQ(budget.in_flight(), 0u);
    EXPECT_GE(budget.peak(), 8ull * c.ow * c.oh + (4 << 20));
  }
}

// The decode check of every outcome of the scaled decode.
TEST(Fingerprints, DecodeOkFollowsTheOutcome) {
  test::TempDir dir;
  const Bytes good = jpeg_of(test::photo_like(64, 48, 1));
  const Bytes truncated(good.begin(), good.end() - 200);
  // A progressive frame of 6000 x 6000 needs more than 252 MiB of
  // coefficients; only its header and end marker are here.
  const Bytes huge_jpeg = {0xFF, 0xD8, 0xFF, 0xC2, 0, 11, 8, 0x17, 0x70, 0x17, 0x70, 1, 1, 0x11, 0, 0xFF, 0xD9};
  Bytes twelve_bit = good;
  for (std::size_t i = 2; i + 4 < twelve_bit.size(); ++i)
    if (twelve_bit[i] == 0xFF && twelve_bit[i + 1] == 0xC0) {
      // Marker and length take two bytes each, which puts the frame header's sample precision at i
      // + 4. Everything else stays a complete JPEG, end marker included.
      twelve_bit[i + 4] = 12;
      break;
    }
  test::write_pnm(dir / "s.ppm", test::photo_like(64, 48, 1));
  ASSERT_TRUE(test::run_tool({"convert", (dir / "s.ppm").string(), (dir / "s.png").string()}));
  const Bytes png = test::read_bytes(dir / "s.png");
  Bytes corrupt_png = png;
  corrupt_png.resize(corrupt_png.size() / 2);
  // For a JPEG the verdict equals eoi even when nothing could be decoded here, and the truncated
  // file is hashed though judged bad. A PNG has no eoi, so its decode decides.
  const struct {
    const char* name;
    Bytes bytes;
    std::optional<bool> eoi;
    std::optional<bool> want;
    bool hashed;
  } cases[] = {
      {"complete jpeg", good, true, true, true},
      {"truncated jpeg that still decodes", truncated, false, false, true},
      {"jpeg too large to decode here", huge_jpeg, true, true, false},
      {"12-bit jpeg judged by its end marker", twelve_bit, true, true, false},
      {"png", png, std::nullopt, true, true},
      {"corrupt png", corrupt_png, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget(1ull << 30);
    PhotoFingerprints f;
    f.ends_with_eoi = c.eoi;
    fingerprint_photo(c.bytes, budget, f);
    EXPECT_EQ(f.decode_ok, c.want);
    EXPECT_EQ(f.phash.has_value(), c.hashed);
    EXPECT_EQ(f.signature.has_value(), c.hashed);
    if (c.hashed) {
      EXPECT_EQ(f.signature->size(), kSignatureBytes);
    }
    EXPECT_EQ(budget.in_flight(), 0u);
  }
}

TEST(Fingerprints, OversizedPngLeavesTheCheckAbsent) {
  // A real IHDR of 10000 x 10000 RGBA 16-bit: 800 MB once decoded.
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
             0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10, 16, 6, 0, 0, 0};
  // Compute the chunk CRC the way PNG does.
  std::uint32_t c = 0xFFFFFFFFu;
  // A chunk CRC covers type and data but not the length: 4 + 13 bytes at indices 12 to 28. The
  // term 0u - (c & 1) is all ones when the low bit is set, else 0.
  for (std::size_t i = 12; i < 29; ++i) {
    c ^= b[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  c ^= 0xFFFFFFFFu;
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(c >> s));
  b.insert(b.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E});
  DecodeBudget budget(1ull << 30);
  PhotoFingerprints f;
  fingerprint_photo(b, budget, f);
  // Absent differs from false: the pixel data was not judged at all, while the size is still taken
  // from the header (0x2710 is 10000).
  EXPECT_FALSE(f.decode_ok.has_value());
  EXPECT_EQ(f.width, 10000u);
  EXPECT_EQ(f.height, 10000u);
  EXPECT_EQ(budget.peak(), 0u);  // refused before any reservation
}

TEST(PerceptualHash, WorkedExamples) {
  // The longer side becomes 256, enlarging if need be, and the other is rounded: 4000 * 256 / 6000
  // = 170.7 gives 171. 256 / 10000 would round to 0 and is raised to 1.
  EXPECT_EQ(fit_within(100, 50, 256), (std::pair<std::uint32_t, std::uint32_t>{256, 128}));
  EXPECT_EQ(fit_within(6000, 4000, 256), (std::pair<std::uint32_t, std::uint32_t>{256, 171}));
  EXPECT_EQ(fit_within(10000, 1, 256), (std::pair<std::uint32_t, std::uint32_t>{256, 1}));

  // A bit is set where a pixel is brighter than its left neighbour, so a flat picture gives no
  // bits and the ramp, rising from 0 to 255 along each row, gives all 256.
  EXPECT_EQ(perceptual_hash(grey(300, 200, 128)), PerceptualHash{});
  Image ramp = Image::make(ColorType::kRgb8, 512, 100);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 512; ++x) std::memset(ramp.row(y) + 3 * x, static_cast<int>(x / 2), 3);
  PerceptualHash ones;
  ones.fill(0xFF);
  EXPECT_EQ(perceptual_hash(ramp), ones);

  // 17 columns give 16 comparisons, or two bytes, per row, lowest bit first. Pixel x against x - 1
  // lands in byte 2 * y + (x - 1) / 8, bit (x - 1) % 8: for (16,15) that is byte 31, bit 7. The
  // pixel right of the bright one is darker and sets nothing.
  const struct { const char* name; std::uint32_t x, y; std::size_t byte; std::uint8_t value; } bits[] = {
      {"(1,0) brighter than (0,0)", 1, 0, 0, 0x01},
      {"(8,0) brighter than (7,0)", 8, 0, 0, 0x80},
      {"(16,15) brighter than (15,15)", 16, 15, 31, 0x80},
  };
  for (const auto& c : bits) {
    SCOPED_TRACE(c.name);
    Image g = grey(17, 16, 100);
    g.row(c.y)[c.x] = 150;
    PerceptualHash want{};
    want[c.byte] = c.value;
    EXPECT_EQ(dhash_bits(g), want);
  }
}

TEST(AreaResize, MeansAndBlends) {
  // Shrinking averages whole blocks, rounding half up.
  Image g = Image::make(ColorType::kGrey8, 4, 2);
  const std::uint8_t px[] = {0, 1, 10, 20, 2, 2, 30, 40};
  std::memcpy(g.data.get(), px, 8);
  Image half = area_resize(g, 2, 1);
  EXPECT_EQ(half.data[0], 1);   // (0+1+2+2)/4 = 1.25
  EXPECT_EQ(half.data[1], 25);  // (10+20+30+40)/4
  // Enlarging: output 0 and 2 have a one-pixel range of their own; 1 and 3
  // have empty ranges and blend the pixels nearest their centres (0.25 and
  // 1.25, clamped to the last pixel).
  Image row = Image::make(ColorType::kGrey8, 2, 1);
  row.data[0] = 0;
  row.data[1] = 200;
  // The ratio is 0.5, so the ranges are [0,1), [1,1), [1,2) and [2,2). Output 1 blends 0.75 * 0 +
  // 0.25 * 200 = 50.
  Image wide = area_resize(row, 4, 1);
  EXPECT_EQ(std::vector<int>(wide.data.get(), wide.data.get() + 4), (std::vector<int>{0, 50, 200, 200}));
  // 16-bit samples keep their scale.
  Image deep = Image::make(ColorType::kGrey16, 2, 1);
  const std::uint16_t d[] = {1000, 3001};
  std::memcpy(deep.data.get(), d, 4);
  Image one = area_resize(deep, 1, 1);
  std::uint16_t v;
  std::memcpy(&v, one.data.get(), 2);
  EXPECT_EQ(v, 2001);
}

// Shrinking against the plain definition: each output sample is the mean,
// rounded half up, of the source block [ceil(i * r), ceil((i + 1) * r)) on
// each axis (r in single precision), for sizes whose blocks differ in
// length and for blocks big enough to stress the sums.
TEST(AreaResize, ShrinkingGivesTheExactBlockMeans) {
  const struct {
    ColorType type;
    std::uint32_t w, h, ow, oh;
  } cases[] = {
      {ColorType::kRgb8, 500, 375, 256, 192}, {ColorType::kGrey8, 777, 13, 100, 5},
      {ColorType::kRgba8, 64, 64, 3, 7},      {ColorType::kGrey16, 300, 200, 17, 16},
      {ColorType::kRgb16, 41, 29, 40, 28},    {ColorType::kGrey8, 4000, 3000, 1, 1},
  };
  std::uint32_t seed = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.ow << "x" << c.oh);
    Image src = Image::make(c.type, c.w, c.h);
    for (std::size_t i = 0; i < src.size_bytes(); ++i) {
      // A linear congruential generator with a fixed seed, so each run tests the same pixels. The
      // sample comes from bits 16 to 23 because the low bits repeat after short periods.
      seed = seed * 1103515245u + 12345u;
      src.data[i] = static_cast<std::uint8_t>(seed >> 16);
    }
    // 12 million samples of 255 add up to 3060000000, more than a signed 32-bit sum can hold.
    if (c.w == 4000) std::memset(src.data.get(), 255, src.size_bytes());  // the largest sums
    const Image out = area_resize(src, c.ow, c.oh);
    const unsigned ch = image::channels(c.type), sb = image::sample_bytes(c.type);
    // 500 to 256 has r = 1.953125: output 20 takes [40, 42) but output 21 only [42, 43). hi is
    // capped at from because a product rounded up in single precision could reach past the last
    // pixel.
    auto range = [](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
      const float r = static_cast<float>(from) / static_cast<float>(to);
      const auto lo = static_cast<std::uint64_t>(std::ceil(static_cast<float>(i) * r));
      const auto hi = static_cast<std::uint64_t>(std::ceil(static_cast<float>(i + 1) * r));
      return std::pair<std::uint64_t, std::uint64_t>(lo, std::min<std::uint64_t>(hi, from));
    };
    auto sample = [&](const Image& img, std::uint32_t x, std::uint32_t y, unsigned k) -> std::uint64_t {
      const std::uint8_t* p = img.row(y) + (std::size_t{x} * ch + k) * sb;
      return sb == 1 ? p[0] : p[0] | (p[1] << 8);
    };
    int wrong = 0;
    for (std::uint32_t j = 0; j < c.oh; ++j)
      for (std::uint32_t i = 0; i < c.ow; ++i) {
        const auto [x0, x1] = range(i, c.w, c.ow);
        const auto [y0, y1] = range(j, c.h, c.oh);
        for (unsigned k = 0; k < ch; ++k) {
          std::uint64_t sum = 0;
          for (auto y = y0; y < y1; ++y)
            for (auto x = x0; x < x1; ++x)
              sum += sample(src, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), k);
          const std::uint64_t n = (x1 - x0) * (y1 - y0);
          // n / 2 makes the integer division round half up: a sum of 6 over 4 gives 8 / 4 = 2.
          // Counting mismatches reports one failure per case instead of one per sample.
          wrong += sample(out, i, j, k) != (sum + n / 2) / n;
        }
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Rec709Grey, WeightsOnStoredValues) {
  // The weights 0.2126, 0.7152 and 0.0722 times 255 give 54.2, 182.4 and 18.4. They apply to the
  // stored values as they are; going through linear light would put pure red near 127.
  const struct { ColorType type; std::vector<std::uint8_t> px; int want; } cases[] = {
      {ColorType::kRgb8, {255, 0, 0}, 54},
      {ColorType::kRgb8, {0, 255, 0}, 182},
      {ColorType::kRgb8, {0, 0, 255}, 18},
      {ColorType::kRgba8, {10, 10, 10, 0}, 10},       // alpha ignored
      {ColorType::kGreyAlpha8, {77, 3}, 77},
      {ColorType::kRgb16, {0xFF, 0xFF, 0, 0, 0, 0}, 54},  // 65535 red
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(image::color_code(c.type));
    Image img = Image::make(c.type, 1, 1);
    std::memcpy(img.data.get(), c.px.data(), c.px.size());
    EXPECT_EQ(to_grey8(img).data[0], c.want);
  }
}

Bytes dqt_jpeg(std::vector<std::vector<std::uint8_t>> tables) {
  Bytes b = {0xFF, 0xD8};
  std::size_t len = 2;
  for (const auto& t : tables) len += t.size();
  b.insert(b.end(), {0xFF, 0xDB, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  for (const auto& t : tables) b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

std::vector<std::uint8_t> table(std::uint8_t pt, unsigned value) {
  std::vector<std::uint8_t> t{pt};
  for (int i = 0; i < 64; ++i) {
    // The high nibble of pt is the entry size and the low one the table number. From 16 up an
    // entry takes two bytes, high byte first, so 1024 becomes 4, 0.
    if (pt >= 16) t.push_back(static_cast<std::uint8_t>(value >> 8));
    t.push_back(static_cast<std::uint8_t>(value));
  }
  return t;
}

TEST(QuantMeasure, FirstLuminanceTable) {
  // A uniform table measures 16 times its entry, as in 255 * 16 = 4080. Table 0 counts wherever it
  // stands, giving 64 behind the 200s. The cut table declares 10 bytes, room for 7 of 64 entries,
  // and measures 0 like no table.
  const struct { const char* name; Bytes bytes; std::uint16_t want; } cases[] = {
      {"quality 100", jpeg_of(grey(16, 16, 9), 100), 16},
      {"8-bit table of 255s", dqt_jpeg({table(0x00, 255)}), 4080},
      {"16-bit entries of 1024", dqt_jpeg({table(0x10, 1024)}), 16384},
      {"chrominance first", dqt_jpeg({table(0x01, 200), table(0x00, 4)}), 64},
      {"table cut short", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 10, 0, 1, 1, 1, 1, 1, 1, 1, 0xFF, 0xD9}, 0},
      {"no tables", Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jpeg_quant_measure(c.bytes), c.want);
  }
}

TEST(ContentSignature, SizeGridAndOrientation) {
  // Left half black, right half white, stored 60 x 40.
  Image img = Image::make(ColorType::kGrey8, 60, 40);
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 60; ++x) img.row(y)[x] = x < 30 ? 0 : 255;
  const struct { const char* name; std::optional<std::uint32_t> o; std::uint32_t w, h; bool top_dark; } cases[] = {
      {"no orientation", std::nullopt, 60, 40, false},
      {"orientation 6 turns it upright", 6, 40, 60, true},
      {"orientation 9 is ignored", 9, 60, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sig = content_signature(img, 60, 40, c.o, 7);
    ASSERT_EQ(sig.size(), kSignatureBytes);
    EXPECT_EQ(sig[0], 1);
    std::uint32_t w, h;
    // Byte 0 is the version, width starts at 1, height at 5, the two-byte measure at 9 and the 32
    // x 32 cells at 11, row by row. The sizes are unaligned there, hence memcpy.
    std::memcpy(&w, &sig[1], 4);
    std::memcpy(&h, &sig[5], 4);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    EXPECT_EQ(sig[9], 7);
    // Top right and bottom left are compared because a clockwise quarter turn swaps their shades;
    // a missing turn or one the other way would fail.
    const auto cell = [&](int r, int col) { return sig[11 + 32 * r + col]; };
    if (c.top_dark) {  // turned clockwise, the dark left half is on top
      EXPECT_EQ(cell(0, 31), 0);
      EXPECT_EQ(cell(31, 0), 255);
    } else {
      EXPECT_EQ(cell(31, 0), 0);
      EXPECT_EQ(cell(0, 31), 255);
    }
  }
  // A 10 x 10 picture: cell (0, 0) is pixel (0, 0) alone; cells repeat pixels.
  Image small = Image::make(ColorType::kGrey8, 10, 10);
  // Each pixel holds 10 * y + x. A cell spans 10 / 32 = 0.31 pixel, so columns 0 and 1 both fall
  // in pixel column 0 and column 31 in pixel column 9.
  for (int i = 0; i < 100; ++i) small.data[i] = static_cast<std::uint8_t>(i);
  const Bytes sig = content_signature(small, 10, 10, std::nullopt, 0);
  EXPECT_EQ(sig[11], 0);
  EXPECT_EQ(sig[12], 0);    // cell (0, 1) covers pixel (0, 0) again
  EXPECT_EQ(sig[11 + 31], 9);
  EXPECT_EQ(sig[11 + 32 * 31 + 31], 99);
}

TEST(ContentSignature, ParseTakesOnlyVersionOneOfExactLength) {
  Image img = Image::make(ColorType::kGrey8, 64, 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) img.row(y)[x] = static_cast<std::uint8_t>(4 * x);
  // The size passed in differs from the 64 x 64 image, so it must come from the arguments, and its
  // bytes are all distinct so that a wrong order shows.
  const Bytes sig = content_signature(img, 0x01020304, 0x0A0B0C0D, std::nullopt, 0x1234);
  const auto parsed = parse_content_signature(sig);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 0x01020304u);
  EXPECT_EQ(parsed->height, 0x0A0B0C0Du);
  EXPECT_EQ(parsed->quant_measure, 0x1234);
  EXPECT_TRUE(std::equal(parsed->cells.begin(), parsed->cells.end(), sig.begin() + 11));
  EXPECT_EQ(parsed->cells[31], sig[11 + 31]);
  EXPECT_NE(parsed->cells[0], parsed->cells[31]);

  // The lambdas edit copies and leave sig intact. An empty blob has no version byte, so the length
  // must be settled before byte 0 is read.
  const struct { const char* name; Bytes blob; } bad[] = {
      {"one byte short", Bytes(sig.begin(), sig.end() - 1)},
      {"one byte long", [&] { Bytes b = sig; b.push_back(0); return b; }()},
      {"version 2", [&] { Bytes b = sig; b[0] = 2; return b; }()},
      {"empty", Bytes{}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_content_signature(c.blob));
  }
}

TEST(Fingerprints, OrientationChangesTheSignatureNotTheHash) {
  const Bytes b = jpeg_of(test::photo_like(640, 480, 8));
  DecodeBudget budget(1ull << 30);
  PhotoFingerprints plain, turned;
  turned.orientation = 6;
  fingerprint_photo(b, budget, plain);
  fingerprint_photo(b, budget, turned);
  ASSERT_TRUE(plain.phash && turned.phash);
  EXPECT_EQ(*plain.phash, *turned.phash);
  EXPECT_NE(*plain.signature, *turned.signature);
  EXPECT_EQ(plain.width, 640u);
  // The turned width 480 is 0x01E0, stored low byte first as E0 01, so these two bytes are enough.
  EXPECT_EQ((*turned.signature)[1] | ((*turned.signature)[2] << 8), 480);
  // A PNG has measure 0.
  test::TempDir dir;
  test::write_pnm(dir / "s.ppm", test::photo_like(64, 48, 8));
  ASSERT_TRUE(test::run_tool({"convert", (dir / "s.ppm").string(), (dir / "s.png").string()}));
  PhotoFingerprints png;
  fingerprint_photo(test::read_bytes(dir / "s.png"), budget, png);
  ASSERT_TRUE(png.signature);
  EXPECT_EQ((*png.signature)[9], 0);
  EXPECT_EQ((*png.signature)[10], 0);
}

// Edits that keep a photo stay within the comparison's candidate distance
// (32 bits; re-encodes and brightness shifts within the tight 16); other
// photos stay far beyond it.
TEST(PerceptualHash, NearDuplicatesStayCloseUnrelatedPhotosDoNot) {
  constexpr int kTight = 16;
  constexpr int kSearch = 32;
  std::vector<PerceptualHash> originals;
  DecodeBudget budget(1ull << 30);
  auto hash_of = [&](const Bytes& b) {
    PhotoFingerprints f;
    fingerprint_photo(b, budget, f);
    EXPECT_TRUE(f.phash);
    return f.phash.value_or(PerceptualHash{});
  };
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const Image photo = test::photo_like(1200, 800, seed);
    const PerceptualHash base = hash_of(jpeg_of(photo, 92));
    originals.push_back(base);
    for (int q : {60, 75, 95}) {
      SCOPED_TRACE(q);
      EXPECT_LE(distance(base, hash_of(jpeg_of(photo, q))), kTight);
    }
    Image bright = Image::make(ColorType::kRgb8, 1200, 800);
    for (std::size_t i = 0; i < bright.size_bytes(); ++i)
      bright.data[i] = static_cast<std::uint8_t>(std::min(255, photo.data[i] + 20));
    EXPECT_LE(distance(base, hash_of(jpeg_of(bright, 90))), kTight) << "brighter";
    EXPECT_LE(distance(base, hash_of(jpeg_of(area_resize(photo, 600, 400), 85))), kSearch) << "resized";
    EXPECT_LE(distance(base, hash_of(jpeg_of(area_resize(photo, 333, 222), 85))), kSearch) << "small";
    // 1% off each side.
    Image crop = Image::make(ColorType::kRgb8, 1176, 784);
    // The crop drops 12 columns and 8 rows on each side; 3 * 12 skips the left columns in bytes,
    // and the crop's own stride limits the copy to the narrower row.
    for (std::uint32_t y = 0; y < 784; ++y) std::memcpy(crop.row(y), photo.row(y + 8) + 3 * 12, crop.stride());
    EXPECT_LE(distance(base, hash_of(jpeg_of(crop, 90))), kSearch) << "cropped";
  }
  // More than 64 bits apart means no hash can lie within 32 of two originals, so an accepted edit
  // of one photo cannot also match another.
  for (std::size_t i = 0; i < originals.size(); ++i)
    for (std::size_t j = i + 1; j < originals.size(); ++j)
      EXPECT_GT(distance(originals[i], originals[j]), 2 * kSearch) << i << " vs " << j;
}

TEST(Fingerprints, SameResultsAcrossRunsAndThreads) {
  std::vector<Bytes> files;
  for (std::uint32_t i = 0; i < 8; ++i) files.push_back(jpeg_of(test::photo_like(700 + 13 * i, 500, i)));
  auto run = [&](unsigned threads) {
    // Sized up front so that no element moves while workers run. Worker t takes files t, t +
    // threads and so on, which gives each slot a single writer and needs no lock.
    std::vector<PhotoFingerprints> out(files.size());
    DecodeBudget budget(256ull << 20);
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (std::size_t i = t; i < files.size(); i += threads) fingerprint_photo(files[i], budget, out[i]);
      });
    // Destroying a jthread joins it, so all results are written before out is read.
    pool.clear();
    std::vector<std::pair<PerceptualHash, Bytes>> r;
    // value() throws for a missing hash or signature, so two runs that failed alike cannot pass as
    // equal.
    for (auto& f : out) r.emplace_back(f.phash.value(), f.signature.value());
    return r;
  };
  const auto one = run(1);
  EXPECT_EQ(one, run(8));
  EXPECT_EQ(one, run(1));
}

}  // namespace
}  // namespace pm
