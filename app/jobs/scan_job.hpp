// The body of the thread "scan": side store, progress ticker, the scan of
// every source, the first ledger outcomes after a complete scan (the pass
// is core/scan/ledger), the summary, and the report ("scan-done" or
// "scan-error"). A complete scan then starts the comparison; a cancelled
// one ends with `complete` false and starts nothing.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/db/connection.hpp"
#include "core/scan/options.hpp"
#include "core/scan/summary.hpp"
#include "core/sources/source.hpp"

namespace pm::app {

struct ScanHandOver {
  std::filesystem::path data_folder;
  std::filesystem::path db_path;
  std::int64_t job_id = 0;
  std::vector<Source> sources;
  ScanTokenPtr token;
};

// After the driver: the ledger pass (a complete scan only) and the summary,
// which a complete scan records with the database's change stamp. When the
// stamp is unchanged since such a record, both are skipped and the recorded
// summary is answered. `complete` goes into the summary as given.
[[nodiscard]] Result<scan::ScanSummary> finish_scan(db::JobDatabase& db, std::int64_t job_id, bool complete);

// The ticker: one "scan-progress" at once, then every 250 ms until `stop`.
void scan_progress_ticker(App& app, const ScanToken& token, const std::atomic<bool>& stop);

// The options a scan job runs with on this system.
scan::ScanOptions system_scan_options();

void run_scan_job(App& app, AppState& s, ScanHandOver h);

}  // namespace pm::app
