/*
 * Checks the step that turns picture bytes into either a decoded picture or a refusal with its
 * reason, and the compact pixel digest made from the former. Many tests go through must_decode,
 * then encode_pixel_digest and parse_pixel_digest, and compare the parsed fields. A DecodedPicture
 * keeps its share of the DecodeBudget until it is dropped, so each budget here is declared before
 * the pictures that draw on it. The marker walk is also tested alone on short byte strings, and
 * the last test repeats the digests on one and on eight threads.
 */
#include "core/image/verdict.hpp"

#include <gtest/gtest.h>

#include <blake3.h>

#include <cstring>
#include <thread>

#include "core/image/encode.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using test::Bytes;

constexpr std::uint64_t kNoMax = UINT64_MAX;

Bytes jpeg_of(const image::Image& img, int quality = 90) {
  auto j = image::encode_jpeg(img, quality);
  EXPECT_TRUE(j);
  return j ? *j : Bytes{};
}

DecodedPicture must_decode(const Bytes& b, DecodeBudget& budget) {
  DecodeVerdict v = decode_verdict(b, budget, kNoMax);
  EXPECT_TRUE(std::holds_alternative<DecodedPicture>(v));
  // EXPECT_TRUE records the failure but does not leave the function, and std::get would throw for
  // a refusal, so an empty picture is returned instead.
  if (!std::holds_alternative<DecodedPicture>(v)) return {};
  return std::move(std::get<DecodedPicture>(v));
}

Digest16 blake16(const char* prefix, std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, prefix, std::strlen(prefix));
  blake3_hasher_update(&h, data.data(), data.size());
  Digest16 d;
  blake3_hasher_finalize(&h, d.data(), 16);
  return d;
}

TEST(PixelDigest, PngOf300By600HasThreeBandsIn99Bytes) {
  test::TempDir dir;
  test::write_pnm(dir / "s.ppm", test::photo_like(300, 600, 5));
  // PNG24 makes convert write 8-bit RGB, on which the 3 bytes per pixel and the colour code 3
  // below depend.
  ASSERT_TRUE(test::run_tool({"convert", (dir / "s.ppm").string(), "PNG24:" + (dir / "s.png").string()}));
  DecodeBudget budget(1ull << 30);
  DecodedPicture pic = must_decode(test::read_bytes(dir / "s.png"), budget);
  // 2 * 540000 + 1048576 = 2128576 bytes, still reserved afterwards because pic holds them.
  EXPECT_EQ(pic.need, 2ull * 300 * 600 * 3 + (1 << 20));
  EXPECT_EQ(budget.in_flight(), pic.need);
  const Bytes blob = encode_pixel_digest(pic);
  // 51 bytes come before the bands, and 600 rows in bands of 256 make three digests of 16 bytes:
  // 51 + 48 = 99.
  ASSERT_EQ(blob.size(), 99u);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 1);  // clean end only
  EXPECT_EQ(blob[2], 3);
  auto parsed = parse_pixel_digest(blob);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 300u);
  EXPECT_EQ(parsed->height, 600u);
  EXPECT_EQ(parsed->bands.size(), 3u);
  // An empty tail is hashed with its prefix and does not become zeros, unlike the icc field here.
  EXPECT_EQ(parsed->tail, blake16("pm-tail", {}));
  EXPECT_EQ(parsed->icc, Digest16{});
  // The last band covers rows 512..599 only.
  Bytes band_input(image::decoder_identification().begin(), image::decoder_identification().end());
  // Little-endian fields: width 44 + 256 = 300, height 88 + 2 * 256 = 600, then band index 2. The
  // decoder identification goes first, so another decoder gives other digests for the same pixels.
  band_input.insert(band_input.end(), {1, 3, 44, 1, 0, 0, 88, 2, 0, 0, 2, 0, 0, 0});
  band_input.insert(band_input.end(), pic.image.row(512), pic.image.row(512) + 88 * pic.image.stride());
  EXPECT_EQ(parsed->bands[2], blake16("pm-tiles", band_input));
  pic = DecodedPicture{};
  EXPECT_EQ(budget.in_flight(), 0u);  // dropping the picture gave the memory back
}

