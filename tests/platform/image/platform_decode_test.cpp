/*
 * Builds HEIC, AVIF and DNG files in memory, gives them to platform_decode and decodes the JPEG
 * that comes back. The HEIF files come from libheif's encoders; the DNG is put together byte by
 * byte. The source picture has a red left third, which moves to the top after a clockwise quarter
 * turn, so for HEIF two sampled pixels show whether the rotation was applied once. Other tests
 * cover missing decoders, a damaged file and the arithmetic of the target size.
 */
#include "platform/image/platform_decode.hpp"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>

#include "core/image/encode.hpp"
#include "core/image/image.hpp"
#include "tests/support/images.hpp"

// The HEVC encoder that makes the fixtures keeps a few blocks for the life
// of the process; our decoding code is not involved.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\n"; }

namespace pm::platform {
namespace {

using image::ColorType;
using image::Image;
using test::Bytes;

// libheif may deliver the file in several blocks, so each is added at the end. `user` is the
// pointer given to heif_context_write, here the output buffer.
heif_error append(heif_context*, const void* data, size_t size, void* user) {
  auto* out = static_cast<Bytes*>(user);
  out->insert(out->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

// Encodes `rgb` as HEIC or AVIF; a non-1 orientation is written as the
// container's rotation and mirror boxes, as phones do.
Bytes heif_file(const Image& rgb, heif_compression_format codec, heif_orientation orientation) {
  // Stays empty when there is no encoder for `codec` or when creating or encoding the image fails.
  Bytes out;
  heif_context* ctx = heif_context_alloc();
  // Both start as null because the condition below can fail before either is set, and the cleanup
  // at the end releases only what exists.
  heif_encoder* enc = nullptr;
  heif_image* img = nullptr;
  if (heif_context_get_encoder_for_format(ctx, codec, &enc).code == heif_error_Ok &&
      heif_image_create(static_cast<int>(rgb.width), static_cast<int>(rgb.height), heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &img).code == heif_error_Ok) {
    heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(rgb.width), static_cast<int>(rgb.height), 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    // Copied row by row because libheif picks its own stride, which may be wider than the pixels
    // need. The source stride must not be larger than that one.
    for (std::uint32_t y = 0; y < rgb.height; ++y) std::memcpy(plane + std::size_t(stride) * y, rgb.row(y), rgb.stride());
    heif_encoder_set_lossy_quality(enc, 90);
    heif_encoding_options* opts = heif_encoding_options_alloc();
    // The coded pixels keep the source's layout and only the container says how to turn them: a 96
    // × 64 source marked with a quarter turn is to be shown as 64 × 96.
    opts->image_orientation = orientation;
    if (heif_context_encode_image(ctx, img, enc, opts, nullptr).code == heif_error_Ok) {
      heif_writer writer{1, append};
      heif_context_write(ctx, &writer, &out);
    }
    heif_encoding_options_free(opts);
  }
  if (img != nullptr) heif_image_release(img);
  if (enc != nullptr) heif_encoder_release(enc);
  heif_context_free(ctx);
  return out;
}

Image decode_jpeg(const Bytes& jpeg) {
  image::DecodeOptions o;
  auto d = image::decode(jpeg, o);
  EXPECT_TRUE(d);
  return d ? std::move(d->image) : Image{};
}

// Left third red, the rest blue: shows which way a picture was turned.
Image marked(std::uint32_t w, std::uint32_t h) {
  Image img = Image::make(ColorType::kRgb8, w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + 3 * std::size_t{x};
      // Integer division: a width of 96 makes columns 0 to 31 red. The two colours are far enough
      // apart to survive lossy coding.
      const bool red = x < w / 3;
      p[0] = red ? 230 : 20;
      p[1] = 20;
      p[2] = red ? 20 : 230;
    }
  return img;
}

// The picture must have 3 bytes a pixel and contain (x, y). The limits lie 80 away from the
// painted values, 230 for red and 20 for blue, which leaves ample room for coding loss.
bool reddish(const Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.row(y) + 3 * std::size_t{x};
  return p[0] > 150 && p[2] < 100;
}

TEST(PlatformDecode, HeifFamilyDecodesUprightWithinSize) {
  const PlatformCodecs codecs = PlatformCodecs::installed();
  // This looks at decoders only. A missing encoder shows up below as an empty file and fails the
  // test.
  if (!codecs.hevc || !codecs.av1) GTEST_SKIP() << "libheif lacks a decoder here";
  const Image src = marked(96, 64);
  // `stored` is the EXIF orientation handed in by the caller, px the limit for the longer side,
  // and w and h the size expected after turning. A px of 320 leaves the 96 × 64 source as it is;
  // 48 halves it to 48 × 32.
  const struct {
    const char* name;
    heif_compression_format codec;
    heif_orientation orientation;
    std::optional<std::uint32_t> stored;
    std::uint32_t px, w, h;
    bool red_top;  // else red on the left
  } cases[] = {
      {"heic", heif_compression_HEVC, heif_orientation_normal, std::nullopt, 320, 96, 64, false},
      {"heic turned by irot", heif_compression_HEVC, heif_orientation_rotate_90_cw, std::nullopt, 320, 64, 96, true},
      // The container's rotation already applies: a stored EXIF 6 is not
      // applied a second time.
      {"heic with exif orientation too", heif_compression_HEVC, heif_orientation_rotate_90_cw, 6, 320, 64, 96, true},
      {"heic fitted", heif_compression_HEVC, heif_orientation_normal, std::nullopt, 48, 48, 32, false},
      {"avif", heif_compression_AV1, heif_orientation_normal, std::nullopt, 320, 96, 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = heif_file(src, c.codec, c.orientation);
    ASSERT_FALSE(file.empty());
    auto jpeg = platform_decode(file, c.stored, c.px, codecs);
    ASSERT_TRUE(jpeg) << jpeg.error().text;
    const Image out = decode_jpeg(*jpeg);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
    if (c.red_top) {
      // Samples lie a few pixels inside the edge and midway along the other axis. In the turned 64
      // × 96 picture red fills about rows 0 to 31, so row 2 is red and row 93 blue.
      EXPECT_TRUE(reddish(out, out.width / 2, 2));
      EXPECT_FALSE(reddish(out, out.width / 2, out.height - 3));
    } else {
      EXPECT_TRUE(reddish(out, 2, out.height / 2));
      EXPECT_FALSE(reddish(out, out.width - 3, out.height / 2));
    }
  }
}

TEST(PlatformDecode, MissingCodecsAreReportedAsSuch) {
  PlatformCodecs none = PlatformCodecs::installed();
  // Clearing the flags makes the codecs look missing whatever the machine has, so the expected
  // texts do not depend on its libheif.
  none.hevc = false;
  none.av1 = false;
  const Image src = marked(32, 32);
  // HEIC has a text of its own. Bytes of no known format get the same answer as AVIF: codec
  // missing, not damaged.
  const struct { const char* name; Bytes bytes; const char* text; } cases[] = {
      {"heic without an HEVC decoder", heif_file(src, heif_compression_HEVC, heif_orientation_normal), kHeicCodecMissingText},
      {"avif without an AV1 decoder", heif_file(src, heif_compression_AV1, heif_orientation_normal), kCodecMissingText},
      {"unknown bytes", Bytes(64, 0x42), kCodecMissingText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform_decode(c.bytes, std::nullopt, 320, none);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().codec_missing);
    EXPECT_EQ(r.error().text, c.text);
  }
  // A damaged HEIC is a failure, not a missing codec.
  Bytes damaged = heif_file(src, heif_compression_HEVC, heif_orientation_normal);
  // The first half keeps the type box at the start, so the file is still recognised as HEIC while
  // its end is gone.
  damaged.resize(damaged.size() / 2);
  auto r = platform_decode(damaged, std::nullopt, 320);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().codec_missing);
}

TEST(PlatformDecode, TargetSizeRoundsHalfUpAndNeverEnlarges) {
  // px limits the longer side and tw × th is the result: 3024 × 320 / 4032 = 240. A width of 1 at
  // 320 of 5000 would come to 0.064, so a side never drops below 1, not even for an empty picture.
  const struct { std::uint32_t w, h, px, tw, th; } cases[] = {
      {4032, 3024, 320, 320, 240}, {4032, 3024, 1600, 1600, 1200}, {100, 50, 320, 100, 50},
      {1, 5000, 320, 1, 320},      {0, 0, 320, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.px);
    EXPECT_EQ(platform_target_size(c.w, c.h, c.px), (std::pair<std::uint32_t, std::uint32_t>{c.tw, c.th}));
  }
}

}  // namespace
}  // namespace pm::platform

namespace pm::platform {
namespace {

// A minimal DNG: a full-size JPEG preview in the first IFD and a small 16-bit
// colour-filter raw image in a sub-IFD, the layout cameras and converters
// write.
Bytes dng_with_preview(const Bytes& preview, std::uint16_t pw, std::uint16_t ph, std::uint16_t orientation) {
  // `count` is the number of values, not of bytes: three 16-bit numbers have a count of 3 and take
  // 6 bytes.
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::vector<std::uint8_t> value;  // little-endian, any length
  };
  auto u16s = [](std::initializer_list<std::uint16_t> v) {
    std::vector<std::uint8_t> b;
    for (auto x : v) b.insert(b.end(), {std::uint8_t(x), std::uint8_t(x >> 8)});
    return b;
  };
  auto u32s = [](std::initializer_list<std::uint32_t> v) {
    std::vector<std::uint8_t> b;
    for (auto x : v) b.insert(b.end(), {std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(x >> 16), std::uint8_t(x >> 24)});
    return b;
  };
  // The closing zero belongs to a TIFF string and to its count, hence 5 for "Test" and 8 for "Cam
  // 100".
  auto text = [](const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s) + 1); };
  constexpr std::uint16_t rw = 64, rh = 48;
  std::vector<std::uint8_t> raw(std::size_t{rw} * rh * 2);
  // Only the high byte of each little-endian sample is set. It runs from 0 to 96, so byte 2 gives
  // 32 and a sample of 8192.
  for (std::size_t i = 0; i < raw.size(); i += 2) raw[i + 1] = static_cast<std::uint8_t>(i % 7 * 16);

