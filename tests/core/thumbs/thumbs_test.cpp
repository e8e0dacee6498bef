/*
 * Renders small generated pictures into JPEG thumbnails and checks their size, orientation, errors
 * and place in the cache. Most pictures come from marked, whose red corner shows any turn or
 * mirror; they are encoded as JPEG or HEIC, sent through make_thumb and judged by expect_upright.
 * The later tests add the cache around the rendering: thumb_bytes reads a file or zip member,
 * while store_thumb and ensure_thumb work on a single entry. The HEIC tests need a working HEVC
 * decoder, and one of them runs the convert and heif-enc tools.
 */
#include "core/thumbs/thumbs.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/fs/roots.hpp"
#include "core/image/encode.hpp"
#include "core/image/image.hpp"
#include "platform/image/platform_decode.hpp"
#include "tests/support/heic.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::thumbs {
namespace {

using ::testing::HasSubstr;
using test::Bytes;

WritableRoots cache_in(const test::TempDir& dir) {
  auto roots = new_writable_roots(dir.path() / "thumbs");
  EXPECT_TRUE(roots) << roots.error();
  return *roots;
}

// Connects make_thumb to the real platform decoder through the callback in RenderContext. Passing
// false acts like a machine without HEVC. The error is rebuilt as PlatformFailure with its
// codec_missing flag, which separates a missing codec from a damaged picture.
RenderContext real_platform(bool hevc = true) {
  RenderContext ctx;
  ctx.platform = [hevc](std::span<const std::uint8_t> b, std::optional<std::uint32_t> o,
                        std::uint32_t px) -> std::expected<std::vector<std::uint8_t>, PlatformFailure> {
    auto codecs = platform::PlatformCodecs::installed();
    // The flag can take HEVC away but cannot add it: on a machine without the codec, true still
    // leaves it off.
    codecs.hevc = codecs.hevc && hevc;
    auto out = platform::platform_decode(b, o, px, codecs);
    if (out) return std::move(*out);
    return std::unexpected(PlatformFailure{out.error().codec_missing, out.error().text});
  };
  return ctx;
}

// Upright: grey with a red block in the top-left corner.
image::Image marked(std::uint32_t w, std::uint32_t h) {
  auto img = image::Image::make(image::ColorType::kRgb8, w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.row(y) + x * 3;
      // The mark fills a quarter of each side, for example 200 by 100 in an 800 by 400 picture, so
      // it is still 80 by 40 after scaling to 320 by 160.
      const bool mark = x < w / 4 && y < h / 4;
      p[0] = mark ? 230 : 120;
      p[1] = mark ? 20 : 120;
      p[2] = mark ? 20 : 120;
    }
  return img;
}

image::Image decoded(const std::vector<std::uint8_t>& jpeg) {
  auto d = image::decode(jpeg, {});
  EXPECT_TRUE(d);
  // A failed decode is recorded and gives a default image instead of reading an empty result, so
  // callers should compare the size before they touch pixels.
  return d ? std::move(d->image) : image::Image{};
}

// Upright within the size: the mark is at the top left, nowhere else.
void expect_upright(const std::vector<std::uint8_t>& jpeg, std::uint32_t w, std::uint32_t h) {
  auto img = decoded(jpeg);
  // The size is checked first because the sample points below are computed from w and h and would
  // lie outside a smaller picture. It also catches a transposed picture, which keeps its mark at
  // the top left but has its sides swapped.
  ASSERT_EQ(img.width, w);
  ASSERT_EQ(img.height, h);
  // The limits lie between the mark (230 red, 20 green) and the grey (120 for both), which leaves
  // room for the changes that scaling and JPEG coding make.
  auto red = [&](std::uint32_t x, std::uint32_t y) { return img.row(y)[x * 3] > 180 && img.row(y)[x * 3 + 1] < 90; };
  // Samples sit one sixteenth in from the edges. At 320 by 160 that is (20, 10) for the mark and
  // (299, 149) for the opposite corner, well away from the blurred border of the red block.
  EXPECT_TRUE(red(w / 16, h / 16));
  EXPECT_FALSE(red(w - 1 - w / 16, h / 16));
  EXPECT_FALSE(red(w / 16, h - 1 - h / 16));
  EXPECT_FALSE(red(w - 1 - w / 16, h - 1 - h / 16));
}

Bytes jpeg_of(const image::Image& img) {
  auto j = image::encode_jpeg(img, 95);
  EXPECT_TRUE(j);
  return *j;
}

// An entry is named folder/id-content-size.jpg. The folder is the first two characters of cid, or
// "00" when there are fewer, and the content part is at most its first 16 characters. Since cid
// becomes part of a path, dots, slashes, capitals and an empty value are refused.
TEST(ThumbPath, NamesTheEntryFromIdContentAndSize) {
  test::TempDir dir;
  const auto cache = cache_in(dir);
  const auto root = cache.roots.front();
  const struct {
    const char* name;
    std::int64_t id;
    std::string cid;
    std::uint32_t px;
    std::string want;  // empty: refused
  } cases[] = {
      {"hash", 42, "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9", 320,
       "0a/42-0a1b2c3d4e5f6071-320.jpg"},
      {"light key", 7, "uh" + std::string(64, 'c'), 1600, "uh/7-uh" + std::string(14, 'c') + "-1600.jpg"},
      {"one character", 3, "x", 320, "00/3-x-320.jpg"},
      {"negative id", -5, "abcd", 320, "ab/-5-abcd-320.jpg"},
      {"climbing", 1, "../../etc", 320, ""},
      {"upper case", 1, "ABCD", 320, ""},
      {"slash", 1, "ab/cd", 320, ""},
      {"empty", 1, "", 320, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThumbSource src;
    src.file_id = c.id;
    src.cid = c.cid;
    auto p = thumb_path(cache, src, c.px);
    if (c.want.empty()) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, root / c.want);
    }
  }
}

