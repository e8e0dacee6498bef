/*
 * Supplies comparators that check their strongest key first and fall through to the next only on a
 * tie. AssetKeeperOrder is the one with state: its constructor settles which assets are smaller
 * re-saves, and later comparisons only look that up.
 */
#include "core/analysis/orderings.hpp"

#include <bit>
#include <limits>

namespace pm::analysis {

// Keeps references to both lists, so they must outlive the comparator; the ranked positions are
// only read here.
AssetKeeperOrder::AssetKeeperOrder(const MediaList& files, const std::vector<GroupedAsset>& assets,
                                   std::span<const std::uint32_t> ranked)
    : files_(files), assets_(assets) {
  std::vector<KeeperCandidate> candidates;
  candidates.reserve(ranked.size());
  // Candidates are built in the order of the ranked positions, so flag i below belongs to
  // ranked[i].
  for (const std::uint32_t a : ranked) candidates.push_back({&files[assets[a].primary], assets[a].members.size()});
  const std::vector<bool> smaller = smaller_resaves(candidates);
  for (std::size_t i = 0; i < ranked.size(); ++i)
    if (smaller[i]) resaved_.push_back(ranked[i]);
  // The lookup in candidate() is a binary search and needs this order.
  std::sort(resaved_.begin(), resaved_.end());
}

std::int64_t total_order_key(double x) {
  // Sign-magnitude to two's complement: flipping the magnitude bits of a
  // negative pattern makes larger magnitudes smaller, and -0 (all magnitude
  // bits clear) lands just below +0.
  const auto bits = std::bit_cast<std::int64_t>(x);
  // -0 becomes -1 and +0 stays 0, so they differ by one step.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

bool review_risk_order(const RiskKey& a, const RiskKey& b) {
  const std::int64_t ka = total_order_key(a.risk);
  const std::int64_t kb = total_order_key(b.risk);
  // Comparing integer keys keeps the ordering strict even for NaN, where comparing the doubles
  // would break the sort.
  if (ka != kb) return ka > kb;
  return a.group_id < b.group_id;
}

bool timeline_entry_order(const TimelineEntry& a, const TimelineEntry& b) {
  if (a.at != b.at) return a.at < b.at;
  if (a.nanos != b.nanos) return a.nanos < b.nanos;
  return a.position < b.position;
}

bool timeline_order(std::span<const TimelineEntry> a, std::span<const TimelineEntry> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), timeline_entry_order);
}

bool cluster_list_order(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool content_id_group_order(const ContentIdGroup& a, const ContentIdGroup& b) {
  if (const int c = a.id.compare(b.id); c != 0) return c < 0;
  return cluster_list_order(a.positions, b.positions);
}

}  // namespace pm::analysis