TEST(PixelDigest, TailAndEndFlags) {
  const Bytes base = jpeg_of(test::photo_like(40, 30, 2));
  Bytes cut(base.begin(), base.end() - 300);
  // Zeros go before the non-zero bytes. tail_has_data starts above 16 non-zero bytes, and zeros
  // count only towards the length: 17 after 100 zeros give a tail of 117 with the flag set.
  auto with_tail = [&](std::size_t nonzero, std::size_t zeros) {
    Bytes b = base;
    b.insert(b.end(), zeros, 0);
    b.insert(b.end(), nonzero, 0x5A);
    return b;
  };
  const struct { const char* name; Bytes bytes; bool clean; bool tail_flag; std::size_t tail; } cases[] = {
      {"plain", base, true, false, 0},
      {"20 non-zero bytes after the end", with_tail(20, 0), true, true, 20},
      {"16 non-zero bytes after the end", with_tail(16, 0), true, false, 16},
      {"17 non-zero among zeros", with_tail(17, 100), true, true, 117},
      {"cut before the end marker", cut, false, false, 0},
  };
  DecodeBudget budget(1ull << 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedPicture pic = must_decode(c.bytes, budget);
    EXPECT_EQ(pic.clean_end, c.clean);
    EXPECT_EQ(pic.tail.size(), c.tail);
    auto d = parse_pixel_digest(encode_pixel_digest(pic));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->clean_end(), c.clean);
    EXPECT_EQ(d->tail_has_data(), c.tail_flag);
  }
}

TEST(PixelDigest, SamePixelsSameIdentityWhateverTheBytesAround) {
  const Bytes base = jpeg_of(test::photo_like(64, 48, 9));
  Bytes tailed = base;
  tailed.insert(tailed.end(), 40, 7);
  DecodeBudget budget(1ull << 30);
  auto digest = [&](const Bytes& b) { return *parse_pixel_digest(encode_pixel_digest(must_decode(b, budget))); };
  const PixelDigest a = digest(base), b = digest(tailed), c = digest(jpeg_of(test::photo_like(64, 48, 10)));
  EXPECT_EQ(a.bands, b.bands);
  EXPECT_NE(a.tail, b.tail);
  // The identity leaves the tail out, so appended bytes do not make a picture count as a new one.
  EXPECT_EQ(pixel_identity(a), pixel_identity(b));
  EXPECT_NE(pixel_identity(a), pixel_identity(c));
}

TEST(PixelDigest, OrientationSixSwapsTheStoredSize) {
  const Bytes b = test::with_exif_orientation(jpeg_of(test::photo_like(40, 30, 4)), 6);
  DecodeBudget budget(1ull << 30);
  auto d = parse_pixel_digest(encode_pixel_digest(must_decode(b, budget)));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 30u);
  EXPECT_EQ(d->height, 40u);
}

TEST(PixelDigest, ParserRefusesMalformedBlobs) {
  DecodeBudget budget(1ull << 30);
  const Bytes good = encode_pixel_digest(must_decode(jpeg_of(test::photo_like(20, 300, 1)), budget));
  ASSERT_EQ(good.size(), 51u + 32);
  Bytes v2 = good, no_colour = good, short_bands = good, height0(good.begin(), good.begin() + 51);
  v2[0] = 2;
  no_colour[2] = 0;
  short_bands.resize(good.size() - 16);
  // The height starts at byte 7; 0 asks for no bands, so the bare 51 bytes are valid. short_bands
  // keeps a well-formed length of 67 and fails only because 300 rows need two bands.
  std::memset(&height0[7], 0, 4);
  const struct { const char* name; Bytes blob; bool valid; } cases[] = {
      {"good", good, true},
      {"50 bytes", Bytes(good.begin(), good.begin() + 50), false},
      {"version 2", v2, false},
      {"colour code 0", no_colour, false},
      {"one band short of its height", short_bands, false},
      {"not a multiple of 16", Bytes(good.begin(), good.end() - 1), false},
      {"height 0 and no bands", height0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pixel_digest(c.blob).has_value(), c.valid);
  }
}