  // The TIFF header: II for little-endian, the number 42, and the offset of the first directory,
  // which starts right behind these 8 bytes.
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Layout: header, IFD0, IFD1, then the preview and the raw samples.
  auto write_ifd = [&](std::vector<Entry> entries, std::size_t at) {
    // TIFF requires the entries of a directory in ascending order of tag.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    Bytes ifd = u16s({static_cast<std::uint16_t>(entries.size())});
    // Values too long for their entry follow the directory: a 2-byte count, 12 bytes an entry and
    // a 4-byte link. For the 16 entries of ifd0 at offset 8 that is 8 + 2 + 192 + 4 = 206.
    std::size_t data_at = at + 2 + 12 * entries.size() + 4;
    Bytes data;
    for (const Entry& e : entries) {
      Bytes v = e.value;
      ifd.insert(ifd.end(), {std::uint8_t(e.tag), std::uint8_t(e.tag >> 8), std::uint8_t(e.type), 0});
      const Bytes c = u32s({e.count});
      ifd.insert(ifd.end(), c.begin(), c.end());
      // A value of up to 4 bytes sits in the entry itself, filled up with zeros. A longer one is
      // replaced by its offset from the start of the file.
      if (v.size() <= 4) {
        v.resize(4, 0);
        ifd.insert(ifd.end(), v.begin(), v.end());
      } else {
        const Bytes off = u32s({static_cast<std::uint32_t>(data_at + data.size())});
        ifd.insert(ifd.end(), off.begin(), off.end());
        data.insert(data.end(), v.begin(), v.end());
        // TIFF offsets must be even, so the next value may not start after an odd length.
        if (data.size() % 2) data.push_back(0);
      }
    }
    // A link of 0 ends the chain of directories. The raw image's directory is therefore reached
    // only through the entry in ifd0 that holds ifd1_at.
    ifd.insert(ifd.end(), {0, 0, 0, 0});
    ifd.insert(ifd.end(), data.begin(), data.end());
    return ifd;
  };
  // Sizes first with placeholder offsets, then again with the real ones.
  std::uint32_t preview_at = 0, raw_at = 0, ifd1_at = 0;
  Bytes ifd0, ifd1;
  // ifd0 needs ifd1_at and preview_at, which are known only once both directories have been
  // measured. Offsets take 4 bytes whatever their value, so the second pass changes no size: ifd0
  // has 228 bytes both times, ifd1_at is 236 and preview_at 386.
  for (int pass = 0; pass < 2; ++pass) {
    ifd0 = write_ifd({{254, 4, 1, u32s({1})},
                      {256, 3, 1, u16s({pw})},
                      {257, 3, 1, u16s({ph})},
                      {258, 3, 3, u16s({8, 8, 8})},
                      {259, 3, 1, u16s({7})},
                      {262, 3, 1, u16s({6})},
                      {271, 2, 5, text("Test")},
                      {272, 2, 8, text("Cam 100")},
                      {273, 4, 1, u32s({preview_at})},
                      {274, 3, 1, u16s({orientation})},
                      {277, 3, 1, u16s({3})},
                      {278, 4, 1, u32s({ph})},
                      {279, 4, 1, u32s({static_cast<std::uint32_t>(preview.size())})},
                      {330, 4, 1, u32s({ifd1_at})},
                      {50706, 1, 4, {1, 4, 0, 0}},
                      {50708, 2, 9, text("Test Cam")}},
                     8);
    ifd1_at = static_cast<std::uint32_t>(8 + ifd0.size());
    ifd1 = write_ifd({{254, 4, 1, u32s({0})},
                      {256, 3, 1, u16s({rw})},
                      {257, 3, 1, u16s({rh})},
                      {258, 3, 1, u16s({16})},
                      {259, 3, 1, u16s({1})},
                      {262, 3, 1, u16s({32803})},
                      {273, 4, 1, u32s({raw_at})},
                      {277, 3, 1, u16s({1})},
                      {278, 4, 1, u32s({rh})},
                      {279, 4, 1, u32s({static_cast<std::uint32_t>(raw.size())})},
                      {33421, 3, 2, u16s({2, 2})},
                      {33422, 1, 4, {0, 1, 1, 2}}},
                     ifd1_at);
    preview_at = static_cast<std::uint32_t>(ifd1_at + ifd1.size());
    raw_at = static_cast<std::uint32_t>(preview_at + preview.size());
  }
  // The parts must be added in the order in which the offsets were summed, or the entries would
  // point at the wrong bytes.
  out.insert(out.end(), ifd0.begin(), ifd0.end());
  out.insert(out.end(), ifd1.begin(), ifd1.end());
  out.insert(out.end(), preview.begin(), preview.end());
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

TEST(PlatformDecode, RawGivesItsEmbeddedPreviewUpright) {
  auto preview = image::encode_jpeg(marked(300, 200), 90);
  ASSERT_TRUE(preview);
  // The expected sizes can only come from the preview: 300 × 200 fitted to 240 is 240 × 160, while
  // the raw image is just 64 × 48 and has other proportions.
  const struct { const char* name; std::uint16_t orientation; std::uint32_t w, h; } cases[] = {
      {"upright", 1, 240, 160},
      {"turned", 6, 160, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes dng = dng_with_preview(*preview, 300, 200, c.orientation);
    // No stored orientation is passed, so the turn in the second case has to come from the DNG's
    // own orientation entry.
    auto jpeg = platform_decode(dng, std::nullopt, 240);
    ASSERT_TRUE(jpeg) << jpeg.error().text;
    const Image out = decode_jpeg(*jpeg);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
  }
}

}  // namespace
}  // namespace pm::platform
