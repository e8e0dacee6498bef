/*
 * Sorts a scan's sources into one group per volume and decides how many workers list each disk.
 */
#include "core/scan/options.hpp"

#include <map>

namespace pm::scan {

std::vector<DiskGroup> build_disk_groups(const std::vector<Source>& sources, const VolumeKeyFn& volume_key) {
  std::map<std::uint64_t, DiskGroup> groups;
  for (const Source& s : sources) {
    const std::string& path = s.path.native();
    const std::uint64_t key = volume_key ? volume_key(path) : volume_key_by_text(path);
    DiskGroup& g = groups[key];
    g.key = key;
    g.sources.push_back(s);
  }
  std::vector<DiskGroup> out;
  out.reserve(groups.size());
  // The map iterates by key, which gives the groups their ascending order.
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

unsigned listing_workers(const std::optional<OsDiskInfo>& disk) {
  return disk && disk->medium == DiskMedium::ssd ? kSsdListingWorkers : 0;
}

sources::ListingPlan listing_plan(const std::optional<OsDiskInfo>& disk, const sources::WarmTest& warm) {
  const unsigned now = listing_workers(disk);
  // The second count applies once the listing proves warm: a solid-state disk gets 8 and 0, any
  // other or unknown one 0 and 8.
  return {now, now >= 2 ? 0 : kSsdListingWorkers, warm};
}

}  // namespace pm::scan
