/*
 * Checks the contact sheet from the arithmetic up to finished image bytes. The first tests pin the
 * grid, the place of a picture inside its tile and the thinning of long id lists, and the compose
 * tests then read single pixels of sheets made from synthetic pictures. ContactSheetTest goes
 * through the database: add_photo writes a source file and its rows, sheet() builds the event's
 * sheet, and the result is decoded and measured with the same layout functions. Its thumbnail
 * folder is shared by all sheet() calls of one test, so a later call can meet thumbnails left by
 * an earlier one or planted by the test.
 */
#include "core/ai_names/sheet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <numeric>
#include <utility>

#include "core/fs/roots.hpp"
#include "core/image/encode.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/job_db.hpp"

namespace pm::ai_names {
namespace {

using ::testing::ElementsAre;

struct GeometryCase {
  const char* name;
  std::size_t count;
  std::uint32_t columns, rows, tile, width, height;
};

// The expected numbers fit a near-square grid in a side of at most 1600: columns are the square
// root of the count rounded up, rows are what the count then needs, and the tile is 1600 / columns
// capped at 320. For 26 photos that gives 6 columns, 5 rows and 1600 / 6 = 266, so the sheet is
// 1596 wide and 1330 high, a little under the limit because the division drops its remainder.
TEST(SheetLayout, GridForEachCount) {
  const GeometryCase cases[] = {
      {"one photo", 1, 1, 1, 320, 320, 320},
      {"two photos share a row", 2, 2, 1, 320, 640, 320},
      {"five photos", 5, 3, 2, 320, 960, 640},
      {"largest tile with five columns", 25, 5, 5, 320, 1600, 1600},
      {"twenty-six photos", 26, 6, 5, 266, 1596, 1330},
      {"seven columns", 49, 7, 7, 228, 1596, 1596},
      {"fifty photos", 50, 8, 7, 200, 1600, 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SheetLayout l = sheet_layout(c.count);
    EXPECT_EQ(l.columns, c.columns);
    EXPECT_EQ(l.rows, c.rows);
    EXPECT_EQ(l.tile, c.tile);
    EXPECT_EQ(l.width(), c.width);
    EXPECT_EQ(l.height(), c.height);
  }
}

struct PlacementCase {
  const char* name;
  // The index counts tiles row by row from the top left, starting at 0.
  std::size_t count, index;
  std::uint32_t w, h;
  // Position in sheet pixels, not relative to the tile, so the tile's own origin is part of x and
  // y.
  TilePlacement want;
};

// A picture may fill its tile up to a 2-pixel margin on every side and is centred in what is left.
// A 320x240 picture in a 320 tile shrinks to 316x237 and starts at x (320 - 316) / 2 = 2 and y
// (320 - 237) / 2 = 41, rounded down. On the 26-photo sheet index 7 is column 1 of row 1, so 266
// is added to both coordinates. In the strip case the height 1 * 196 / 320 is below one pixel and
// must still come out as 1.
TEST(SheetLayout, PlacementShrinksOnlyWhatExceedsTheTile) {
  const PlacementCase cases[] = {
      {"landscape thumbnail in one tile", 1, 0, 320, 240, {2, 41, 316, 237}},
      {"portrait thumbnail", 1, 0, 240, 320, {41, 2, 237, 316}},
      {"exactly tile minus four keeps its size", 1, 0, 316, 100, {2, 110, 316, 100}},
      {"small picture is not enlarged", 5, 4, 100, 50, {320 + 110, 320 + 135, 100, 50}},
      {"second row of a 26-photo sheet", 26, 7, 320, 200, {266 + 2, 266 + 51, 262, 164}},
      {"thin strip keeps at least one pixel", 50, 49, 320, 1, {200 + 2, 1200 + 99, 196, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = place_in_tile(sheet_layout(c.count), c.index, c.w, c.h);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
  }
}

// Up to 50 ids pass through unchanged; above that, sample i is the id at floor(i * n / 50). With
// 120 ids the step is 2.4, so the first indices are 0, 2, 4, 7, 9, 12 and the last is floor(49 *
// 120 / 50) = 117. The first id is therefore kept, while the last one of a longer list can be
// dropped.
TEST(SampleSheetIds, SpreadsEvenlyFromTheFirst) {
  std::vector<std::int64_t> ids(120);
  std::iota(ids.begin(), ids.end(), 1000);
  const auto s = sample_sheet_ids(ids);
  ASSERT_EQ(s.size(), 50u);
  EXPECT_THAT(std::vector<std::int64_t>(s.begin(), s.begin() + 6), ElementsAre(1000, 1002, 1004, 1007, 1009, 1012));
  EXPECT_EQ(s.back(), 1000 + 117);

  std::vector<std::int64_t> few(50);
  std::iota(few.begin(), few.end(), 1);
  EXPECT_EQ(sample_sheet_ids(few), few);
  // 51 is the smallest count that forces a choice, which makes it the edge where an off-by-one in
  // the limit or in the rounding would show.
  few.push_back(51);
  const auto s51 = sample_sheet_ids(few);
  EXPECT_EQ(s51.size(), 50u);
  EXPECT_EQ(s51.front(), 1);
  EXPECT_EQ(s51.back(), 50);  // floor(49*51/50) = 49, the 50th id
}

// A one-colour RGB picture. Pixels are addressed through row(y), so the helper does not rely on
// rows lying back to back in memory.
image::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto img = image::Image::make(image::ColorType::kRgb8, w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.row(y) + x * 3;
      p[0] = r, p[1] = g, p[2] = b;
    }
  return img;
}

// Reads three bytes per pixel, so the image must be RGB8 and the point inside it; decoded sheets
// go through to_rgb8 before they come here.
std::array<std::uint8_t, 3> pixel(const image::Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = img.row(y) + x * 3;
  return {p[0], p[1], p[2]};
}

TEST(ComposeSheet, PicturesLandInTheirTilesOnTheDarkBackground) {
  std::vector<image::Image> pictures;
  // Green carries the picture's index (0, 40, 80, 120), so a pixel tells which picture landed in a
  // tile and a swap of two tiles fails.
  for (int i = 0; i < 5; ++i) pictures.push_back(solid(320, 240, 200, static_cast<std::uint8_t>(40 * i), 10));
  auto grey = image::Image::make(image::ColorType::kGrey8, 100, 50);
  std::memset(grey.data.get(), 90, grey.size_bytes());
  // The fifth picture becomes grey and smaller than a tile, which covers the change to RGB and the
  // no-enlarging rule in the same sheet.
  pictures[4] = std::move(grey);
  const auto sheet = compose_sheet(pictures);
  ASSERT_EQ(sheet.width, 960u);
  ASSERT_EQ(sheet.height, 640u);
  using Px = std::array<std::uint8_t, 3>;
  EXPECT_EQ(pixel(sheet, 0, 0), (Px{24, 24, 24}));             // margin of the first tile
  EXPECT_EQ(pixel(sheet, 2, 41), (Px{200, 0, 10}));            // first picture's corner
  // The picture starts at (2, 41) and measures 316x237, so its last pixel is (2 + 315, 41 + 236) =
  // (317, 277). The next check, one step further on the diagonal, must already be background.
  EXPECT_EQ(pixel(sheet, 317, 277), (Px{200, 0, 10}));         // its last pixel
  EXPECT_EQ(pixel(sheet, 318, 278), (Px{24, 24, 24}));
  EXPECT_EQ(pixel(sheet, 640 + 2, 41), (Px{200, 80, 10}));     // third tile
  EXPECT_EQ(pixel(sheet, 320 + 110, 320 + 135), (Px{90, 90, 90}));  // grey turned RGB, not enlarged
  EXPECT_EQ(pixel(sheet, 320 + 109, 320 + 135), (Px{24, 24, 24}));
  // Five pictures leave the sixth tile of the 3x2 grid empty: x from 640 to 959, y from 320 to
  // 639. A step of 7 probes it all over without reading every pixel.
  for (std::uint32_t y = 320; y < 640; y += 7)
    for (std::uint32_t x = 640; x < 960; x += 7) ASSERT_EQ(pixel(sheet, x, y), (Px{24, 24, 24})) << x << "," << y;
}

// At 632 pixels wide the shrink to 316 puts one black and one white column into each output pixel,
// giving 127.5 and so 127 or 128. At 474 wide an output pixel covers one and a half columns, so
// white makes up one third or two thirds of it: 85 or 170. At 320 wide the bounds allow any value,
// and the mean checked at the end is what tests that case.
TEST(ComposeSheet, ShrinkingAveragesTheAreaItCovers) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::uint8_t lo, hi;  // every output sample lies in [lo, hi]
  };
  // Alternating black and white columns: a shrink that samples instead of
  // averaging gives 0 or 255.
  const Case cases[] = {
      {"exactly half", 632, 400, 127, 128},
      {"one and a half columns each", 474, 300, 85, 170},
      {"barely larger than the tile", 320, 240, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = image::Image::make(image::ColorType::kRgb8, c.w, c.h);
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) std::memset(img.row(y) + x * 3, x % 2 ? 255 : 0, 3);
    std::vector<image::Image> pictures;
    pictures.push_back(std::move(img));
    const auto sheet = compose_sheet(pictures);
    // Asks the layout code where the picture went, so that the loops below read picture pixels and
    // no margin, which would pull the mean down.
    const auto p = place_in_tile(sheet_layout(1), 0, c.w, c.h);
    std::uint64_t sum = 0;
    for (std::uint32_t y = p.y; y < p.y + p.height; ++y)
      for (std::uint32_t x = p.x; x < p.x + p.width; ++x) {
        const auto px = pixel(sheet, x, y);
        ASSERT_GE(px[0], c.lo) << x << "," << y;
        ASSERT_LE(px[0], c.hi) << x << "," << y;
        sum += px[0];
      }
    // The picture's mean survives the shrink.
    EXPECT_NEAR(double(sum) / (p.width * p.height), 127.5, 2.0);
  }
}

// A planned event over photo files whose sources lie in the test folder.
class ContactSheetTest : public test::JobDatabaseTest {
 protected:
  // The base class goes first because the rows below are written through db_. Event 7 of job 1
  // with key 'c:1' is the one add_photo links files to and sheet() asks for. Its counters stay 0
  // and its samples '[]' however many photos are added, so the tests expect the photo list to come
  // from the linked file rows.
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, (dir_ / "src").string());
    auto roots = new_writable_roots(dir_ / "thumbs");
    ASSERT_TRUE(roots) << roots.error();
    thumbs_ = *roots;
    ASSERT_TRUE(db_.exec("INSERT INTO organize_events(id, job_id, key, name, start_date, end_date, files, assets, "
                         "samples, source) VALUES (7, 1, 'c:1', 'x', '2020-01-01', '2020-01-01', 0, 0, '[]', "
                         "'cluster')"));
  }

