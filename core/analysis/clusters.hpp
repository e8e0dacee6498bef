// The verdicts of one candidate cluster: which look-alike assets are copies
// of a better one (the same photo, a re-saved or a smaller copy), which are
// shots of one burst and which are only look-alikes a person must judge.
//
// Members are ranked by the keeper order; the best is the top member. A
// damaged top member ends the cluster with no verdict at all: nothing is
// worth keeping over it until a person looks. The members are split into
// sub-groups of pairs that could be copies (a tight hash distance, one
// content, or one camera at one second with one size), so unrelated
// look-alikes are never decoded against each other. Within a sub-group,
// rounds compare a keeper with every member still open; what is settled as
// a copy leaves, the rest meet the next round's keeper, at most max_rounds
// times.
//
// A pair is judged by the cheapest test that decides it, in this order:
// content ids, capture times, extensions and recorded sizes, the stored
// pixel digests, the stored signature estimate; only then are the two files
// read and decoded. The keeper's picture is decoded once per round (the
// context's last-decode slot); a settled member's bytes and picture are
// dropped at once, the keeper's after its round, everything after its
// sub-group.
//
// Read and decode failures never fail the cluster: they become the detail
// of a burst or look-alike verdict. The outcome depends on the input alone,
// never on hash order, timing or the decode budget's waits.
// Thread safety: one call runs on one thread with a context no other thread
// uses; the input is only read and may be shared by every worker.
#pragma once
#include <cstdint>
#include <span>
#include <unordered_map>

#include "core/analysis/assets.hpp"
#include "core/analysis/compare_io.hpp"
#include "core/analysis/media.hpp"
#include "core/analysis/outcome.hpp"
#include "core/analysis/settings.hpp"
#include "core/image/signature.hpp"
#include "core/image/verdict.hpp"

namespace pm::analysis {

// Stored pixel digests and content signatures, keyed by file position.
using DigestMap = std::unordered_map<std::uint32_t, PixelDigest>;
using SignatureMap = std::unordered_map<std::uint32_t, ContentSignature>;

// What every cluster of a run is judged against. All borrowed: they must
// outlive the calls, and `files` and `settings` must be the ones the
// context was made with.
struct ClusterInput {
  const MediaList& files;
  const AssetGrouping& assets;
  std::span<const std::uint32_t> candidates;  // candidate position -> asset position
  std::span<const std::uint32_t> bursts;      // per candidate: equal numbers are one burst
  const DigestMap& digests;                   // empty when reread_proof is on
  const SignatureMap& signatures;             // empty unless stored_verdicts lists a class
  const AnalysisSettings& settings;
};

// The verdicts of `cluster` (candidate positions, each below
// in.candidates.size() and in.bursts.size()). Every member but the top one
// appears exactly once in the members unless the top member is damaged,
// which gives the empty outcome without reading anything. Never fails: a
// file that cannot be read or decoded becomes a verdict's detail. Counts its
// work in ctx.counts (which only grow); the caller still calls
// clear_cluster_caches after the cluster.
ClusterOutcome analyse_clusters(CompareContext& ctx, const ClusterInput& in, std::span<const std::uint32_t> cluster);

}  // namespace pm::analysis