TEST(MakeThumb, JpegTurnsUprightForEveryExifOrientation) {
  const auto upright = marked(800, 400);
  for (std::uint16_t o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    // The pixels are turned beforehand so that applying o brings them back upright. 6 and 8 are
    // opposite quarter turns and undo each other; the other values undo themselves. For o = 6 the
    // stored picture is 400 by 800, and the thumbnail must still be 320 by 160.
    const std::uint16_t inverse = o == 6 ? 8 : o == 8 ? 6 : o;
    const Bytes jpeg = test::with_exif_orientation(jpeg_of(image::orient(marked(800, 400), inverse)), o);
    // The picture's own orientation wins over the stored one.
    auto out = make_thumb(jpeg, std::uint32_t{1}, 320, real_platform());
    ASSERT_TRUE(out) << out.error().text;
    expect_upright(*out, 320, 160);
  }
  (void)upright;
}

// The longer side is brought down to px and the other follows in proportion, with no enlarging.
// For 4000 by 2 the height would be 0.16, so it is held at 1. The fit applies to the turned
// picture: 400 by 200 with stored 8 becomes 160 by 320.
TEST(MakeThumb, FitsWithoutEnlargingAndUsesStoredOrientationWhenThePictureHasNone) {
  const struct {
    const char* name;
    std::uint32_t w, h, px;
    std::optional<std::uint32_t> stored;
    std::uint32_t want_w, want_h;
  } cases[] = {
      {"landscape at 320", 4000, 3000, 320, std::nullopt, 320, 240},
      {"portrait at 1600", 1500, 2000, 1600, std::nullopt, 1200, 1600},
      {"small stays", 200, 100, 320, std::nullopt, 200, 100},
      {"thin line", 4000, 2, 320, std::nullopt, 320, 1},
      {"stored 8 turns", 400, 200, 320, 8, 160, 320},
      {"stored 300 is 44: none", 400, 200, 320, 300, 320, 160},
      {"stored 0: none", 400, 200, 320, 0, 320, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = make_thumb(jpeg_of(test::blocks(c.w, c.h)), c.stored, c.px, real_platform());
    ASSERT_TRUE(out) << out.error().text;
    auto img = decoded(*out);
    EXPECT_EQ(img.width, c.want_w);
    EXPECT_EQ(img.height, c.want_h);
  }
}

TEST(MakeThumb, HeifByBrandsOnly) {
  // Builds the start of an ISO media file: a big-endian box size, "ftyp", the major brand, four
  // version bytes, then the compatible brands. The size is only what the header claims, so a row
  // can hold more bytes than its box covers.
  auto ftyp = [](std::uint32_t size, std::string brands) {
    std::string b = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    b += "ftyp" + brands;
    b.resize(std::max<std::size_t>(b.size(), 16), '\0');
    return Bytes(b.begin(), b.end());
  };
  // Brands count when they lie wholly inside the box. With size 22, "miaf" takes bytes 16 to 19
  // and "heic" 20 to 23, so the box ends in the middle of "heic" and it is not seen. An avif major
  // brand decides against HEIF even when heic is listed as compatible.
  const struct {
    const char* name;
    Bytes bytes;
    bool heif;
  } cases[] = {
      {"major heic", ftyp(16, std::string("heic") + std::string(4, '\0')), true},
      {"compatible heic", ftyp(24, std::string("mif1") + std::string(4, '\0') + "miafheic"), true},
      {"avif major with heic", ftyp(24, std::string("avif") + std::string(4, '\0') + "miafheic"), false},
      {"small box: major only", ftyp(8, std::string("mif1") + std::string(4, '\0') + "heic"), false},
      {"brand past the box", ftyp(22, std::string("mif1") + std::string(4, '\0') + "miafheic"), false},
      {"too short", Bytes{0, 0, 0, 8, 'f', 't', 'y', 'p'}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_heif(c.bytes), c.heif);
  }
}

TEST(MakeThumb, MissingCodecsAreToldApart) {
  test::TempDir dir;
  const auto png = dir / "m.png";
  test::write_pnm(dir / "m.ppm", marked(400, 200));
  ASSERT_TRUE(test::run_tool({"convert", (dir / "m.ppm").string(), png.string()}));
  const auto heic = dir / "m.heic";
  ASSERT_TRUE(test::run_tool({"heif-enc", "-q", "60", png.string(), "-o", heic.string()}));
  const Bytes heic_bytes = test::read_bytes(heic);

  auto with = make_thumb(heic_bytes, std::nullopt, 320, real_platform(true));
  ASSERT_TRUE(with) << with.error().text;
  expect_upright(*with, 320, 160);

  // The same bytes that just rendered now fail, so the missing HEVC codec is the one difference
  // and has to be named as the cause.
  auto without = make_thumb(heic_bytes, std::nullopt, 320, real_platform(false));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().cause, ThumbError::kHeicCodecMissing);

  const Bytes junk(1000, 0x5a);
  // Here the context has no platform decoder at all, so bytes of an unknown format report the
  // general missing codec.
  auto none = make_thumb(junk, std::nullopt, 320, RenderContext{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().cause, ThumbError::kCodecMissing);
  RenderContext failing;
  failing.platform = [](auto, auto, auto) -> std::expected<std::vector<std::uint8_t>, PlatformFailure> {
    return std::unexpected(PlatformFailure{false, "damaged"});
  };
  // With a decoder that ran and called the data damaged, the cause stays empty: installing a codec
  // would not help.
  auto damaged = make_thumb(junk, std::nullopt, 320, failing);
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(damaged.error().cause);
}

// HEIC keeps its orientation in irot and imir properties. The stored value is ignored even at o =
// 1, where the file has no such property, unlike a JPEG without a tag, which does use it.
TEST(MakeThumb, HeicTurnsUprightForEveryRotationAndMirrorProperty) {
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::uint16_t inverse = o == 6 ? 8 : o == 8 ? 6 : static_cast<std::uint16_t>(o);
    auto heic = test::heic_with_orientation(image::orient(marked(400, 200), inverse), o);
    ASSERT_TRUE(heic) << heic.error();
    const std::string_view bytes(reinterpret_cast<const char*>(heic->data()), heic->size());
    // The fixture really carries the property; 1 needs none.
    EXPECT_EQ(bytes.find("irot") != std::string_view::npos || bytes.find("imir") != std::string_view::npos, o != 1);
    // The file's own properties win: a stored orientation must not turn it again.
    for (std::optional<std::uint32_t> stored : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{6}}) {
      auto out = make_thumb(*heic, stored, 320, real_platform());
      ASSERT_TRUE(out) << out.error().text;
      expect_upright(*out, 320, 160);
    }
  }
}

