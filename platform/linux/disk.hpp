// What kind of storage holds a path, from sysfs: the mount holding the path
// gives the device numbers, /sys/dev/block/MAJ:MIN the device, and a
// partition maps to its whole disk. The medium comes from
// queue/rotational, the bus from the device's path in sysfs (usb, nvme,
// mmc, virtio, ata, loop). Nothing is read from the disk itself and every
// failure is simply no answer.
// Files are read below `root` ("" for the real system) so tests give fake
// /proc and /sys trees.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/scan/diskprofile.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::platform {

struct VolumeBusInfo {
  std::optional<std::string> bus;  // "USB", "NVMe", "SD", "MMC", "ATA", "Virtual", "File-backed virtual"
  bool no_seek_penalty = false;
  bool operator==(const VolumeBusInfo&) const = default;
};

// The sysfs folder (below root) of the whole disk holding the mount of
// `path`, or none.
std::optional<std::string> whole_disk_folder(MountTable& mounts, std::string_view path);

// Bus and seek penalty of the disk holding `path`; none when the disk or
// its queue/rotational cannot be read.
std::optional<VolumeBusInfo> probe_volume_bus(MountTable& mounts, std::string_view path);
std::optional<VolumeBusInfo> probe_volume_bus(std::string_view path);  // the real system

// The same answer in the scan's terms (ssd when no seek penalty).
std::optional<scan::OsDiskInfo> query_disk_info(MountTable& mounts, std::string_view path);
std::optional<scan::OsDiskInfo> query_disk_info(std::string_view path);  // the real system

// queue/logical_block_size of the disk holding `path`, or none.
std::optional<std::uint32_t> logical_block_size(MountTable& mounts, std::string_view path);

}  // namespace pm::platform
