#include "core/organize/cluster.hpp"

namespace pm::organize {

double distance_km(LatLon, LatLon) { return 0.0; }

std::vector<Cluster> cluster_events(std::span<const ClusterItem>) { return {}; }

std::optional<LatLon> home_location(std::span<const ClusterItem>) { return std::nullopt; }

std::vector<Cluster> merge_trips(std::span<const ClusterItem>, std::vector<Cluster> clusters,
                                 std::optional<LatLon>) {
  return clusters;
}

std::optional<LatLon> cluster_centroid(std::span<const ClusterItem>, std::span<const std::size_t>) {
  return std::nullopt;
}

}  // namespace pm::organize