  // A photo file of the event; `picture` false leaves its source missing.
  std::int64_t add_photo(int n, bool picture = true, const char* kind = "photo",
                         std::optional<std::string> best_date = std::nullopt) {
    // Path and hash are both derived from n, so each n may be used once per test and stands for a
    // distinct file.
    const std::string rel = "p" + std::to_string(n) + ".jpg";
    if (picture) {
      auto jpeg = image::encode_jpeg(test::photo_like(480, 360, static_cast<std::uint32_t>(n)), 85);
      // EXPECT is used here rather than ASSERT because a fatal assertion returns without a value,
      // which a function returning an id does not allow.
      EXPECT_TRUE(jpeg);
      dir_.write("src/" + rel, std::string(jpeg->begin(), jpeg->end()));
    }
    test::FileRow row;
    row.rel_path = rel;
    row.blake3 = "b" + std::to_string(n);
    row.kind = kind;
    row.best_date = std::move(best_date);
    const auto id = test::add_file(db_, row);
    // The files row alone does not place a photo in the event; this second row does, through
    // event_id 7.
    auto st = db_.prepare("INSERT INTO organize_files(file_id, job_id, dest, event_id, kind) VALUES (?1,1,'d',7,'e')");
    EXPECT_TRUE(st);
    st->bind(1, id);
    EXPECT_TRUE(st->run());
    return id;
  }

