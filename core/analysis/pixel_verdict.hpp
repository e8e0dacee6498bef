// The verdict of one pixel-compared pair: what class a candidate gets
// against its keeper and the sentence the review shows beside it. Called
// after a proof from equal stored pixel digests (differences 0) and after a
// decoded comparison.
//
// The first rule that applies decides: differing pixels, then a different
// colour profile, then extra trailing data, then embedded data the keeper
// lacks, then a keeper that does not decode cleanly. Each of these makes the
// pair a burst (when it is one) or tries the re-saved limits. Only identical
// pixels with nothing extra and a sound keeper make the same photo, and then
// only when the keeper's asset covers the candidate's other files. A NaN
// difference counts as differing and fails every limit.
// Thread safety: pure.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/analysis/assets.hpp"
#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"

namespace pm::analysis {

inline constexpr std::string_view kSmallDifferences = "small pixel differences (re-saved)";
inline constexpr std::string_view kOtherIcc = "same pixels, different ICC colour profile";
inline constexpr std::string_view kEmbeddedData =
    "same pixels, but the copy has embedded data (Motion Photo, gain map) the kept file lacks";
inline constexpr std::string_view kKeeperNotClean = "same pixels, but the kept file does not decode cleanly";
inline constexpr std::string_view kAssetHasMore =
    "same photo, but its asset has files (Live Photo video, RAW, sidecar) the kept one lacks";

// What the pair procedure knows about the two primary files besides the
// differences.
struct PairFacts {
  bool same_icc = true;           // both without a profile, or with the same one
  bool no_extra_trailing = true;  // the candidate carries no significant bytes after its image the keeper lacks
  bool clean_end = true;          // the keeper's image data ends cleanly
  bool burst = false;             // keeper and candidate are shots of one burst
  bool coverage = true;           // the keeper's asset holds every other file of the candidate's
};

// The candidate's verdict against the keeper (both asset positions; their
// primary files are read from `files`). tile_max and mean_diff are always
// set to `tile` and `mean`.
MemberVerdict pixel_verdict_text(const MediaList& files, const AssetGrouping& assets,
                                 const AnalysisSettings& settings, std::uint32_t keeper,
                                 std::uint32_t candidate, double tile, double mean, const PairFacts& facts);

}  // namespace pm::analysis
