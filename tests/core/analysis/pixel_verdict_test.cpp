/*
 * Runs pixel_verdict_text over a table of keeper and candidate pairs and checks the class, the
 * detail text and the positions it returns. Each case changes only what its rule needs and leaves
 * the rest at defaults that give same_photo for identical pixels. Cases that meet two conditions
 * at once fix which rule comes first. The input tables are rebuilt for each case, so nothing
 * carries over.
 */
#include "core/analysis/pixel_verdict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace pm::analysis {
namespace {

// The keeper's and the candidate's primary files as the rules read them.
struct Pair {
  // Unset means nothing is recorded about the file and does not count as damage: the first case
  // leaves both flags unset and gets same_photo. Only an explicit false makes the keeper unsound.
  std::optional<bool> keeper_eoi = std::nullopt;
  std::optional<bool> keeper_decode_ok = std::nullopt;
  std::string keeper_payload = "";
  std::string candidate_payload = "";
};

struct Input {
  MediaList files;
  AssetGrouping assets;
};

// File 0 is the keeper and file 1 the candidate. The decode flags are set on the keeper alone, and
// an empty payload leaves the field unset instead of storing an empty text.
Input make_input(const Pair& p) {
  Input in;
  for (int i = 0; i < 2; ++i) {
    Media m;
    m.id = i + 1;
    m.kind = in.files.texts.intern("photo");
    m.ext = in.files.texts.intern("jpg");
    const std::string& payload = i == 0 ? p.keeper_payload : p.candidate_payload;
    if (!payload.empty()) m.payload = OptText(in.files.texts.add(payload));
    if (i == 0) {
      m.ends_with_eoi = p.keeper_eoi;
      m.decode_ok = p.keeper_decode_ok;
    }
    in.files.items.push_back(m);
  }
  // Listed in reverse, so asset and file positions differ.
  in.assets.assets = {GroupedAsset{{1}, 1, "", AssetKind::single}, GroupedAsset{{0}, 0, "", AssetKind::single}};
  // Must stay the inverse of the asset list above: file 0 belongs to asset 1 and file 1 to asset
  // 0.
  in.assets.asset_of_file = {1, 0};
  return in;
}

// The paired conditions show the precedence. Burst leaves an identical, sound pair as same_photo,
// but wins over a differing ICC profile and over pixel differences. Pixel differences in turn win
// over a damaged keeper.
TEST(PixelVerdictText, FirstRuleThatAppliesDecides) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    Pair files;
    double tile, mean;
    PairFacts facts;
    AnalysisClass verdict;
    std::optional<std::string> detail;
  } cases[] = {
      {"identical and sound, covered", {}, 0, 0, {}, AnalysisClass::same_photo, std::nullopt},
      {"identical, asset has more", {}, 0, 0, {.coverage = false}, AnalysisClass::lookalike,
       "same photo, but its asset has files (Live Photo video, RAW, sidecar) the kept one lacks"},
      {"identical, burst plays no part", {}, 0, 0, {.burst = true}, AnalysisClass::same_photo, std::nullopt},
      {"keeper without end marker", {.keeper_eoi = false}, 0, 0, {}, AnalysisClass::resaved,
       "same pixels, but the kept file does not decode cleanly"},
      {"keeper that failed to decode", {.keeper_decode_ok = false}, 0, 0, {}, AnalysisClass::resaved,
       "same pixels, but the kept file does not decode cleanly"},
      {"keeper data not ending cleanly", {}, 0, 0, {.clean_end = false}, AnalysisClass::resaved,
       "same pixels, but the kept file does not decode cleanly"},
      {"candidate has a Motion Photo the keeper lacks",
       {.keeper_payload = "trailing:40", .candidate_payload = "motion_photo:1234,trailing:99"}, 0, 0, {},
       AnalysisClass::resaved,
       "same pixels, but the copy has embedded data (Motion Photo, gain map) the kept file lacks"},
      {"trailing alone is no extra tag", {.candidate_payload = "trailing:99"}, 0, 0, {}, AnalysisClass::same_photo,
       std::nullopt},
      {"extra trailing data", {}, 0, 0, {.no_extra_trailing = false}, AnalysisClass::resaved,
       "same pixels, but the copy has embedded data (Motion Photo, gain map) the kept file lacks"},
      {"other ICC profile", {}, 0, 0, {.same_icc = false}, AnalysisClass::resaved,
       "same pixels, different ICC colour profile"},
      {"other ICC profile, burst", {}, 0, 0, {.same_icc = false, .burst = true}, AnalysisClass::burst, std::nullopt},
      {"within the re-saved limits", {}, 3.5, 1.0, {}, AnalysisClass::resaved, "small pixel differences (re-saved)"},
      {"differences win over a damaged keeper", {.keeper_eoi = false}, 3.5, 1.0, {}, AnalysisClass::resaved,
       "small pixel differences (re-saved)"},
      {"beyond the tile limit", {}, 12.34, 1.0, {}, AnalysisClass::lookalike,
       "edited or different (largest tile difference 12.3)"},
      {"beyond the mean limit", {}, 3.5, 2.5, {}, AnalysisClass::lookalike,
       "edited or different (largest tile difference 3.5)"},
      {"differences in a burst", {}, 3.5, 1.0, {.burst = true}, AnalysisClass::burst, std::nullopt},
      {"NaN tile", {}, nan, 0, {}, AnalysisClass::lookalike, "edited or different (largest tile difference nan)"},
  };
  // Against these limits 3.5 and 1.0 count as re-saved, while a tile of 12.34 or a mean of 2.5
  // goes beyond. The text names the tile value in both cases, to one decimal: 12.3 and 3.5. A NaN
  // tile must not pass as within the limit.
  AnalysisSettings settings;
  settings.resaved_tile_max = 4.0;
  settings.resaved_mean_max = 2.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Input in = make_input(c.files);
    // Keeper asset 1 (file 0), candidate asset 0 (file 1).
    const MemberVerdict v = pixel_verdict_text(in.files, in.assets, settings, 1, 0, c.tile, c.mean, c.facts);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.detail, c.detail);
    // Asset and file positions differ on purpose, so mixing up the two, or keeper and candidate,
    // shows here.
    EXPECT_EQ(v.asset, 0u);
    EXPECT_EQ(v.file, 1u);
    // Stops the test here when a value is absent, since the next lines dereference both.
    ASSERT_TRUE(v.tile_max && v.mean_diff);
    // NaN is unequal to itself, so the NaN case needs the second test.
    EXPECT_TRUE(*v.tile_max == c.tile || (std::isnan(c.tile) && std::isnan(*v.tile_max)));
    EXPECT_TRUE(*v.mean_diff == c.mean || (std::isnan(c.mean) && std::isnan(*v.mean_diff)));
  }
}

}  // namespace
}  // namespace pm::analysis
