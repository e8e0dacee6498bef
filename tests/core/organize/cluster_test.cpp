#include "core/organize/cluster.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

namespace pm::organize {
namespace {

constexpr LatLon kParis{48.85, 2.35};
constexpr LatLon kMarseille{43.30, 5.37};  // about 660 km from Paris

ClusterItem at(std::int64_t time) { return {std::nullopt, time}; }
ClusterItem at(std::int64_t time, LatLon pos) { return {pos, time}; }

// The farthest point due north of `from` still at most `km` away: one step
// of the double further north is more than `km` away. From the equator the
// distance lands on `km` exactly, which the tests check before relying on it.
LatLon north_within(LatLon from, double km) {
  LatLon p{from.lat + km / 6371.0 / 0.017453292519943295, from.lon};
  while (distance_km(from, p) > km) p.lat = std::nextafter(p.lat, -90.0);
  while (distance_km(from, {std::nextafter(p.lat, 90.0), p.lon}) <= km) p.lat = std::nextafter(p.lat, 90.0);
  return p;
}

constexpr LatLon kEquator{0.0, 10.0};

LatLon just_beyond(LatLon boundary) { return {std::nextafter(boundary.lat, 90.0), boundary.lon}; }

// Times 0, step, 2 × step, … for `count` items.
std::vector<ClusterItem> series(std::size_t count, std::int64_t step, std::int64_t from = 0) {
  std::vector<ClusterItem> items;
  for (std::size_t i = 0; i < count; ++i) items.push_back(at(from + static_cast<std::int64_t>(i) * step));
  return items;
}

std::vector<ClusterItem> operator+(std::vector<ClusterItem> a, const std::vector<ClusterItem>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Cluster span_of(std::size_t first, std::size_t last) {
  Cluster c;
  for (std::size_t i = first; i <= last; ++i) c.push_back(i);
  return c;
}

TEST(DistanceKm, HaversineOnTheFixedDiameter) {
  const struct {
    const char* name;
    LatLon a, b;
    double km;
  } cases[] = {
      {"same point", kParis, kParis, 0.0},
      {"equator to pole", {0, 0}, {90, 0}, 12742.0 * std::numbers::pi / 4},
      // Rounding can take the root just past 1; the clamp keeps asin defined.
      {"antipodes", {0, 0}, {0, 180}, 12742.0 * std::numbers::pi / 2},
      {"antipodes off the equator", {30, 10}, {-30, -170}, 12742.0 * std::numbers::pi / 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double d = distance_km(c.a, c.b);
    ASSERT_FALSE(std::isnan(d));
    EXPECT_NEAR(d, c.km, 1e-9);
  }
}

TEST(ClusterEvents, PausesSplitByLengthAndAgainstTheirNeighbours) {
  const struct {
    const char* name;
    std::vector<ClusterItem> items;
    std::vector<Cluster> clusters;
  } cases[] = {
      {"no items", {}, {}},
      {"one item", {at(5)}, {{0}}},
      // Shots 3 s apart are runs of their own: their short gaps make the
      // half-hour pause 17 times their mean, so it splits.
      {"3 s apart: separate runs", series(10, 3) + series(1, 0, 27 + 1800), {span_of(0, 9), {10}}},
      // 2 s apart they are one burst, leaving the pause as the only gap,
      // which is its own window and so never 17 times itself.
      {"2 s apart: one burst", series(10, 2) + series(1, 0, 18 + 1800), {span_of(0, 10)}},
      // Were the hour cut into shorter runs, their 2 s gaps would make the
      // half-hour pause after it split.
      {"an hour of shots 2 s apart stays one burst", series(1801, 2) + series(1, 0, 3600 + 1800),
       {span_of(0, 1801)}},
      {"two runs 28,800 s apart stay together", {at(0), at(28'800)}, {{0, 1}}},
      {"two runs 28,801 s apart split", {at(0), at(28'801)}, {{0}, {1}}},
      {"two runs between the limits stay together", {at(0), at(10'000)}, {{0, 1}}},
      {"28,800 s among long pauses is judged relatively",
       {at(0), at(20'000), at(40'000), at(60'000), at(88'800)}, {span_of(0, 4)}},
      {"28,801 s among long pauses always splits",
       {at(0), at(20'000), at(40'000), at(60'000), at(88'801)}, {span_of(0, 3), {4}}},
      {"1,799 s never splits, however short the pauses around it", series(10, 3) + series(1, 0, 27 + 1799),
       {span_of(0, 10)}},
      {"1,800 s among 60 s pauses splits", series(11, 60) + series(1, 0, 600 + 1800), {span_of(0, 10), {11}}},
      {"1,800 s among 200 s pauses is not long enough", series(11, 200) + series(1, 0, 2000 + 1800),
       {span_of(0, 11)}},
      // The eight-hour pause splits on its own; eleven gaps away it is out
      // of the half-hour pause's window, whose mean it would raise past the
      // 17-fold mark.
      {"a pause eleven gaps before is outside the window",
       series(1, 0) + series(11, 60, 28'801) + series(1, 0, 28'801 + 600 + 1800), {{0}, span_of(1, 11), {12}}},
      {"a pause eleven gaps after is outside the window",
       series(1, 0) + series(11, 60, 1800) + series(1, 0, 1800 + 600 + 28'801), {{0}, span_of(1, 11), {12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster_events(c.items), c.clusters);
  }
}

TEST(ClusterEvents, JumpsOfMoreThan30KmSplitWithinATimeCluster) {
  const LatLon edge = north_within(kEquator, 30.0);
  ASSERT_EQ(distance_km(kEquator, edge), 30.0);
  const LatLon twenty = north_within(kEquator, 20.0);
  const LatLon forty = north_within(kEquator, 40.0);
  const struct {
    const char* name;
    std::vector<ClusterItem> items;
    std::vector<Cluster> clusters;
  } cases[] = {
      {"exactly 30 km stays", {at(0, kEquator), at(60, edge)}, {{0, 1}}},
      {"just over 30 km splits", {at(0, kEquator), at(60, just_beyond(edge))}, {{0}, {1}}},
      {"an item without a position neither splits nor hides the last one seen",
       {at(0, kEquator), at(30), at(60, forty), at(90)}, {{0, 1}, {2, 3}}},
      {"each position is compared with the last one seen", {at(0, kEquator), at(30, twenty), at(60, forty)},
       {{0, 1, 2}}},
      // A new time cluster starts with no position seen: far away from the
      // cluster before is no jump, and no empty cluster appears.
      {"the first position after a long pause is not compared", {at(0, kParis), at(40'000, kMarseille)},
       {{0}, {1}}},
      {"nor after an unpositioned start", {at(0, kParis), at(40'000), at(40'060, kMarseille)}, {{0}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster_events(c.items), c.clusters);
  }
}

TEST(HomeLocation, CentreOfTheBusiestTenthDegreeCell) {
  const struct {
    const char* name;
    std::vector<ClusterItem> items;
    std::optional<LatLon> home;
  } cases[] = {
      {"no items", {}, std::nullopt},
      {"no positions", {at(0), at(1)}, std::nullopt},
      {"the busiest cell wins", {at(0, {1.01, 2.01}), at(1, {5.01, 5.01}), at(2, {5.02, 5.03})},
       LatLon{(50 + 0.5) * 0.1, (50 + 0.5) * 0.1}},
      {"a tie goes to the smaller latitude cell", {at(0, {5.01, 1.01}), at(1, {1.01, 5.01})},
       LatLon{(10 + 0.5) * 0.1, (50 + 0.5) * 0.1}},
      {"whatever the order", {at(0, {1.01, 5.01}), at(1, {5.01, 1.01})}, LatLon{(10 + 0.5) * 0.1, (50 + 0.5) * 0.1}},
      {"then the smaller longitude cell", {at(0, {1.01, 5.01}), at(1, {1.01, -5.01})},
       LatLon{(10 + 0.5) * 0.1, (-51 + 0.5) * 0.1}},
      {"negative degrees floor down", {at(0, {-0.05, -0.05})}, LatLon{(-1 + 0.5) * 0.1, (-1 + 0.5) * 0.1}},
      // 0.3 / 0.1 is just below 3, while 0.3 × 10 is 3.
      {"degrees are divided by 0.1", {at(0, {0.3, 0.3})}, LatLon{(2 + 0.5) * 0.1, (2 + 0.5) * 0.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(home_location(c.items), c.home);
  }
}

TEST(MergeTrips, JoinsDaysAwayFromHome) {
  const LatLon fifty = north_within(kEquator, 50.0);
  ASSERT_EQ(distance_km(kEquator, fifty), 50.0);
  const LatLon north{kParis.lat + 0.9, kParis.lon};
  const LatLon south{kParis.lat - 0.9, kParis.lon};
  const LatLon east{kParis.lat, kParis.lon + 1.5};
  constexpr std::int64_t kDay = 86'400;
  // Clusters end at noon of day 10; the next one starts later.
  const std::int64_t noon = 10 * kDay + 43'200;
  const struct {
    const char* name;
    std::vector<ClusterItem> items;
    std::vector<Cluster> in;
    std::optional<LatLon> home;
    std::vector<Cluster> out;
  } cases[] = {
      {"next day within 36 hours: joined", {at(noon, kMarseille), at(noon + 129'599, kMarseille)}, {{0}, {1}},
       kParis, {{0, 1}}},
      {"36 hours apart: kept", {at(noon, kMarseille), at(noon + 129'600, kMarseille)}, {{0}, {1}}, kParis,
       {{0}, {1}}},
      {"same calendar day: kept", {at(noon, kMarseille), at(noon + 40'000, kMarseille)}, {{0}, {1}}, kParis,
       {{0}, {1}}},
      {"days before 1970 floor", {at(-1, kMarseille), at(0, kMarseille)}, {{0}, {1}}, kParis, {{0, 1}}},
      {"no home: unchanged", {at(noon, kMarseille), at(noon + 3600 * 20, kMarseille)}, {{0}, {1}}, std::nullopt,
       {{0}, {1}}},
      {"the later cluster near home: kept", {at(noon, kMarseille), at(noon + 3600 * 20, kParis)}, {{0}, {1}},
       kParis, {{0}, {1}}},
      {"50 km from home is not away", {at(noon, kMarseille), at(noon + 3600 * 20, fifty)}, {{0}, {1}}, kEquator,
       {{0}, {1}}},
      {"just over 50 km is away", {at(noon, kMarseille), at(noon + 3600 * 20, just_beyond(fifty))}, {{0}, {1}},
       kEquator, {{0, 1}}},
      {"a cluster without a position is not merged", {at(noon, kMarseille), at(noon + 3600 * 20)}, {{0}, {1}},
       kParis, {{0}, {1}}},
      {"nor merged into", {at(noon), at(noon + 3600 * 20, kMarseille)}, {{0}, {1}}, kParis, {{0}, {1}}},
      {"a journey of three days is one trip",
       {at(noon, kMarseille), at(noon + kDay, kMarseille), at(noon + kDay + 600), at(noon + 2 * kDay, kMarseille)},
       {{0}, {1, 2}, {3}}, kParis, {{0, 1, 2, 3}}},
      // A day 100 km north and one 100 km south are both away, but together
      // they centre on home, so a third day away does not join them.
      {"the trip's centroid so far decides",
       {at(noon, north), at(noon + kDay, south), at(noon + 2 * kDay, east)}, {{0}, {1}, {2}}, kParis,
       {{0, 1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_trips(c.items, c.in, c.home), c.out);
  }
}

TEST(ClusterCentroid, PlainMeanOfThePositionedItems) {
  const std::vector<ClusterItem> items = {at(0, {10, 179.9}), at(1, {20, -179.9}), at(2), at(3, {30, 30})};
  const struct {
    const char* name;
    Cluster indices;
    std::optional<LatLon> centre;
  } cases[] = {
      {"none indexed", {}, std::nullopt},
      {"only unpositioned items", {2}, std::nullopt},
      {"unpositioned items do not count", {0, 2, 3}, LatLon{20, (179.9 + 30) / 2}},
      {"no averaging on the sphere across 180 degrees", {0, 1}, LatLon{15, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster_centroid(items, c.indices), c.centre);
  }
}

}  // namespace
}  // namespace pm::organize