TEST(ThumbBytes, RendersAZipMemberOnceAndReusesTheArchive) {
  test::TempDir dir;
  const auto cache = cache_in(dir);
  const auto jpeg = jpeg_of(marked(800, 400));
  const std::string data(jpeg.begin(), jpeg.end());
  test::ZipEntry a, b;
  a.name = "Photos/a.jpg";
  a.data = data;
  a.deflate = true;
  b.name = "Photos/b.jpg";
  b.data = data;
  dir.write("takeout.zip", test::make_zip({a, b}));
  ZipArchiveCache zips;
  for (const char* member : {"Photos/a.jpg", "Photos/b.jpg"}) {
    SCOPED_TRACE(member);
    // "Photos/" is seven characters long, so member[7] is the letter that tells the two apart.
    // Their cid is the same, and the ids 1 and 2 are what give them separate entries,
    // ab/1-ab12-320.jpg and ab/2-ab12-320.jpg.
    ThumbSource src{"ab12", dir / "takeout.zip", member, "jpg", std::nullopt, member[7] == 'a' ? 1 : 2, jpeg.size()};
    auto out = thumb_bytes(cache, src, 320, zips, real_platform());
    ASSERT_TRUE(out) << out.error().text;
    expect_upright(*out, 320, 160);
    // The same source and size lead to the same entry, so the bytes must be identical even though
    // this context has no platform decoder.
    auto again = thumb_bytes(cache, src, 320, zips, RenderContext{});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
  }
  // Two members and four calls share one ZipArchiveCache, which should have opened the archive
  // once.
  EXPECT_EQ(zips.opens(), 1u);
  ThumbSource missing{"ab12", dir / "takeout.zip", "Photos/c.jpg", "jpg", std::nullopt, 3, 10};
  auto gone = thumb_bytes(cache, missing, 320, zips, real_platform());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text, HasSubstr("not found"));
}

