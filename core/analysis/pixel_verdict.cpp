/*
 * Fills a single verdict in stages: positions and differences first, then a chain of early exits
 * that sets the class and sentence. Both lambdas write to that same verdict, and a failed check
 * leaves through them, so the re-saved limits matter only on that path.
 */
#include "core/analysis/pixel_verdict.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/analysis/names.hpp"

namespace pm::analysis {
namespace {

// Every embedded-data tag of the candidate other than "trailing" is one the
// keeper carries too.
bool tags_kept(const Media& keeper, const Media& candidate) {
  // The tags come back sorted, which the binary search relies on. Trailing data is left out here
  // because the pair facts judge it separately.
  const auto kept = embedded_tags(keeper);
  for (std::string_view tag : embedded_tags(candidate))
    if (tag != "trailing" && !std::binary_search(kept.begin(), kept.end(), tag)) return false;
  return true;
}

// NULL is no evidence of damage.
bool keeper_clean(const Media& keeper, bool clean_end) {
  return clean_end && keeper.decode_ok.value_or(true) && keeper.ends_with_eoi.value_or(true);
}

}  // namespace

MemberVerdict pixel_verdict_text(const MediaList& files, const AssetGrouping& assets,
                                 const AnalysisSettings& settings, std::uint32_t keeper,
                                 std::uint32_t candidate, double tile, double mean, const PairFacts& facts) {
  // The arguments are asset positions, while the media records are indexed by file position.
  const std::uint32_t kf = assets.assets[keeper].primary;
  const std::uint32_t cf = assets.assets[candidate].primary;
  MemberVerdict v;
  v.tile_max = tile;
  v.mean_diff = mean;
  v.asset = candidate;
  v.file = cf;

  auto resaved_or_not = [&](std::string_view text) {
    // Written so that a NaN fails both limits.
    if (tile <= settings.resaved_tile_max && mean <= settings.resaved_mean_max) {
      v.verdict = AnalysisClass::resaved;
      v.detail = std::string(text);
    } else {
      // The sentence passed in is dropped in favour of the measured difference; a tile of 12.34
      // reads 12.3.
      v.verdict = AnalysisClass::lookalike;
      v.detail = fmt::format("edited or different (largest tile difference {:.1f})", tile);
    }
    return v;
  };
  auto burst_or_resaved = [&](std::string_view text) {
    // A burst pair is settled before the limits are tried, and its detail stays unset.
    if (!facts.burst) return resaved_or_not(text);
    v.verdict = AnalysisClass::burst;
    return v;
  };

  // A NaN is not equal to 0 and so leaves here too. Only the tile is tested, so the checks below
  // can rely on it being zero.
  if (!(tile == 0)) return burst_or_resaved(kSmallDifferences);
  if (!facts.same_icc) return burst_or_resaved(kOtherIcc);
  if (!facts.no_extra_trailing) return burst_or_resaved(kEmbeddedData);
  if (!tags_kept(files[kf], files[cf])) return burst_or_resaved(kEmbeddedData);
  if (!keeper_clean(files[kf], facts.clean_end)) return burst_or_resaved(kKeeperNotClean);
  // The burst fact is not consulted here: burst shots that pass every check are the same photo.
  // Without coverage the candidate stays a lookalike, as its asset holds files the keeper's does
  // not.
  if (facts.coverage) {
    v.verdict = AnalysisClass::same_photo;
  } else {
    v.verdict = AnalysisClass::lookalike;
    v.detail = std::string(kAssetHasMore);
  }
  return v;
}

}  // namespace pm::analysis
