#include "app/jobs/scan_job.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands/scan.hpp"
#include "app/jobs/analysis.hpp"
#include "core/backup/job.hpp"
#include "core/base/log.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/roots.hpp"
#include "core/library/run.hpp"
#include "core/scan/driver.hpp"
#include "core/scan/ledger.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/summary.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/staging/staging.hpp"
#include "platform/linux/disk.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

void emit_progress(App& app, const ScanToken& token) {
  app.emit("scan-progress", scan_progress_json(snapshot_scan_progress(token)));
}

}  // namespace

Result<scan::ScanSummary> finish_scan(db::JobDatabase& db, std::int64_t job_id, bool complete) {
  scan::PhaseClock clock;
  // Unchanged since a complete scan: the ledger pass would write nothing
  // and the summary is the one recorded then.
  auto settled = scan::settled_summary(db, job_id);
  if (!settled) return fail(std::move(settled.error()));
  if (*settled) {
    (*settled)->summary.complete = complete;
    return std::move(**settled);
  }
  if (complete) {
    if (auto r = scan::run_ledger_pass(db, job_id); !r) return fail(std::move(r.error()));
    clock.lap("ledger pass");
  }
  auto summary = scan::load_scan_summary(db, job_id, complete);
  clock.lap("summary");
  if (summary && complete) {
    // Without the record the next scan only runs its passes again.
    if (auto r = scan::record_settled_scan(db, job_id, *summary); !r) log_line("WARN", "scan: " + r.error());
  }
  return summary;
}

void scan_progress_ticker(App& app, const ScanToken& token, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    emit_progress(app, token);
    // Sleep in short steps so the stop is seen well within one period.
    const auto until = std::chrono::steady_clock::now() + kTick;
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

scan::ScanOptions system_scan_options() {
  scan::ScanOptions o;
  o.volume_key = [](std::string_view path) { return platform::volume_key(path); };
  o.disk_query = [](std::string_view path) { return platform::query_disk_info(path); };
  return o;
}

namespace {

// A first scan writes a few tens of megabytes of log (rows, the BLAKE3
// index, ledger, dates); with SQLite's threshold of 1,000 pages that log
// would be copied into the database in the middle of the passes. The job's
// connection copies it past 64 MiB only, and once more after "scan-done".
// Commits stay as durable as before: a checkpoint only copies committed
// pages.
constexpr std::int64_t kJobCheckpointBytes = 64 << 20;

// Starts the staging writer when the job asks for read-once mode and has a
// library folder; a staging that cannot start leaves the scan without it.
std::shared_ptr<staging::Staging> start_read_once_staging(db::JobDatabase& db, std::int64_t job_id,
                                                          scan::ScanOptions& options) {
  auto mode = db::get_setting(db, job_id, db::kSettingReadOnceApply);
  auto library = db::get_setting(db, job_id, db::kSettingLibrary);
  if (!mode || !library || !staging::read_once_wanted(*mode, *library)) return nullptr;
  auto started = staging::start_staging(**library, options.volume_key);
  if (!started) {
    log_line("WARN", "scan: read-once staging could not start: " + started.error());
    return nullptr;
  }
  options.staging = (*started)->feed;
  return std::move(*started);
}

}  // namespace

void run_scan_job(App& app, AppState& s, ScanHandOver h) {
  scan::ScanOptions options = system_scan_options();
  for (const auto& folder : s.own_folders) options.own_folders.paths.push_back(folder.native());
  // The side store first; the scan runs without one when it cannot be made.
  if (auto writer = sidestore::create_side_store(s.data_roots, h.db_path, h.job_id)) {
    options.side_store = std::make_shared<sidestore::SideStoreHandle>();
    options.side_store->writer = std::move(writer);
    options.side_store->folder = sidestore::side_folder(h.db_path);
  }

  std::atomic<bool> stop{false};
  std::optional<std::jthread> ticker;
  try {
    ticker.emplace([&app, token = h.token, &stop] {
      pthread_setname_np(pthread_self(), "scan-progress");
      scan_progress_ticker(app, *token, stop);
    });
  } catch (const std::system_error&) {
    // No periodic progress; the last event below still goes out.
  }
  if (auto gate = s.scan_gate()) gate->wait(*h.token);

  Result<scan::ScanSummary> outcome = fail("");
  std::optional<db::JobDatabase> kept;  // open until the log is copied, after "scan-done"
  {
    auto db = db::open_job_database(s.data_roots, h.db_path);
    if (!db) {
      // The guarded open already says "opening the job database: ".
      outcome = fail(std::move(db.error()));
    } else if (auto marked = db::put_setting(*db, h.job_id, kSettingScanComplete, "0"); !marked) {
      // A crash or cancel before the end must never read as a complete
      // scan. Marked by the thread, before the scan writes anything, not by
      // the start: a start that fails leaves the last scan's mark alone.
      outcome = fail(fmt::format("marking the scan as begun: {}", marked.error()));
    } else {
      // The connection dies with the job: nothing to set back.
      (void)db::defer_checkpoints(*db, kJobCheckpointBytes);
      // The library is the application's own output: a source holding it
      // must not scan the copies back in. An unreadable setting only loses
      // the skip; the library check keeps the two apart anyway.
      if (auto library = library::library_root(*db, h.job_id); library && *library)
        options.own_folders.paths.push_back(**library);
      // So are the backups made of it: a source holding one would scan the
      // library back in through it.
      if (auto backups = backup::backup_folders(*db, h.job_id))
        for (auto& folder : *backups) options.own_folders.paths.push_back(std::move(folder));
      // Read-once mode: held until the scan has finished its staging run.
      auto staging = start_read_once_staging(*db, h.job_id, options);
      auto totals = scan::scan_sources(*db, h.job_id, h.sources, options, *h.token);
      staging.reset();
      if (!totals) {
        outcome = fail(std::move(totals.error()));
      } else {
        outcome = finish_scan(*db, h.job_id, totals->complete);
        if (!outcome) outcome = fail(fmt::format("finishing the scan: {}", outcome.error()));
        if (outcome && totals->complete) (void)db::put_setting(*db, h.job_id, kSettingScanComplete, "1");
      }
      kept.emplace(std::move(*db));
    }
  }
  stop.store(true);
  ticker.reset();
  emit_progress(app, *h.token);
  s.scan.clear_if(h.token);

  if (!outcome) {
    log_line("ERROR", "scan: " + outcome.error());
    app.emit("scan-error", Json(outcome.error()));
    return;
  }
  const bool complete = outcome->summary.complete;
  if (auto g = s.scan_complete.lock()) **g = complete;
  app.emit("scan-done", scan::serialize_scan_summary(*outcome));
  if (kept) {
    // Busy (another connection checkpoints) or failed: later commits copy it.
    kept->checkpoint_passive();
    kept.reset();
  }
  if (complete) {
    if (auto started = start_analysis_job(app, s); !started) app.emit("analysis-error", Json(started.error()));
  }
}

}  // namespace pm::app