  // Two layers of outcome: the outer Result fails on an error such as a missing table, while an
  // empty optional inside a successful one means that no photo could be used. The tests check the
  // layers separately.
  Result<std::optional<std::vector<std::uint8_t>>> sheet() {
    return build_contact_sheet(db_, 1, "c:1", thumbs_, thumbs::RenderContext{});
  }

  WritableRoots thumbs_;
};

// The member has the earliest date, 2019, so it would stand ahead of the dated photo if it were
// listed; it is absent because its asset is represented by its primary file. The remaining photos
// come undated first and then by date, 2020 before 2021, and the video is dropped.
TEST_F(ContactSheetTest, ListsPrimariesOnceUndatedFirstAndPhotosOnly) {
  const auto dated = add_photo(1, true, "photo", "2020-01-01 10:00:00");
  const auto undated = add_photo(2);
  add_photo(3, true, "video");
  const auto member = add_photo(4, true, "photo", "2019-01-01 10:00:00");
  const auto primary = add_photo(5, true, "photo", "2021-01-01 10:00:00");
  ASSERT_TRUE(db_.exec("INSERT INTO assets(id, job_id, kind, primary_file_id, rule, members) "
                       "VALUES (3, 1, 'photo', " + std::to_string(primary) + ", 'r', 2)"));
  ASSERT_TRUE(db_.exec("UPDATE files SET asset_id=3 WHERE id IN (" + std::to_string(member) + "," +
                       std::to_string(primary) + ")"));
  auto ids = event_photo_ids(db_, 1, "c:1");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_THAT(*ids, ElementsAre(undated, dated, primary));
  // Event keys are scoped by job: the same key under job 2 finds nothing, and that is an empty
  // list, not an error.
  auto other = event_photo_ids(db_, 2, "c:1");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(ContactSheetTest, SameFilesGiveTheSameBytesAndUnreadablePhotosAreLeftOut) {
  // Photo 3 gets its rows but no source file. It must not leave a hole either: the sheet is laid
  // out for the three photos that remain.
  for (int n = 1; n <= 4; ++n) add_photo(n, n != 3);
  auto first = sheet();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto decoded = image::decode(**first, {});
  ASSERT_TRUE(decoded);
  // Three thumbnails decoded: two columns of 320.
  EXPECT_EQ(decoded->image.width, 640u);
  EXPECT_EQ(decoded->image.height, 640u);
  auto again = sheet();  // the thumbnails now come from the cache
  ASSERT_TRUE(again && *again);
  // Compares whole files, so tile order, scaling and encoding must all repeat exactly, whether a
  // thumbnail was just rendered or read back.
  EXPECT_EQ(**again, **first);
}

TEST_F(ContactSheetTest, TwentySixThumbnailsFillTheirGridAndShowTheirPhotos) {
  for (int n = 1; n <= 26; ++n) add_photo(n);
  auto built = sheet();
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(*built);
  auto decoded = image::decode(**built, {});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->image.width, 1596u);
  EXPECT_EQ(decoded->image.height, 1330u);
  // The last tile holds a photo (not the background) and the one after it
  // stays dark.
  const auto rgb = image::to_rgb8(decoded->image);
  const auto layout = sheet_layout(26);
  // Index 25 is column 1 of row 4, since 25 = 4 * 6 + 1. The size 320x240 is the thumbnail of a
  // 480x360 photo from add_photo.
  const auto last = place_in_tile(layout, 25, 320, 240);
  int lit = 0;
  for (std::uint32_t y = last.y + 10; y < last.y + last.height - 10; y += 9)
    for (std::uint32_t x = last.x + 10; x < last.x + last.width - 10; x += 9) {
      const auto px = pixel(rgb, x, y);
      // Adds one when the three channels together differ from the background value 24 by more than
      // 30, which is well above the small changes JPEG makes to a flat area. The grid of points is
      // 27 by 20, so more than 100 of 540 must be lit.
      lit += std::abs(px[0] - 24) + std::abs(px[1] - 24) + std::abs(px[2] - 24) > 30;
    }
  EXPECT_GT(lit, 100);
  // The 6x5 grid has 30 tiles, so index 26 is a valid place although no photo fills it.
  const auto empty = place_in_tile(layout, 26, 320, 240);
  const auto px = pixel(rgb, empty.x + 50, empty.y + 50);
  EXPECT_NEAR(px[0], 24, 3);
}

