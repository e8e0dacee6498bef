// The total orders of the comparison and the review. What the comparison
// gathers in hash maps and sets comes out in an arbitrary order; it is
// sorted with one of these before it is used, stored or shown, so keepers,
// results and the order of the groups a person sees never depend on hash
// order. Each order is total on what it sorts (its last key is unique), so
// every correct sort gives the same result.
// Thread safety: pure functions.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/assets.hpp"
#include "core/analysis/keeper.hpp"
#include "core/analysis/media.hpp"
#include "core/dates/date_time.hpp"

namespace pm::analysis {

// Assets by the keeper order of their primary files, each with its own
// file count; the first is the keeper. Compares asset positions, and only
// those of `ranked`, the set sorted together: whether a file is a smaller
// re-save depends on the others in it.
class AssetKeeperOrder {
 public:
  AssetKeeperOrder(const MediaList& files, const std::vector<GroupedAsset>& assets,
                   std::span<const std::uint32_t> ranked);
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    return keeper_order(candidate(a), candidate(b));
  }

 private:
  KeeperCandidate candidate(std::uint32_t a) const {
    const GroupedAsset& x = assets_[a];
    return {&files_[x.primary], x.members.size(), std::binary_search(resaved_.begin(), resaved_.end(), a)};
  }

  const MediaList& files_;
  const std::vector<GroupedAsset>& assets_;
  std::vector<std::uint32_t> resaved_;  // sorted asset positions
};

// A review group's place in the list: riskier groups first.
struct RiskKey {
  double risk = 0;
  std::int64_t group_id = 0;
};

// The IEEE 754 totalOrder position of `x` as a signed integer:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double x);

// Higher risk first under totalOrder (a positive NaN before +inf, +0
// before -0, a negative NaN last); equal bit patterns by smaller group id.
bool review_risk_order(const RiskKey& a, const RiskKey& b);

// A capture time read from a file's EXIF date, with the file's position.
struct TimelineEntry {
  dates::DateTime at;
  std::uint32_t nanos = 0;  // fraction of the second
  std::uint32_t position = 0;
};

// Earlier first (date and second, then the fraction), then smaller position.
bool timeline_entry_order(const TimelineEntry& a, const TimelineEntry& b);

// One camera's entries, as collected: entry by entry, a prefix first.
bool timeline_order(std::span<const TimelineEntry> a, std::span<const TimelineEntry> b);

// File positions element by element, a prefix first: [3,9] < [3,9,12],
// [2,40] < [3].
bool cluster_list_order(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// A Live Photo content identifier (lower-cased in ASCII by whoever builds
// the pair) with the positions of the files that carry it.
struct ContentIdGroup {
  std::string id;
  std::vector<std::uint32_t> positions;
};

// Identifier byte-wise, a prefix first; then the positions as cluster lists.
bool content_id_group_order(const ContentIdGroup& a, const ContentIdGroup& b);

// Sorts `items` stably by `less`: insertion sort for up to 20 elements,
// where it beats the general sort and allocates nothing, std::stable_sort
// above. With the total orders above, stability only matters to callers
// that sort by a partial key.
inline constexpr std::size_t kInsertionSortMax = 20;

template <class T, class Less>
void stable_sort_by(std::span<T> items, Less less) {
  if (items.size() > kInsertionSortMax) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    // Shift only past strictly greater elements: equal ones keep their order.
    std::size_t j = i;
    if (!less(items[j], items[j - 1])) continue;
    T moving = std::move(items[i]);
    do {
      items[j] = std::move(items[j - 1]);
      --j;
    } while (j > 0 && less(moving, items[j - 1]));
    items[j] = std::move(moving);
  }
}

template <class T, class Less>
void stable_sort_by(std::vector<T>& items, Less less) {
  stable_sort_by(std::span<T>(items), less);
}

}  // namespace pm::analysis
