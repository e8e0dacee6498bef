/*
 * Starting a scan claims the scan slot in the application state, refuses while another job stands
 * in the way, and hands the new thread its sources and token. Cancelling works through the same
 * slot, and the summary joins the completeness known in memory with what the database holds.
 */
#include "app/commands/scan.hpp"

#include "app/jobs/analysis.hpp"
#include "app/jobs/scan_job.hpp"
#include "app/jobs/start.hpp"
#include "core/db/accessors.hpp"
#include "core/scan/summary.hpp"

namespace pm::app {
namespace {

bool analysis_running(AppState& s) { return s.analysis.is_set(); }

Result<Json> scan_running(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  return Json(is_scan_running(**s));
}

Result<Json> start_scan(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  AppState& st = **s;
  std::vector<Source> sources;
  // The connection is held only inside this lambda, so it is free again before the thread starts.
  auto checks = [&]() -> Result<void> {
    auto db = lock_db(st);
    if (!db) return fail(std::move(db.error()));
    auto loaded = load_sources(**db, st.job_id);
    if (!loaded) return fail(log_io_error(loaded.error()));
    if (loaded->empty()) return fail(std::string(kScanNoSource));
    sources = std::move(*loaded);
    return {};
  };
  // Held until the function returns, which covers both the claim and the spawn.
  auto starts = st.lock_starts();
  auto token = claim_slot<ScanToken>(starts, st, st.scan, kScanBusy,
                                     {{analysis_running, kScanWaitForAnalysis},
                                      {is_apply_running, kApplyBusyPauseFirst},
                                      {backup_running_flag, kScanWaitForBackup}},
                                     checks, std::make_shared<ScanToken>());
  if (!token) return fail(std::move(token.error()));
  ScanHandOver h{st.data_folder, st.db_path, st.job_id, std::move(sources), *token};
  App& app = c.app();
  // The hand-over moves into the thread, but `app` and `st` are captured by reference and must
  // outlive it.
  auto spawned = spawn_job(
      st, st.scan, *token, "scan", [&app, &st, h = std::move(h)]() mutable { run_scan_job(app, st, std::move(h)); },
      [&app](const std::string& why) { app.emit("scan-error", Json(why)); });
  if (!spawned) return fail(std::move(spawned.error()));
  return Json();
}

Result<Json> cancel_scan(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  return Json(request_stop((*s)->scan));
}

Result<Json> scan_summary(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  std::optional<bool> complete;
  // The guard ends with this statement, so it is never held together with the connection.
  if (auto g = (*s)->scan_complete.lock()) complete = **g;
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  if (!complete) {
    // After a restart: a scan that began and never ended completely stays
    // incomplete, whatever the ledger says.
    auto stored = db::get_setting(**db, (*s)->job_id, kSettingScanComplete);
    // Only "0" decides anything; "1", a missing value or a failed read leaves `complete` unset for
    // the loader.
    if (stored && *stored && **stored == "0") complete = false;
  }
  auto summary = scan::load_scan_summary(**db, (*s)->job_id, complete);
  if (!summary) return fail(std::move(summary.error()));
  // Without files the reply is empty, not a summary of zeros.
  if (summary->summary.files == 0) return Json();
  return scan::serialize_scan_summary(*summary);
}

}  // namespace

void register_scan_commands(CommandTable& table) {
  table.add("scan_running", Mode::sync, scan_running);
  table.add("start_scan", Mode::sync, start_scan);
  table.add("cancel_scan", Mode::sync, cancel_scan);
  table.add("scan_summary", Mode::sync, scan_summary);
}

}  // namespace pm::app
