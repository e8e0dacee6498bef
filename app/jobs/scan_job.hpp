// The body of the thread "scan": side store, progress ticker, the scan of
// every source, the first ledger outcomes after a complete scan, the
// summary, and the report ("scan-done" or "scan-error"). A complete scan
// then starts the comparison; a cancelled one ends with `complete` false
// and starts nothing.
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

// Gives every file with a content id (BLAKE3, else "u" and its light key)
// its first outcome: the first of each content group by source path,
// rel_path and zip entry is kept, the others duplicate_of it. Rows that
// already hold the same decision are not written; files with any other
// outcome take no part. One transaction.
[[nodiscard]] Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id);

// The same pass with the hash that parts the candidates into those whose
// content id no other has and those read again to be compared exactly.
// Any hash gives the same ledger, a poor one only more exact work; the one
// above is `content_hash`.
using ContentHash = std::uint64_t (*)(std::string_view cid);
std::uint64_t content_hash(std::string_view cid);
[[nodiscard]] Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id, ContentHash hash);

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
