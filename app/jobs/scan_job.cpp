#include "app/jobs/scan_job.hpp"

#include <pthread.h>

#include <thread>
#include <unordered_map>

#include "app/commands/scan.hpp"
#include "app/jobs/analysis.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/roots.hpp"
#include "core/log.hpp"
#include "core/scan/driver.hpp"
#include "core/scan/entry.hpp"
#include "core/scan/summary.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/text.hpp"
#include "platform/linux/disk.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

struct Decision {
  std::string outcome;
  std::optional<std::string> reason;
  std::optional<std::int64_t> target;
  std::optional<std::string> target_path;
  bool operator==(const Decision&) const = default;
};

void emit_progress(App& app, const ScanToken& token) {
  app.emit("scan-progress", scan_progress_json(snapshot_scan_progress(token)));
}

[[nodiscard]] Result<void> ledger_pass_body(db::JobDatabase& db, std::int64_t job_id) {
  std::unordered_map<std::int64_t, Decision> existing;
  {
    auto st = db.prepare("SELECT file_id, outcome, reason, target_file_id, target_path FROM ledger WHERE job_id=?1 "
                         "AND outcome IN ('kept','duplicate_of')");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      existing[st->int64(0)] = {std::string(st->text(1)), st->opt_text(2), st->opt_int64(3), st->opt_text(4)};
    }
  }
  struct Candidate {
    std::int64_t id;
    std::string cid;
    std::string location;
  };
  std::vector<Candidate> rows;
  {
    auto st = db.prepare(
        "SELECT f.id, coalesce(f.blake3, 'u' || f.light_key) AS cid, s.path, f.rel_path, f.zip_entry\n"
        "FROM files f JOIN sources s ON s.id=f.source_id\n"
        "WHERE f.job_id=?1 AND cid IS NOT NULL\n"
        "AND NOT EXISTS(SELECT 1 FROM ledger l WHERE l.file_id=f.id AND l.outcome NOT IN ('kept','duplicate_of'))\n"
        "ORDER BY cid, s.path, f.rel_path, f.zip_entry");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      std::string location = text::lossy_utf8(scan::join_source_path(st->text(2), st->text(3)));
      if (!st->text(4).empty()) location += "!" + text::lossy_utf8(st->text(4));
      rows.push_back({st->int64(0), std::string(st->text(1)), std::move(location)});
    }
  }
  const Candidate* head = nullptr;
  for (const auto& row : rows) {
    Decision want;
    if (!head || head->cid != row.cid) {
      head = &row;
      want = {"kept", "first of its BLAKE3 group", std::nullopt, std::nullopt};
    } else {
      want = {"duplicate_of", "byte-identical (BLAKE3)", head->id, head->location};
    }
    if (auto it = existing.find(row.id); it != existing.end() && it->second.reason && it->second == want) continue;
    const auto outcome = want.outcome == "kept" ? db::LedgerOutcome::kept : db::LedgerOutcome::duplicate_of;
    if (auto r = db::record_outcome(db, job_id, row.id, outcome, *want.reason, want.target, want.target_path); !r)
      return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return fail(std::move(r.error()));
  auto body = ledger_pass_body(db, job_id);
  if (!body) {
    if (!sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");
    return fail(std::move(body.error()));
  }
  if (auto r = db.exec("COMMIT"); !r) {
    if (!sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");
    return fail(std::move(r.error()));
  }
  return {};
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

void run_scan_job(App& app, AppState& s, ScanHandOver h) {
  scan::ScanOptions options = system_scan_options();
  // Step 1: the side store; the scan runs without one when it cannot be made.
  if (auto roots = new_writable_roots(h.data_folder)) {
    if (auto writer = sidestore::create_side_store(*roots, h.db_path, h.job_id)) {
      options.side_store = std::make_shared<sidestore::SideStoreHandle>();
      options.side_store->writer = std::move(writer);
      options.side_store->folder = sidestore::side_folder(h.db_path);
    }
  }
  // Read-once mode stays off until the library build's staging exists.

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

  Result<scan::ScanSummary> outcome = fail("");
  {
    auto db = db::open_job_database(h.db_path);
    if (!db) {
      outcome = fail(std::move(db.error()));
    } else {
      auto totals = scan::scan_sources(*db, h.job_id, h.sources, options, *h.token);
      if (!totals) {
        outcome = fail(std::move(totals.error()));
      } else {
        Result<void> ledger{};
        if (totals->complete) ledger = run_ledger_pass(*db, h.job_id);
        if (!ledger) outcome = fail(std::move(ledger.error()));
        else outcome = scan::load_scan_summary(*db, h.job_id, totals->complete);
        if (outcome && totals->complete) (void)db::put_setting(*db, h.job_id, kSettingScanComplete, "1");
      }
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
  if (complete) {
    if (auto started = start_analysis_job(app, s); !started) app.emit("analysis-error", Json(started.error()));
  }
}

}  // namespace pm::app
