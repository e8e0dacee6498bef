// One disk group's reading thread: its sources one after another, every
// entry through the per-entry step, from the pre-count's listing when there
// is one (the disk is not listed twice) or from a fresh walk; then the
// group's disk is probed and a profile recorded for each of its sources.
// Thread safety: one thread per group; shared state as in entry.hpp.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/scan/diskprofile.hpp"
#include "core/scan/entry.hpp"
#include "core/scan/precount.hpp"

namespace pm::scan {

// The pre-count's listing of each source, by source id.
using RootListings = std::unordered_map<std::int64_t, RootListing>;

struct GroupJob {
  const DiskGroup* group = nullptr;
  const RootListings* listings = nullptr;  // null: walk each source
  // How the group's files are read (its disk turns);
  // lives until the pool has finished every item.
  const read::ReadContext* reads = nullptr;
  // The system's answer about the group's disk, asked once before reading.
  std::optional<OsDiskInfo> os_disk;
  const std::map<std::int64_t, StoredDiskProfile>* stored_profiles = nullptr;
  std::map<std::int64_t, DiskProfile>* measured_profiles = nullptr;  // behind measured_mutex
  std::mutex* measured_mutex = nullptr;
};

// The record of a source whose root cannot be read.
ScannedFile other_entry(std::int64_t source_id, std::string_view error);

// The thread body. Holds one sender of each channel and drops both at its end.
void scan_source_entries(ScanContext& ctx, const GroupJob& job);

}  // namespace pm::scan
