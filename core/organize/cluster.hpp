// Cutting the time line of dated assets into events: bursts, pauses long
// against the pauses around them, jumps of more than 30 km, and journeys
// away from home joined into one trip. Pure computations over the items the
// planner hands in.
// Thread safety: pure functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pm::organize {

struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const LatLon&) const = default;
};

// One dated asset, in ascending time: `time` is its naive local date-time
// counted as seconds from 1970-01-01 00:00:00 on the same wall clock.
struct ClusterItem {
  std::optional<LatLon> position;
  std::int64_t time = 0;
};

// Item indices in ascending order; the clusters of one call hold every item
// exactly once, in item order.
using Cluster = std::vector<std::size_t>;

// Great-circle distance in km (haversine, Earth diameter 12,742 km).
double distance_km(LatLon a, LatLon b);

std::vector<Cluster> cluster_events(std::span<const ClusterItem> items);

// The centre of the 0.1-degree cell holding most positioned items (ties: the
// smaller latitude cell, then the smaller longitude cell); none without any.
std::optional<LatLon> home_location(std::span<const ClusterItem> items);

// Consecutive clusters both more than 50 km from home, less than 36 hours
// apart and on different calendar days, joined. Unchanged without a home.
std::vector<Cluster> merge_trips(std::span<const ClusterItem> items, std::vector<Cluster> clusters,
                                 std::optional<LatLon> home);

// Plain mean of the positions of the indexed items that have one.
std::optional<LatLon> cluster_centroid(std::span<const ClusterItem> items, std::span<const std::size_t> indices);

}  // namespace pm::organize
