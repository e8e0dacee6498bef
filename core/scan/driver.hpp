// One scan of all sources of a job: disk groups, the pre-count (which sizes
// collide, the totals, and one listing per source so no disk is listed
// twice), the previous rows, the reading pipeline, and the passes that need
// every row: hashing of colliding sizes, per-source recounts, disk profiles,
// Takeout sidecar links, best dates and the totals.
// Runs on the scan thread with that thread's connection; no thread it starts
// outlives the call. It sends no event: the token carries the progress.
#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"
#include "core/scan/options.hpp"
#include "core/scan/progress.hpp"
#include "core/scan/source_entries.hpp"
#include "core/scan/summary.hpp"

namespace pm::scan {

// Logs how long each phase of a scan took ("scan phase walk: 412 ms"), so a
// slow scan can be told apart from the log alone.
class PhaseClock {
 public:
  void lap(std::string_view phase);

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The scan's totals with `complete` (ran to its end: not stopped, not
// cancelled), or the error that ended it (a database error, or the first
// failed batch write).
[[nodiscard]] Result<ScanTotals> scan_sources(db::JobDatabase& db, std::int64_t job_id,
                                              const std::vector<Source>& sources, const ScanOptions& options,
                                              ScanToken& token);

}  // namespace pm::scan