TEST(StoreThumb, TwoRenderersLeaveOneFileAndAStalePartialIsCleared) {
  test::TempDir dir;
  const auto cache = cache_in(dir);
  const auto source = dir.write("a.jpg", [] {
    auto j = image::encode_jpeg(marked(2000, 1000), 90);
    return std::string(j->begin(), j->end());
  }());
  ThumbSource src{"cd34", source, "", "jpg", std::nullopt, 9, std::filesystem::file_size(source)};
  {
    std::vector<std::jthread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        ZipArchiveCache zips;
        if (thumb_bytes(cache, src, 320, zips, real_platform())) ++ok;
      });
    // Destroying a jthread joins it, so the counter is read after all four have finished. All must
    // succeed: losing the race for the entry is no error.
    threads.clear();
    EXPECT_EQ(ok.load(), 4);
  }
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(cache.roots.front()))
    if (e.is_regular_file()) ++files;
  // Counting all regular files also shows that no ".partial" file was left beside the entry.
  EXPECT_EQ(files, 1);

  // A partial left by a crash: fresh, it is someone at work; old, it is cleared.
  ThumbSource other = src;
  // Another id gives another entry, one that the threads above have not written.
  other.file_id = 10;
  const auto entry = *thumb_path(cache, other, 320);
  std::filesystem::create_directories(entry.parent_path());
  const auto partial = entry.string() + ".partial";
  test::write_bytes(partial, Bytes{1, 2, 3});
  const Bytes jpeg{0xff, 0xd8, 0xff, 0xd9};
  // Success does not mean that the entry exists: a fresh partial makes store_thumb leave the work
  // to its owner and return without writing.
  ASSERT_TRUE(store_thumb(cache, other, 320, jpeg));
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Moving the file time back 11 minutes makes the partial count as abandoned without any waiting
  // in the test.
  struct utimbuf old {time(nullptr) - 11 * 60, time(nullptr) - 11 * 60};
  ASSERT_EQ(::utime(partial.c_str(), &old), 0);
  ASSERT_TRUE(store_thumb(cache, other, 320, jpeg));
  EXPECT_EQ(test::read_bytes(entry), jpeg);
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(EnsureThumb, ExistingEntryIsNotRenderedAgain) {
  test::TempDir dir;
  const auto cache = cache_in(dir);
  ThumbSource src{"ef56", dir / "x.jpg", "", "jpg", std::nullopt, 1, 0};
  const auto content = jpeg_of(marked(400, 200));
  // The result tells whether this call made the entry: true for the first, false once it exists.
  // x.jpg is not written to disk here, because the picture is passed in as content.
  auto first = ensure_thumb(cache, src, 320, content, real_platform());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = ensure_thumb(cache, src, 320, content, real_platform());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace pm::thumbs
