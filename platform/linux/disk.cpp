/*
 * Answers what kind of disk lies under a path by following sysfs links and reading small text
 * files. The mount table turns the path into a mount, the mount into a device folder, and that
 * into the whole disk's folder, on which the bus, medium and block size queries all build. A step
 * that finds nothing ends the query with an empty optional. The overloads without a mount table
 * use the system's own.
 */
#include "platform/linux/disk.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pm::platform {
namespace {

namespace fs = std::filesystem;

// Trailing blanks are cut so that callers can compare the text exactly. An empty file gives an
// empty string; only a file that cannot be opened gives none.
std::optional<std::string> read_line(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// With the error_code overload a failed lookup counts as absent instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The device's folder below /sys/devices (links resolved), or none.
std::optional<fs::path> device_folder(const MountTable& mounts, const MountEntry& m) {
  const std::string& root = mounts.root();
  std::error_code ec;
  fs::path dev = fs::canonical(fs::path(root + fmt::format("/sys/dev/block/{}:{}", m.major, m.minor)), ec);
  if (ec && m.source.starts_with("/dev/")) {
    // File systems with anonymous device numbers (btrfs) still name their
    // block device as the mount's source.
    ec.clear();
    // Only the last part of the source is looked up: /dev/nvme0n1p2 becomes nvme0n1p2.
    dev = fs::canonical(fs::path(root + "/sys/class/block/" + fs::path(m.source).filename().string()), ec);
  }
  if (ec) return std::nullopt;
  return dev;
}

// The first match wins, so the order matters: a card reader attached by USB reports "USB" even if
// a later part would match too.
std::optional<std::string> bus_from(const fs::path& disk, const std::string& device_path) {
  const auto has = [&](std::string_view part) { return device_path.find(part) != std::string::npos; };
  if (has("/usb")) return "USB";
  if (has("/nvme")) return "NVMe";
  if (has("/mmc")) {
    // An unreadable type file falls to "MMC".
    const auto type = read_line(disk / "device" / "type");
    return type && *type == "SD" ? "SD" : "MMC";
  }
  if (has("/virtio")) return "Virtual";
  if (has("/ata")) return "ATA";
  if (has("/block/loop")) return "File-backed virtual";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> whole_disk_folder(MountTable& mounts, std::string_view path) {
  const auto m = mounts.mount_of(path);
  if (!m) return std::nullopt;
  auto dev = device_folder(mounts, *m);
  if (!dev) return std::nullopt;
  // The kernel puts a `partition` file in a partition's folder, which lies inside its disk's:
  // .../sda/sda1 becomes .../sda. The `queue` folder read by the callers belongs to the whole
  // disk.
  if (path_exists(*dev / "partition")) dev = dev->parent_path();
  return dev->string();
}

std::optional<VolumeBusInfo> probe_volume_bus(MountTable& mounts, std::string_view path) {
  const auto disk = whole_disk_folder(mounts, path);
  if (!disk) return std::nullopt;
  const auto rotational = read_line(fs::path(*disk) / "queue" / "rotational");
  // Any other text gives no answer, so an unknown medium is not taken for a hard disk.
  if (!rotational || (*rotational != "0" && *rotational != "1")) return std::nullopt;
  // Only the part below the root names the bus: a test's temporary folder
  // may itself hold "usb" or "ata" in its name.
  std::string device_path = *disk;
  if (!mounts.root().empty()) {
    std::error_code ec;
    // The disk's folder has its links resolved already, so the root must be resolved too or the
    // prefixes might not match.
    const auto root = fs::canonical(mounts.root(), ec).string();
    if (!ec && device_path.starts_with(root)) device_path.erase(0, root.size());
  }
  VolumeBusInfo info;
  info.no_seek_penalty = *rotational == "0";
  info.bus = bus_from(*disk, device_path);
  return info;
}

std::optional<VolumeBusInfo> probe_volume_bus(std::string_view path) { return probe_volume_bus(system_mounts(), path); }

std::optional<scan::OsDiskInfo> query_disk_info(MountTable& mounts, std::string_view path) {
  const auto info = probe_volume_bus(mounts, path);
  if (!info) return std::nullopt;
  return scan::OsDiskInfo{info->no_seek_penalty ? scan::DiskMedium::ssd : scan::DiskMedium::hdd, info->bus};
}

std::optional<scan::OsDiskInfo> query_disk_info(std::string_view path) { return query_disk_info(system_mounts(), path); }

std::optional<std::uint32_t> logical_block_size(MountTable& mounts, std::string_view path) {
  const auto disk = whole_disk_folder(mounts, path);
  if (!disk) return std::nullopt;
  const auto text = read_line(fs::path(*disk) / "queue" / "logical_block_size");
  if (!text) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : *text) {
    // The bound is tested before multiplying: at most 100,000,000 * 10 + 9 is reached, which fits
    // in 32 bits. "512" builds up as 5, 51, 512; empty text leaves 0, which is returned as none.
    if (c < '0' || c > '9' || v > 100'000'000) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v == 0 ? std::nullopt : std::optional<std::uint32_t>(v);
}

}  // namespace pm::platform
