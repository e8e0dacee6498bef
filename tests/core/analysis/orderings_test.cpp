/*
 * Pins down the comparators the analysis sorts with, together with the stable sort that applies
 * them. The pairwise tests ask a comparator both ways round, since a sort needs a strict order:
 * the first before the second and not the reverse. The risk and asset orders are judged by the
 * list that comes out of stable_sort_by, so those tests depend on the sort as well. The asset
 * tests build a small file table first, because that order is made from the files, the assets and
 * the list being ranked.
 */
#include "core/analysis/orderings.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace pm::analysis {
namespace {

// Takes the keys by value because the sort rearranges them in place while the case table is const.
std::vector<std::int64_t> ids_in_risk_order(std::vector<RiskKey> keys) {
  stable_sort_by(keys, review_risk_order);
  std::vector<std::int64_t> ids;
  for (const auto& k : keys) ids.push_back(k.group_id);
  return ids;
}

TEST(ReviewRiskOrder, HigherRiskFirstUnderTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double negative_nan = -nan;
  // The last-place NaN case depends on the sign bit, which negation flips. Were it not set here,
  // that case would silently test the positive NaN that sorts first.
  ASSERT_TRUE(std::signbit(negative_nan));
  // nextafter(1.0, 2.0) is the very next double above 1.0, so an order that rounds or compares
  // with a tolerance would leave ids 1, 2 as they came instead of giving 2, 1.
  const struct {
    const char* name;
    std::vector<RiskKey> groups;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"NaN first, then by risk", {{2.5, 1}, {nan, 2}, {0.0, 3}, {-1.0, 4}}, {2, 1, 3, 4}},
      {"equal risk by group id", {{1.0, 7}, {1.0, 3}, {1.0, 5}}, {3, 5, 7}},
      {"+0 before -0", {{-0.0, 1}, {0.0, 2}}, {2, 1}},
      {"NaN before infinity", {{inf, 1}, {nan, 2}}, {2, 1}},
      {"negative NaN last", {{negative_nan, 1}, {-inf, 2}, {-1.0, 3}}, {3, 2, 1}},
      {"tiny differences count", {{1.0, 1}, {std::nextafter(1.0, 2.0), 2}}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_in_risk_order(c.groups), c.ids);
  }
}

// Neighbours must differ strictly, and by transitivity that orders the whole list. Plain double
// comparison could not pass: -0.0 equals 0.0, and a NaN is less than nothing.
TEST(ReviewRiskOrder, TotalOrderKeyIsMonotonic) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double ascending[] = {-nan, -inf, -1e300, -1.0, -std::numeric_limits<double>::denorm_min(), -0.0,
                              0.0,  std::numeric_limits<double>::denorm_min(), 1.0, 1e300, inf, nan};
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i]));
  }
}