TEST(JpegMarkerWalk, FindsTheFirstEndMarker) {
  const Bytes mpf_app2 = {0xFF, 0xE2, 0, 8, 'M', 'P', 'F', 0, 1, 2};
  Bytes small = jpeg_of(test::photo_like(16, 16, 1));
  // A multi-picture file: MPF segment first, a second picture appended.
  Bytes mpo(small.begin(), small.begin() + 2);
  mpo.insert(mpo.end(), mpf_app2.begin(), mpf_app2.end());
  mpo.insert(mpo.end(), small.begin() + 2, small.end());
  // Taken before the second picture is appended, since eoi is the offset of the 0xFF right before
  // the first 0xD9. In the scan data case that is 14: FF 00 and FF D3 do not end the scan, and the
  // extra FF is fill.
  const std::size_t first_end = mpo.size() - 2;
  mpo.insert(mpo.end(), small.begin(), small.end());
  const struct { const char* name; Bytes bytes; std::optional<std::uint64_t> eoi; bool mpf; } cases[] = {
      {"fill bytes before the end", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xD9}, 4, false},
      {"too short", {0xFF, 0xD8, 0xFF}, std::nullopt, false},
      {"not a jpeg", {0x89, 'P', 'N', 'G', 0, 0}, std::nullopt, false},
      {"segment past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x10, 0x00, 1, 2}, std::nullopt, false},
      {"stuffed zero, restart and fill in scan data",
       {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 1, 0xFF, 0, 2, 0xFF, 0xD3, 3, 0xFF, 0xFF, 0xD9}, 14, false},
      {"multi-picture file", mpo, first_end, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const jpeg::JpegEnd end = jpeg::jpeg_marker_walk(c.bytes);
    EXPECT_EQ(end.eoi, c.eoi);
    EXPECT_EQ(end.mpf_seen, c.mpf);
  }
  DecodeBudget budget(1ull << 30);
  DecodedPicture pic = must_decode(mpo, budget);
  // The whole second picture ends up in the tail, which holds only if decoding stops at the first
  // end marker.
  EXPECT_EQ(pic.tail, small);
}

TEST(DecodeVerdict, RefusalsAreCountedApartAndReturnTheirMemory) {
  const Bytes good = jpeg_of(test::photo_like(100, 80, 3));
  Bytes twelve_bit = good;
  for (std::size_t i = 2; i + 4 < twelve_bit.size(); ++i)
    if (twelve_bit[i] == 0xFF && twelve_bit[i + 1] == 0xC0) {
      twelve_bit[i + 4] = 12;
      break;
    }
  Bytes broken = good;
  // Damage the first scan's Huffman table reference: decoding fails.
  for (std::size_t i = 2; i + 6 < broken.size(); ++i)
    if (broken[i] == 0xFF && broken[i + 1] == 0xDA) {
      // Marker, length, component count and the first component id come before i + 6, which holds
      // that component's two table numbers. 0xFF asks for table 15 twice, beyond the 0 to 3 a JPEG
      // can define.
      broken[i + 6] = 0xFF;
      break;
    }
  const Bytes huge = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 0x11, 0, 0xFF, 0xD9};
  // Comes to 1096576 bytes. A caller's maximum equal to need still decodes and need - 1 does not;
  // a budget of need - 1 bytes could not hold the picture even when empty.
  const std::uint64_t need = 2ull * 100 * 80 * 3 + (1 << 20);
  const struct { const char* name; Bytes bytes; std::uint64_t max_need; std::uint64_t capacity; std::optional<Refusal> want; } cases[] = {
      {"decodes", good, need, 1ull << 30, std::nullopt},
      {"need over the caller's maximum", good, need - 1, 1ull << 30, Refusal::kTooLarge},
      {"need over the whole budget", good, kNoMax, need - 1, Refusal::kTooLarge},
      {"65535 x 65535 header", huge, kNoMax, 1ull << 30, Refusal::kTooLarge},
      {"12-bit samples", twelve_bit, kNoMax, 1ull << 30, Refusal::kNotDecodableHere},
      {"damaged scan", broken, kNoMax, 1ull << 30, Refusal::kUndecodable},
      {"not a picture", Bytes{'a', 'b', 'c'}, kNoMax, 1ull << 30, Refusal::kUndecodable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeBudget budget(c.capacity);
    {
      // v has a block of its own so that it is destroyed before in_flight is read.
      DecodeVerdict v = decode_verdict(c.bytes, budget, c.max_need);
      if (!c.want) {
        ASSERT_TRUE(std::holds_alternative<DecodedPicture>(v));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<Refused>(v));
      EXPECT_EQ(std::get<Refused>(v).why, *c.want);
      // too_large() is also true for kNotDecodableHere, so just the damaged scan and the bytes
      // that are no picture answer false.
      EXPECT_EQ(std::get<Refused>(v).too_large(), *c.want != Refusal::kUndecodable);
    }
    EXPECT_EQ(budget.in_flight(), 0u);
  }
}

TEST(PixelDigest, SameBlobsAcrossRunsAndThreads) {
  std::vector<Bytes> files;
  for (std::uint32_t i = 0; i < 8; ++i) files.push_back(jpeg_of(test::photo_like(120 + i, 90, i)));
  auto digest_all = [&](unsigned threads) {
    std::vector<Bytes> out(files.size());
    // Each picture needs about 1.1 MB, so eight at once fit. A worker's temporary picture is
    // dropped as soon as its blob is made, and with it the reservation.
    DecodeBudget budget(64ull << 20);
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (std::size_t i = t; i < files.size(); i += threads)
          out[i] = encode_pixel_digest(must_decode(files[i], budget));
      });
    // Joins the workers, so every blob is in place before out is returned.
    pool.clear();
    return out;
  };
  const auto one = digest_all(1);
  EXPECT_EQ(one, digest_all(8));
  EXPECT_EQ(one, digest_all(1));
}

}  // namespace
}  // namespace pm