// A 24-bit bottom-up BMP, which TurboJPEG does not take.
std::vector<std::uint8_t> bmp_of(const image::Image& rgb) {
  // BMP rows are padded to a multiple of 4 bytes: 101 pixels take 303 bytes and are stored as 304.
  // The pixels start after 54 bytes of headers, so a 101x51 picture makes 54 + 304 * 51 = 15558
  // bytes.
  const std::uint32_t row = (rgb.width * 3 + 3) / 4 * 4, size = 54 + row * rgb.height;
  std::vector<std::uint8_t> out(size, 0);
  // Writes the low bytes of v, least significant first, as BMP stores its numbers. Header fields
  // not written keep the zero from the buffer's construction, which for the compression field
  // means uncompressed.
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put(2, size, 4), put(10, 54, 4), put(14, 40, 4), put(18, rgb.width, 4), put(22, rgb.height, 4);
  put(26, 1, 2), put(28, 24, 2), put(34, row * rgb.height, 4);
  for (std::uint32_t y = 0; y < rgb.height; ++y)
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      // File row y comes from picture row height - 1 - y, because a positive height in the header
      // means that the bottom row is stored first.
      const auto* p = rgb.row(rgb.height - 1 - y) + x * 3;
      std::uint8_t* q = out.data() + 54 + y * row + x * 3;
      // BMP keeps blue first, so red and blue change places.
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    }
  return out;
}