TEST(TimelineEntryOrder, DateThenFractionThenPosition) {
  const dates::DateTime noon{2020, 5, 4, 12, 0, 0};
  const dates::DateTime noon_and_a_second{2020, 5, 4, 12, 0, 1};
  const dates::DateTime next_day{2020, 5, 5, 0, 0, 0};
  // Where an earlier field decides, the later ones point the other way: in the first case fraction
  // 999'999'999 and position 9 stand against 0 and 1, yet the earlier second wins.
  const struct {
    const char* name;
    TimelineEntry first, second;
  } cases[] = {
      {"earlier second", {noon, 999'999'999, 9}, {noon_and_a_second, 0, 1}},
      {"earlier day beats a later time of day", {noon, 0, 9}, {next_day, 0, 1}},
      {"same second, smaller fraction", {noon, 100, 9}, {noon, 200, 1}},
      {"same date-time, smaller position", {noon, 5, 1}, {noon, 5, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(timeline_entry_order(c.first, c.second));
    EXPECT_FALSE(timeline_entry_order(c.second, c.first));
  }
  // An entry must not come before itself, or the sort's requirement of a strict order is broken.
  EXPECT_FALSE(timeline_entry_order({noon, 5, 1}, {noon, 5, 1}));
}

TEST(TimelineOrder, EntryByEntryPrefixFirst) {
  const dates::DateTime t{2020, 5, 4, 12, 0, 0};
  const std::vector<TimelineEntry> a = {{t, 0, 1}, {t, 0, 4}};
  // The third position, 2, is smaller than the 4 before it: lists are compared as they stand,
  // without being sorted first.
  const std::vector<TimelineEntry> a_longer = {{t, 0, 1}, {t, 0, 4}, {t, 0, 2}};
  const std::vector<TimelineEntry> b = {{t, 0, 2}};
  EXPECT_TRUE(timeline_order(a, a_longer));
  EXPECT_FALSE(timeline_order(a_longer, a));
  EXPECT_TRUE(timeline_order(a_longer, b)) << "the first entry decides, not the length";
  EXPECT_FALSE(timeline_order(a, a));
}

TEST(ClusterListOrder, ElementByElementPrefixFirst) {
  using L = std::vector<std::uint32_t>;
  // 0x8000'0000 would be negative as a signed 32-bit number and would then come before 1.
  const struct {
    const char* name;
    L first, second;
  } cases[] = {
      {"prefix first", {3, 9}, {3, 9, 12}},
      {"first element decides over length", {2, 40}, {3}},
      {"empty before anything", {}, {0}},
      {"unsigned, not signed", {1}, {0x8000'0000u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(cluster_list_order(c.first, c.second));
    EXPECT_FALSE(cluster_list_order(c.second, c.first));
  }
  EXPECT_FALSE(cluster_list_order(L{3, 9}, L{3, 9}));
}

TEST(ContentIdGroupOrder, IdentifierThenPositions) {
  // In the first three cases the positions, 9 against 1, favour the second group, so only the
  // identifier can give the expected answer. The byte 0xC3 is negative where char is signed, and
  // would then sort before "z".
  const struct {
    const char* name;
    ContentIdGroup first, second;
  } cases[] = {
      {"prefix identifier first", {"ab", {9}}, {"abc", {1}}},
      {"identifier byte-wise", {"a-1", {9}}, {"a_1", {1}}},
      {"high bytes after ASCII", {"z", {9}}, {"\xC3\xA9", {1}}},
      {"same identifier, positions decide", {"ab", {3, 9}}, {"ab", {3, 9, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(content_id_group_order(c.first, c.second));
    EXPECT_FALSE(content_id_group_order(c.second, c.first));
  }
}

// Elements that compare equal on their key, told apart by a tag.
struct Tagged {
  int key;
  // Position at which the element was pushed, so rising tags within one key mean the input order
  // was kept.
  int tag;
};

TEST(StableSortBy, KeepsEqualElementsInOrderOnBothPaths) {
  // Sizes 19, 20 and 21 lie closely around one length and 200 far beyond it, so a sort that
  // changes its method with the size is tried on both sides. Sizes 0 and 1 leave no neighbours to
  // check.
  for (const std::size_t n : {0u, 1u, 2u, 19u, 20u, 21u, 200u}) {
    SCOPED_TRACE(n);
    std::vector<Tagged> items;
    // Keys run 0, 2, 4, 1, 3 and then repeat, so elements five apart share a key and the input is
    // out of order from size 4 on.
    for (std::size_t i = 0; i < n; ++i)
      items.push_back({static_cast<int>((i * 7) % 5), static_cast<int>(i)});
    stable_sort_by(items, [](const Tagged& a, const Tagged& b) { return a.key < b.key; });
    for (std::size_t i = 1; i < items.size(); ++i) {
      ASSERT_LE(items[i - 1].key, items[i].key) << i;
      if (items[i - 1].key == items[i].key) {
        ASSERT_LT(items[i - 1].tag, items[i].tag) << i;
      }
    }
  }
}

TEST(StableSortBy, ReversedInputComesOutSorted) {
  std::vector<std::uint32_t> small(20), large(21);
  // Filling from the back puts 0 in the last place, so small holds 19 down to 0 and large 20 down
  // to 0.
  std::iota(small.rbegin(), small.rend(), 0u);
  std::iota(large.rbegin(), large.rend(), 0u);
  stable_sort_by(small, std::less<>());
  stable_sort_by(large, std::less<>());
  EXPECT_TRUE(std::is_sorted(small.begin(), small.end()));
  EXPECT_TRUE(std::is_sorted(large.begin(), large.end()));
}

TEST(AssetKeeperOrder, RanksAssetsByTheirPrimaryFileAndOwnCount) {
  MediaList files;
  // Width and height are the same for each file, so they cannot decide the ranking. Ids start at
  // 1, while assets name files by position from 0: id 2 is position 1.
  auto add = [&](std::int64_t id, const char* display) {
    Media m;
    m.id = id;
    m.display = files.texts.add(display);
    m.rel = files.texts.add(display);
    m.entry = files.texts.add("");
    m.width = 100;
    m.height = 100;
    files.items.push_back(m);
  };
  add(1, "/s/a.jpg");    // single
  add(2, "/s/b.heic");   // live photo still
  add(3, "/s/b.mov");    // its video
  add(4, "/s/c.jpg");    // single: loses to a.jpg on the path alone
  std::vector<GroupedAsset> assets(3);
  assets[0] = {{0}, 0, "single", AssetKind::single};
  assets[1] = {{1, 2}, 1, "live", AssetKind::live_photo};
  assets[2] = {{3}, 3, "single", AssetKind::single};
  // Holds positions in assets, not file ids, and starts in an order that differs from the expected
  // one.
  std::vector<std::uint32_t> order = {2, 0, 1};
  stable_sort_by(order, AssetKeeperOrder(files, assets, order));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 0, 2})) << "the two-file asset first, then by path";
}

// A JPEG counts as a smaller re-save only against a larger JPEG in the same ranking. The 500-byte
// file falls behind the 1000-byte one and ends last despite its shortest path; the 9000-byte PNG
// has no such effect.
TEST(AssetKeeperOrder, SmallerResaveJudgedAmongTheRankedAssets) {
  MediaList files;
  auto add = [&](std::int64_t id, const char* display, const char* ext, std::int64_t size) {
    Media m;
    m.id = id;
    m.display = files.texts.add(display);
    m.rel = files.texts.add(display);
    m.entry = files.texts.add("");
    m.ext = files.texts.intern(ext);
    m.size = size;
    m.width = 100;
    m.height = 100;
    files.items.push_back(m);
  };
  add(1, "/s/a.jpg", "jpg", 500);         // mailed copy, shortest path
  add(2, "/s/camera/a.jpg", "jpg", 1000);  // the original
  add(3, "/s/export/a.png", "png", 9000);
  std::vector<GroupedAsset> assets(3);
  for (std::uint32_t i = 0; i < 3; ++i) assets[i] = {{i}, i, "single", AssetKind::single};

  std::vector<std::uint32_t> order = {0, 1, 2};
  stable_sort_by(order, AssetKeeperOrder(files, assets, order));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 0})) << "the smaller JPEG last, the rest by path";

  // Without the larger JPEG in the set, the smaller one is no re-save.
  std::vector<std::uint32_t> pair = {2, 0};
  // The comparator is built anew from pair, because its answer depends on the list it is given.
  // Reusing the one made from order would still take the larger JPEG into account.
  stable_sort_by(pair, AssetKeeperOrder(files, assets, pair));
  EXPECT_EQ(pair, (std::vector<std::uint32_t>{0, 2}));
}

}  // namespace
}  // namespace pm::analysis
