// The disk profile of each source: medium (hdd or ssd), where that came
// from (the system or our probe), the bus, and a measured seek time. Other
// stages read it to decide how many workers read one disk at a time.
//
// The probe times a few unbuffered reads of one aligned block at scattered
// offsets of the large files a group has just met: bounded to one untimed
// and 16 timed reads whatever the number of files. Probe reads never fail
// a scan; a failed read only loses its sample.
// Thread safety: functions are independent; each group probes its own disk.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::scan {

enum class DiskMedium : std::uint8_t { hdd, ssd, unknown };
enum class DiskOrigin : std::uint8_t { os, probe, unknown };

// "hdd"/"ssd", none for unknown; "os"/"probe", none for unknown.
std::optional<std::string_view> medium_text(DiskMedium medium);
std::optional<std::string_view> origin_text(DiskOrigin origin);
DiskMedium parse_medium(std::string_view text);  // unknown unless "hdd" or "ssd"
DiskOrigin parse_origin(std::string_view text);  // unknown unless "os" or "probe"

// The system's answer about the volume holding a path.
struct OsDiskInfo {
  DiskMedium medium = DiskMedium::unknown;  // ssd when it reports no seek penalty
  std::optional<std::string> bus;
  bool operator==(const OsDiskInfo&) const = default;
};
using DiskQuery = std::function<std::optional<OsDiskInfo>(std::string_view path)>;

inline constexpr std::size_t kMaxProbeCandidates = 8;
inline constexpr std::uint64_t kProbeCandidateMin = 1u << 20;  // 1 MiB
inline constexpr unsigned kProbeSamples = 16;
inline constexpr unsigned kProbeTrustedSamples = 8;
inline constexpr double kSsdMaxSeekMs = 2.0;

struct ProbeCandidate {
  std::string path;
  std::uint64_t size = 0;
};

// The first files of at least 1 MiB a group meets, at most 8.
class ProbeCandidates {
 public:
  // Offer a file the scan met (placeholders, packages and failures are not
  // offered by the caller).
  void offer(std::string_view path, std::uint64_t size);
  const std::vector<ProbeCandidate>& list() const { return list_; }

 private:
  std::vector<ProbeCandidate> list_;
};

struct ProbeResult {
  bool measured = false;  // at least one timed read succeeded
  double seek_ms = 0;     // median (the upper one for an even count)
  unsigned samples = 0;
};

// floor((size - 4096) * fraction) rounded down to a multiple of 4096; a
// negative product counts as 0.
std::uint64_t probe_offset(std::uint64_t size, double fraction);

// Reads one block of `path` at `offset`: the bytes read (0 allowed).
using ProbeRead = std::function<Result<std::uint64_t>(const std::string& path, std::uint64_t offset)>;
// Seconds on a monotonic clock.
using ProbeClock = std::function<double()>;

// One untimed warm-up read and 16 timed ones, spread over the candidates.
ProbeResult probe_group(const std::vector<ProbeCandidate>& candidates, const ProbeRead& read,
                        const ProbeClock& clock = {});

// The unbuffered read of one aligned block. Alignment: the file's direct-IO
// alignment from the system, else `logical_block` (a power of two between
// 512 and 65,536), at least 4,096. Where the file system refuses direct IO
// the page cache of the range is dropped and 4,096 bytes are read at the
// exact offset. Bytes read add to the process-wide count of source bytes.
[[nodiscard]] Result<std::uint64_t> probe_read(const std::string& path, std::uint64_t offset,
                                               std::optional<std::uint32_t> logical_block = std::nullopt);

struct StoredDiskProfile {
  DiskMedium medium = DiskMedium::unknown;
  DiskOrigin origin = DiskOrigin::unknown;
  std::optional<double> seek_ms;
  std::optional<std::string> bus;
  bool operator==(const StoredDiskProfile&) const = default;
};

struct DiskProfile {
  bool measured = false;
  double seek_ms = 0;
  unsigned samples = 0;
  DiskMedium medium = DiskMedium::unknown;
  DiskOrigin origin = DiskOrigin::unknown;
  std::optional<std::string> bus;
  bool operator==(const DiskProfile&) const = default;
};

// The profile of one source from the system's answer for its group, the
// group's probe and what was stored before. The system's answer wins; else
// the probe decides (ssd up to 2.0 ms) when it measured and the source has
// no stored medium, or the stored one did not come from the system and the
// probe took at least 8 samples; else the stored medium stays.
DiskProfile decide_profile(const std::optional<OsDiskInfo>& os, const ProbeResult& probe,
                           const std::optional<StoredDiskProfile>& stored);

// Whether the seek time of a profile is to be written: measured, and
// either 8 samples or nothing stored before.
bool should_store_seek(const DiskProfile& profile, bool has_stored);

// The stored profile of every source of the job that has a medium or a seek
// time; medium and origin texts other than the known ones read as unknown.
[[nodiscard]] Result<std::map<std::int64_t, StoredDiskProfile>> load_disk_profiles(db::JobDatabase& db,
                                                                                 std::int64_t job_id);

// Whether each profiled source lies on a spinning disk: hdd; or, with the
// medium unknown, a stored seek time above 2.0 ms. Sources without a
// stored profile are absent.
[[nodiscard]] Result<std::map<std::int64_t, bool>> source_disk_kinds(db::JobDatabase& db, std::int64_t job_id);

// Writes the profiles made by a scan: the seek time where
// `should_store_seek` says so, and medium, origin and bus when the medium
// is known. `stored` is what load_disk_profiles gave before the scan.
[[nodiscard]] Result<void> write_disk_profiles(db::JobDatabase& db, const std::map<std::int64_t, DiskProfile>& profiles,
                                               const std::map<std::int64_t, StoredDiskProfile>& stored);

}  // namespace pm::scan