// Plants ready-made thumbnails at the paths where the sheet code looks for them. The photos have
// no source file, so a tile can get its picture from the planted bytes alone. All of them lie at a
// .jpg source's thumbnail path, the BMP included, so the reader has to go by the content.
TEST_F(ContactSheetTest, CachedThumbnailsOfEveryFormKeepTheirColoursAndPlaces) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::array<std::uint8_t, 3> rgb;
    enum { kJpeg, kGreyJpeg, kBmp } form;
  };
  // Three tiles of 320: the landscape picture starts on an odd row, the
  // portrait and the small one on an odd column, so their chroma lands half
  // a sample off.
  const Case cases[] = {
      {"colour JPEG", 320, 240, {200, 40, 10}, Case::kJpeg},
      {"grey JPEG stays grey", 240, 320, {150, 150, 150}, Case::kGreyJpeg},
      {"BMP through our own decoders", 101, 51, {20, 60, 220}, Case::kBmp},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    // The dates rise with k, which makes the sheet's order equal to the order of the cases; the
    // checks below rely on tile k holding case k.
    ids.push_back(add_photo(static_cast<int>(k) + 1, false, "photo",
                            "2020-01-0" + std::to_string(k + 1) + " 10:00:00"));
    auto where = thumbs::load_file_location(db_, ids.back());
    ASSERT_TRUE(where && *where);
    // The path has to be asked for with kSheetThumbPx, the size the sheet uses, or the planted
    // file would not be found.
    auto path = thumbs::thumb_path(thumbs_, **where, kSheetThumbPx);
    ASSERT_TRUE(path) << path.error();
    std::vector<std::uint8_t> bytes;
    if (c.form == Case::kBmp) {
      bytes = bmp_of(solid(c.w, c.h, c.rgb[0], c.rgb[1], c.rgb[2]));
    } else if (c.form == Case::kGreyJpeg) {
      auto grey = image::Image::make(image::ColorType::kGrey8, c.w, c.h);
      std::memset(grey.data.get(), c.rgb[0], grey.size_bytes());
      bytes = *image::encode_jpeg(grey, 90);
    } else {
      bytes = *image::encode_jpeg(solid(c.w, c.h, c.rgb[0], c.rgb[1], c.rgb[2]), 90);
    }
    std::filesystem::create_directories(path->parent_path());
    test::write_bytes(*path, bytes);
  }
  auto built = sheet();
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE(*built);
  auto decoded = image::decode(**built, {});
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->image.width, 640u);
  ASSERT_EQ(decoded->image.height, 640u);
  const auto rgb = image::to_rgb8(decoded->image);
  const auto layout = sheet_layout(std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    const auto p = place_in_tile(layout, k, c.w, c.h);
    // Probes the centre and two points 2 pixels inside opposite corners, so a picture shifted by a
    // few pixels or cut short is noticed. The tolerance of 12 allows for the JPEG steps, which are
    // two for the planted JPEGs: their own and the sheet's.
    for (const auto& [x, y] : {std::pair{p.x + p.width / 2, p.y + p.height / 2}, std::pair{p.x + 2, p.y + 2},
                               std::pair{p.x + p.width - 3, p.y + p.height - 3}}) {
      const auto px = pixel(rgb, x, y);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[i], c.rgb[i], 12) << x << "," << y << " channel " << i;
    }
    // The wider margin beside it stays the neutral background.
    const auto margin = p.y >= 20 ? pixel(rgb, p.x + p.width / 2, p.y - 12) : pixel(rgb, p.x - 12, p.y + p.height / 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(margin[i], kSheetBackground, 6) << "channel " << i;
  }
}

// An event without files and an event whose photos all fail to load end the same way: success with
// no sheet.
TEST_F(ContactSheetTest, NoUsablePhotoGivesNoSheet) {
  auto empty = sheet();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(*empty);
  add_photo(1, false);
  add_photo(2, false);
  // Written before add_photo(3, false), which adds the rows for p3.jpg and leaves the file alone.
  // This photo exists but cannot be decoded, unlike the first two, which are missing.
  dir_.write("src/p3.jpg", "not a picture");
  add_photo(3, false);
  auto none = sheet();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(ContactSheetTest, DatabaseFailureEndsTheSheet) {
  add_photo(1);
  ASSERT_TRUE(db_.exec("DROP TABLE organize_files"));
  // Tests the outer Result, so a database failure may not pass for an event that merely has no
  // usable photos.
  EXPECT_FALSE(sheet());
}

}  // namespace
}  // namespace pm::ai_names
