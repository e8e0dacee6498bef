#include "core/organize/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

namespace pm::organize {
namespace {

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kEarthDiameterKm = 12742.0;

constexpr std::int64_t kBurstSeconds = 2;          // at most this apart: one run
constexpr std::int64_t kAlwaysSplitAbove = 28'800;  // eight hours
constexpr std::int64_t kNeverSplitBelow = 1'800;    // half an hour
constexpr std::size_t kWindowRadius = 10;
constexpr double kLn17 = 2.833213344056216;
constexpr double kJumpKm = 30.0;
constexpr double kAwayKm = 50.0;
constexpr std::int64_t kTripJoinSeconds = 129'599;  // under 36 hours
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr double kHomeCellDegrees = 0.1;

// b - a without overflow: times come from dates of any year, and a clamped
// gap decides the same way as the true one.
std::int64_t seconds_between(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(b, a, &d))
    return b > a ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return d;
}

std::int64_t calendar_day(std::int64_t t) {
  return t / kSecondsPerDay - (t % kSecondsPerDay < 0 ? 1 : 0);
}

std::int64_t home_cell(double degrees) {
  const double f = std::floor(degrees / kHomeCellDegrees);
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// A time cluster cut wherever consecutive positions jump more than 30 km;
// items without a position follow the sub-cluster they fall in.
void split_on_distance(std::span<const ClusterItem> items, const Cluster& time_cluster, std::vector<Cluster>& out) {
  std::optional<LatLon> last_seen;
  out.emplace_back();
  for (std::size_t i : time_cluster) {
    const auto& pos = items[i].position;
    if (pos) {
      if (last_seen && distance_km(*last_seen, *pos) > kJumpKm) out.emplace_back();
      last_seen = pos;
    }
    out.back().push_back(i);
  }
}

// Running sums of one cluster's positions, added in index order, so the mean
// equals cluster_centroid over the same indices without summing them again.
struct PositionSum {
  double lat = 0.0;
  double lon = 0.0;
  std::size_t count = 0;

  void add(std::span<const ClusterItem> items, std::span<const std::size_t> indices) {
    for (std::size_t i : indices) {
      if (i >= items.size() || !items[i].position) continue;
      lat += items[i].position->lat;
      lon += items[i].position->lon;
      ++count;
    }
  }
  std::optional<LatLon> mean() const {
    if (count == 0) return std::nullopt;
    return LatLon{lat / static_cast<double>(count), lon / static_cast<double>(count)};
  }
};

}  // namespace

double distance_km(LatLon a, LatLon b) {
  const double lat1 = a.lat * kRadiansPerDegree;
  const double lat2 = b.lat * kRadiansPerDegree;
  const double lon1 = a.lon * kRadiansPerDegree;
  const double lon2 = b.lon * kRadiansPerDegree;
  const double s_lat = std::sin((lat2 - lat1) / 2);
  const double s_lon = std::sin((lon2 - lon1) / 2);
  const double h = s_lat * s_lat + std::cos(lat1) * std::cos(lat2) * s_lon * s_lon;
  return kEarthDiameterKm * std::asin(std::min(1.0, std::sqrt(h)));
}

std::vector<Cluster> cluster_events(std::span<const ClusterItem> items) {
  if (items.empty()) return {};

  // Runs: bursts of shots at most 2 s apart, never cut inside.
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, last]
  runs.emplace_back(0, 0);
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (seconds_between(items[i - 1].time, items[i].time) <= kBurstSeconds)
      runs.back().second = i;
    else
      runs.emplace_back(i, i);
  }

  const std::size_t n = runs.size() - 1;
  std::vector<std::int64_t> gaps(n);
  std::vector<double> weights(n);
  for (std::size_t l = 0; l < n; ++l) {
    gaps[l] = std::max<std::int64_t>(1, seconds_between(items[runs[l].second].time, items[runs[l + 1].first].time));
    weights[l] = std::log(static_cast<double>(gaps[l]));
  }

  // A pause splits when it is long outright, or at least 17 times the
  // geometric mean of the pauses around it: a lunch break splits a busy day,
  // while an evening of sparse shots stays together.
  std::vector<Cluster> time_clusters(1);
  for (std::size_t i = runs[0].first; i <= runs[0].second; ++i) time_clusters.back().push_back(i);
  for (std::size_t l = 0; l < n; ++l) {
    bool split = false;
    if (gaps[l] > kAlwaysSplitAbove) {
      split = true;
    } else if (gaps[l] >= kNeverSplitBelow) {
      const std::size_t from = l >= kWindowRadius ? l - kWindowRadius : 0;
      const std::size_t to = std::min(n - 1, l + kWindowRadius);
      double sum = 0.0;
      for (std::size_t k = from; k <= to; ++k) sum += weights[k];
      const double mean = sum / static_cast<double>(to - from + 1);
      split = weights[l] >= mean + kLn17;
    }
    if (split) time_clusters.emplace_back();
    for (std::size_t i = runs[l + 1].first; i <= runs[l + 1].second; ++i) time_clusters.back().push_back(i);
  }

  std::vector<Cluster> out;
  for (const Cluster& c : time_clusters) split_on_distance(items, c, out);
  return out;
}

std::optional<LatLon> home_location(std::span<const ClusterItem> items) {
  struct CellHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const {
      return std::hash<std::int64_t>{}(c.first) * 1'000'003u ^ std::hash<std::int64_t>{}(c.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::size_t, CellHash> counts;
  for (const ClusterItem& item : items)
    if (item.position) ++counts[{home_cell(item.position->lat), home_cell(item.position->lon)}];
  if (counts.empty()) return std::nullopt;

  // The tie-break makes the choice independent of the map's order.
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it)
    if (it->second > best->second || (it->second == best->second && it->first < best->first)) best = it;
  return LatLon{(static_cast<double>(best->first.first) + 0.5) * kHomeCellDegrees,
                (static_cast<double>(best->first.second) + 0.5) * kHomeCellDegrees};
}

std::vector<Cluster> merge_trips(std::span<const ClusterItem> items, std::vector<Cluster> clusters,
                                 std::optional<LatLon> home) {
  if (!home) return clusters;
  auto away = [&](const std::optional<LatLon>& centre) { return centre && distance_km(*centre, *home) > kAwayKm; };

  std::vector<Cluster> out;
  PositionSum last_sum;  // of out.back(), with everything merged into it
  for (Cluster& c : clusters) {
    PositionSum sum;
    sum.add(items, c);
    bool join = false;
    // A centroid needs a positioned item, so neither cluster is empty here.
    if (!out.empty() && away(last_sum.mean()) && away(sum.mean()) && out.back().back() < items.size() &&
        c.front() < items.size()) {
      const std::int64_t end = items[out.back().back()].time;
      const std::int64_t start = items[c.front()].time;
      join = seconds_between(end, start) <= kTripJoinSeconds && calendar_day(start) != calendar_day(end);
    }
    if (join) {
      out.back().insert(out.back().end(), c.begin(), c.end());
      last_sum.add(items, c);
    } else {
      out.push_back(std::move(c));
      last_sum = sum;
    }
  }
  return out;
}

std::optional<LatLon> cluster_centroid(std::span<const ClusterItem> items, std::span<const std::size_t> indices) {
  PositionSum sum;
  sum.add(items, indices);
  return sum.mean();
}

}  // namespace pm::organize
