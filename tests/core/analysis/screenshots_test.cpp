/*
 * Checks how one media record is judged to be a screenshot, and which assets of an analysis are
 * then reported. A table row states a photo as an S; screenshot() stores it in a fresh MediaList
 * through add() and hands the stored record to is_screenshot. The tables take name, user comment
 * and pixel size in turn. The last test fills WorkingTables by hand for find_screenshots, so files
 * and assets are added in step.
 */
#include "core/analysis/screenshots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pm::analysis {
namespace {

// A photo as a test states it: by default a 100 x 100 JPEG with EXIF and
// no camera data (exposure data known to be absent, as a scan records it),
// which no rule takes for a screenshot.
struct S {
  std::string rel = "IMG_0001.jpg";
  std::string entry = "";
  std::string ext = "jpg";
  std::string kind = "photo";
  std::optional<std::string> make = std::nullopt, model = std::nullopt;
  // False means known to be absent, nullopt unknown. Rows that expect a screenshot leave this at
  // false, since true and nullopt both turn down a matching name.
  std::optional<bool> exposure = false;
  std::optional<std::uint32_t> width = 100, height = 100;
  // With nullopt, orientation, exif_dto and gps are the evidence: one of them present counts as
  // EXIF. So a plain 1080 x 1920 is a screenshot, and the same with orientation 1 is not.
  std::optional<bool> has_exif = true;
  std::optional<std::uint32_t> orientation = std::nullopt;
  std::optional<std::string> exif_dto = std::nullopt;
  bool gps = false;
  std::optional<std::string> comment = std::nullopt;
};

OptText opt(MediaList& list, const std::optional<std::string>& s) {
  return s ? OptText(list.texts.add(*s)) : OptText();
}

// Returns the index of the new record, not its id: the first has index 0 and id 1. Its texts live
// in the same list, so it must be read with that list.
std::uint32_t add(MediaList& list, const S& s) {
  Media m;
  m.id = static_cast<std::int64_t>(list.size()) + 1;
  m.rel = list.texts.add(s.rel);
  m.entry = list.texts.add(s.entry);
  m.ext = list.texts.add(s.ext);
  m.kind = list.texts.add(s.kind);
  m.make = opt(list, s.make);
  m.model = opt(list, s.model);
  m.camera_exposure = s.exposure;
  m.width = s.width;
  m.height = s.height;
  m.has_exif = s.has_exif;
  m.orientation = s.orientation;
  m.exif_dto = opt(list, s.exif_dto);
  if (s.gps) m.gps = GeoPoint{52.5, 13.4, std::nullopt};
  m.user_comment = opt(list, s.comment);
  list.items.push_back(m);
  return static_cast<std::uint32_t>(list.size() - 1);
}

// The argument is evaluated before the list is indexed, so the index is in range. A new list per
// call keeps rows apart.
bool screenshot(const S& s) {
  MediaList list;
  return is_screenshot(list[add(list, s)]);
}

// Apart from the first row, the photos keep the 100 x 100 size and have no comment, so a true
// comes from the name. The name read is the last component of `entry` for a zip member, else that
// of `rel`.
TEST(Screenshot, ByName) {
  const struct {
    const char* name;
    S file;
    bool expected;
  } cases[] = {
      {"Screenshot_1.png whatever its size",
       {.rel = "Screenshot_1.png", .ext = "png", .width = 4000, .height = 3000}, true},
      {"any case", {.rel = "SCREENSHOT.jpg"}, true},
      {"two words", {.rel = "Screen Shot 2019-01-01 at 10.00.00.png", .ext = "png"}, true},
      {"German", {.rel = "Bildschirmfoto 2021-05-01.png", .ext = "png"}, true},
      {"Turkish, capitals", {.rel = "EKRAN GÖRÜNTÜSÜ (3).jpg"}, true},
      {"Turkish, plain letters", {.rel = "ekran goruntusu.jpg"}, true},
      {"Turkish, second word", {.rel = "Ekran Resmi 2020.jpg"}, true},
      {"French with a typographic apostrophe", {.rel = "Capture d’écran 2020.png", .ext = "png"}, true},
      {"messenger name", {.rel = "IMG-20240101-WA0001.jpg"}, true},
      {"messenger name in a folder", {.rel = "WhatsApp/Media/IMG-20240101-WA0001.jpg"}, true},
      {"messenger name behind a prefix", {.rel = "Copy of IMG-20240101-WA0001.jpg"}, false},
      {"messenger name with seven digits", {.rel = "IMG-2024010-WA0001.jpg"}, false},
      {"only the last component counts", {.rel = "Screenshots/IMG_0001.jpg"}, false},
      {"a backslash separates too", {.rel = "Screenshots\\IMG_0001.jpg"}, false},
      {"a zip member by its entry", {.rel = "photos.zip", .entry = "a/Screenshot 2021.png"}, true},
      {"not by the zip's name", {.rel = "Screenshots.zip", .entry = "a/IMG_0001.jpg"}, false},
      {"a name that is not UTF-8", {.rel = "Screenshot\xff.jpg"}, true},
      {"a camera make, never", {.rel = "Screenshot_1.png", .ext = "png", .make = "Canon"}, false},
      {"a camera model, never", {.rel = "Screenshot_1.png", .ext = "png", .model = "EOS R5"}, false},
      {"exposure data, never", {.rel = "Screenshot_1.png", .ext = "png", .exposure = true}, false},
      {"no exposure data", {.rel = "Screenshot_1.png", .ext = "png", .exposure = false}, true},
      {"exposure data unknown", {.rel = "Screenshot_1.png", .ext = "png", .exposure = std::nullopt}, false},
      {"messenger name without EXIF",
       {.rel = "IMG-20240101-WA0001.jpg", .exposure = false, .has_exif = false}, true},
      {"messenger name, exposure data unknown", {.rel = "IMG-20240101-WA0001.jpg", .exposure = std::nullopt}, false},
      {"a video, never", {.rel = "Screenshot_1.mp4", .ext = "mp4", .kind = "video"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screenshot(c.file), c.expected);
  }
}

// White space around the comment and its case are ignored, then the whole must equal the word:
// "\tScreenShot\n" matches, "screenshots" does not.
TEST(Screenshot, ByComment) {
  const struct {
    const char* name;
    std::optional<std::string> comment;
    bool expected;
  } cases[] = {
      {"the word", "screenshot", true},
      {"capitals with spaces around", " SCREENSHOT ", true},
      {"tabs and a line break", "\tScreenShot\n", true},
      {"a space that is not ASCII", "\u00a0screenshot\u00a0", true},
      {"plural", "screenshots", false},
      {"inside a sentence", "my screenshot", false},
      {"empty", "", false},
      {"none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screenshot({.comment = c.comment}), c.expected);
  }
  EXPECT_FALSE(screenshot({.exposure = std::nullopt, .comment = "screenshot"})) << "exposure data unknown";
}

// A listed size is needed, and then either the extension "png" in lower case or no EXIF. 1179 x
// 2556 with EXIF fails as jpg and as PNG but passes as png; 1920 x 1080 passes as jpg because it
// has no EXIF.
TEST(Screenshot, BySize) {
  const struct {
    const char* name;
    S file;
    bool expected;
  } cases[] = {
      {"1179 x 2556 JPEG with EXIF", {.width = 1179, .height = 2556, .has_exif = true}, false},
      {"the same as PNG", {.ext = "png", .width = 1179, .height = 2556, .has_exif = true}, true},
      {"PNG is matched exactly", {.ext = "PNG", .width = 1179, .height = 2556, .has_exif = true}, false},
      {"landscape 2556 x 1179 without EXIF", {.width = 2556, .height = 1179, .has_exif = false}, true},
      {"a desktop size without EXIF", {.width = 1920, .height = 1080, .has_exif = false}, true},
      {"the last size of the list", {.width = 2266, .height = 1488, .has_exif = false}, true},
      {"not a screen size, PNG", {.ext = "png", .width = 1179, .height = 2555}, false},
      {"width unknown, PNG", {.ext = "png", .width = std::nullopt, .height = 2556}, false},
      {"EXIF unknown and nothing of it seen", {.width = 1080, .height = 1920, .has_exif = std::nullopt}, true},
      {"EXIF unknown, an orientation",
       {.width = 1080, .height = 1920, .has_exif = std::nullopt, .orientation = 1}, false},
      {"EXIF unknown, a capture date",
       {.width = 1080, .height = 1920, .has_exif = std::nullopt, .exif_dto = "2020-01-01 10:00:00"}, false},
      {"EXIF unknown, a GPS position",
       {.width = 1080, .height = 1920, .has_exif = std::nullopt, .gps = true}, false},
      {"a camera make at a screen size", {.ext = "png", .make = "Apple", .width = 1179, .height = 2556}, false},
      {"exposure data unknown, PNG at a screen size",
       {.ext = "png", .exposure = std::nullopt, .width = 1179, .height = 2556}, false},
      {"exposure data unknown, no EXIF at a screen size",
       {.exposure = std::nullopt, .width = 1920, .height = 1080, .has_exif = false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(screenshot(c.file), c.expected);
  }
}

// The sides are looked up as a pair. 640 and 1136 both occur in a listed size, yet 640 x 640 is
// refused, which a check of each side on its own would let through.
TEST(Screenshot, ScreenSizesMatchInEitherOrder) {
  EXPECT_TRUE(is_screen_size(640, 1136));
  EXPECT_TRUE(is_screen_size(1136, 640));
  EXPECT_TRUE(is_screen_size(1366, 768));
  EXPECT_TRUE(is_screen_size(768, 1366));
  EXPECT_FALSE(is_screen_size(640, 640));
  EXPECT_FALSE(is_screen_size(1136, 1136));
  EXPECT_TRUE(is_screen_size(1488, 2266));
  EXPECT_FALSE(is_screen_size(1488, 2267));
}

// Of eleven assets, 1 is consumed, 2, 4, 7 and 8 drop out by their group verdict, and 9 has a
// plain name. That leaves 0, 3, 5, 6 and 10.
TEST(Screenshot, AssetsLookedAt) {
  using enum AnalysisClass;
  WorkingTables t;
  // Asset i is file i, every one a screenshot by name except asset 9.
  for (int i = 0; i < 11; ++i) {
    const bool plain = i == 9;
    // `f` equals `i` because each turn adds one file and one asset. The group members made below
    // rely on that.
    const std::uint32_t f =
        add(t.files, {.rel = plain ? "IMG_0009.jpg" : "Screenshot_" + std::to_string(i) + ".png",
                      .ext = plain ? "jpg" : "png"});
    GroupedAsset a;
    a.members = {f};
    a.primary = f;
    t.assets.assets.push_back(a);
    t.assets.asset_of_file.push_back(f);
  }
  // Asset 10 holds a second file; its primary decides.
  const std::uint32_t extra = add(t.files, {.rel = "IMG_0010.mov", .ext = "mov", .kind = "video"});
  // The video is file 11 but belongs to asset 10, so from here on file and asset indices differ.
  t.assets.assets[10].members.push_back(extra);
  t.assets.asset_of_file.push_back(10);

  // One flag per asset, not per file: eleven, though there are twelve files.
  t.consumed.assign(11, false);
  t.consumed[1] = true;
  const auto m = [](std::uint32_t a, AnalysisClass verdict) {
    GroupMember member;
    member.asset = a;
    member.file = a;
    member.verdict = verdict;
    return member;
  };
  // The verdicts resaved, smaller_copy, duplicate and same_photo take an asset out of the result;
  // burst and lookalike leave it in.
  t.groups[{resaved, 3}] = {m(2, resaved)};
  t.groups[{smaller_copy, 3}] = {m(4, smaller_copy)};
  t.groups[{burst, 0}] = {m(5, burst)};
  t.groups[{lookalike, 0}] = {m(6, lookalike)};
  t.groups[{duplicate, 0}] = {m(7, duplicate)};
  t.groups[{same_photo, 0}] = {m(8, same_photo)};

  EXPECT_EQ(find_screenshots(t), (std::vector<std::uint32_t>{0, 3, 5, 6, 10}));
}

}  // namespace
}  // namespace pm::analysis
