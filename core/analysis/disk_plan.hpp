// The comparison's reading plan: which disk group each file is read
// through, how many readers a group may have (one for a disk that must be
// read one file at a time, eight otherwise), and which fast copy to read in
// place of a file on a slow disk.
// Thread safety: pure functions apart from the database read.
#pragma once
#include <cstdint>
#include <vector>

#include "core/analysis/media.hpp"
#include "core/base/result.hpp"
#include "core/base/volume_key.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::analysis {

struct ComparisonDiskPlan {
  std::vector<std::uint32_t> file_group;  // per record, in list order
  std::vector<std::uint64_t> readers;     // per group: 1 when serial, else 8
  std::vector<std::uint8_t> serial;       // per group: 1 when serial
};

inline constexpr std::uint64_t kSerialReaders = 1;
inline constexpr std::uint64_t kParallelReaders = 8;

// Groups the files by the volume key of their source root (`volume_key`,
// asked once per distinct root), numbered in the order the list first
// reaches them. A group is serial when any of its files belongs to a source
// whose stored profile says so, or to a source without a stored profile.
// Fails with the database error of reading the profiles.
[[nodiscard]] Result<ComparisonDiskPlan> plan_comparison_disks(db::JobDatabase& db, std::int64_t job_id,
                                                               const MediaList& files,
                                                               const VolumeKeyFn& volume_key);

// For every record, the position of the record whose file is read in its
// place: a file on a serial group whose content (a full BLAKE3, size not 0)
// also lies on a fast group is read from the first such fast copy; every
// other record maps to itself.
std::vector<std::uint32_t> fast_copy_map(const MediaList& files, const std::vector<std::uint32_t>& file_group,
                                         const std::vector<std::uint8_t>& serial);

}  // namespace pm::analysis
