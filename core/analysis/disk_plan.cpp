#include "core/analysis/disk_plan.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/scan/diskprofile.hpp"

namespace pm::analysis {
namespace {

constexpr std::size_t kBlake3HexLen = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A light key ("u…") names a head and a tail only: two files sharing one are
// not proven equal, so only a full digest may stand in for another file.
bool is_full_blake3(std::string_view id) {
  return id.size() == kBlake3HexLen && std::all_of(id.begin(), id.end(), is_hex);
}

}  // namespace

Result<ComparisonDiskPlan> plan_comparison_disks(db::JobDatabase& db, std::int64_t job_id, const MediaList& files,
                                                 const VolumeKeyFn& volume_key) {
  auto kinds = scan::source_disk_kinds(db, job_id);
  if (!kinds) return fail(kinds.error());

  ComparisonDiskPlan plan;
  plan.file_group.reserve(files.size());
  // Few groups: their keys are searched in order. Roots are many fewer than
  // files, and asking for a volume key may read the mount table, so each
  // root is resolved once.
  std::vector<std::uint64_t> group_keys;
  std::unordered_map<std::string_view, std::uint32_t> root_group;
  for (const Media& m : files.items) {
    auto found = root_group.find(m.root);
    if (found == root_group.end()) {
      const std::uint64_t key = volume_key ? volume_key(m.root) : volume_key_by_text(m.root);
      auto at = std::find(group_keys.begin(), group_keys.end(), key);
      const auto group = static_cast<std::uint32_t>(at - group_keys.begin());
      if (at == group_keys.end()) {
        group_keys.push_back(key);
        plan.serial.push_back(0);
      }
      found = root_group.emplace(m.root, group).first;
    }
    const std::uint32_t group = found->second;
    plan.file_group.push_back(group);
    // Without a stored profile the disk may be a spinning one: reading it
    // with many readers at once would thrash it, so unknown counts as serial.
    // A fast source never clears the mark another source of the group set.
    const auto kind = kinds->find(m.source_id);
    if (kind == kinds->end() || kind->second) plan.serial[group] = 1;
  }
  plan.readers.reserve(plan.serial.size());
  for (const std::uint8_t s : plan.serial) plan.readers.push_back(s ? kSerialReaders : kParallelReaders);
  return plan;
}

std::vector<std::uint32_t> fast_copy_map(const MediaList& files, const std::vector<std::uint32_t>& file_group,
                                         const std::vector<std::uint8_t>& serial) {
  const std::size_t n = files.size();
  std::vector<std::uint32_t> map(n);
  for (std::size_t i = 0; i < n; ++i) map[i] = static_cast<std::uint32_t>(i);

  // A record without a known group is treated as lying on a serial disk:
  // it offers nothing, and it is not replaced either.
  auto group_serial = [&](std::size_t i) -> std::optional<bool> {
    if (i >= file_group.size() || file_group[i] >= serial.size()) return std::nullopt;
    return serial[file_group[i]] != 0;
  };

  std::unordered_map<std::string_view, std::uint32_t> fast;
  for (std::size_t i = 0; i < n; ++i) {
    const Media& m = files[i];
    if (group_serial(i) != false || m.size == 0 || !is_full_blake3(m.blake3)) continue;
    fast.try_emplace(m.blake3, static_cast<std::uint32_t>(i));
  }
  if (fast.empty()) return map;

  for (std::size_t i = 0; i < n; ++i) {
    if (group_serial(i) != true) continue;
    if (auto hit = fast.find(files[i].blake3); hit != fast.end()) map[i] = hit->second;
  }
  return map;
}

}  // namespace pm::analysis
