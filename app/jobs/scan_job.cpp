#include "app/jobs/scan_job.hpp"

#include <pthread.h>

#include <thread>

#include "app/commands/scan.hpp"
#include "app/jobs/analysis.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/roots.hpp"
#include "core/log.hpp"
#include "core/scan/driver.hpp"
#include "core/scan/entry.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/summary.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/text.hpp"
#include "platform/linux/disk.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);


void emit_progress(App& app, const ScanToken& token) {
  app.emit("scan-progress", scan_progress_json(snapshot_scan_progress(token)));
}

constexpr std::string_view kKeptReason = "first of its BLAKE3 group";
constexpr std::string_view kDuplicateReason = "byte-identical (BLAKE3)";

[[nodiscard]] Result<void> ledger_pass_body(db::JobDatabase& db, std::int64_t job_id) {
  // Decisions that differ from the stored ones; on a rescan usually none.
  struct Write {
    std::int64_t id;
    bool kept;
    std::optional<std::int64_t> target;
    std::optional<std::string> target_path;
  };
  std::vector<Write> writes;
  {
    auto st = db.prepare(
        "SELECT f.id, coalesce(f.blake3, 'u' || f.light_key) AS cid, s.path, f.rel_path, f.zip_entry,\n"
        "       e.outcome, e.reason, e.target_file_id, e.target_path\n"
        "FROM files f JOIN sources s ON s.id=f.source_id\n"
        "LEFT JOIN ledger e ON e.file_id=f.id AND e.job_id=?1 AND e.outcome IN ('kept','duplicate_of')\n"
        "WHERE f.job_id=?1 AND cid IS NOT NULL\n"
        "AND NOT EXISTS(SELECT 1 FROM ledger l WHERE l.file_id=f.id AND l.outcome NOT IN ('kept','duplicate_of'))\n"
        "ORDER BY cid, s.path, f.rel_path, f.zip_entry");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    // The first row of the current content group. Buffers are reused from
    // row to row, and its location is made only once a copy points at it.
    bool have_head = false;
    std::int64_t head_id = 0;
    std::string head_cid, head_root, head_rel, head_entry;
    std::optional<std::string> head_location;
    auto read = st->for_each_row([&](const db::Statement& r) {
      const std::int64_t id = r.int64(0);
      const std::string_view cid = r.text(1);
      const bool kept = !have_head || cid != head_cid;
      if (kept) {
        have_head = true;
        head_id = id;
        head_cid.assign(cid);
        head_root.assign(r.text(2));
        head_rel.assign(r.text(3));
        head_entry.assign(r.text(4));
        head_location.reset();
        const bool same = !r.is_null(6) && r.text(5) == "kept" && r.text(6) == kKeptReason && r.is_null(7) &&
                          r.is_null(8);
        if (!same) writes.push_back({id, true, std::nullopt, std::nullopt});
        return;
      }
      if (!head_location) {
        head_location = text::lossy_utf8(scan::join_source_path(head_root, head_rel));
        if (!head_entry.empty()) {
          *head_location += '!';
          *head_location += text::lossy_utf8(head_entry);
        }
      }
      const bool same = !r.is_null(6) && r.text(5) == "duplicate_of" && r.text(6) == kDuplicateReason &&
                        r.opt_int64(7) == head_id && !r.is_null(8) && r.text(8) == *head_location;
      if (!same) writes.push_back({id, false, head_id, head_location});
    });
    if (!read) return read;
  }
  for (const auto& w : writes) {
    const auto outcome = w.kept ? db::LedgerOutcome::kept : db::LedgerOutcome::duplicate_of;
    const auto reason = w.kept ? kKeptReason : kDuplicateReason;
    if (auto r = db::record_outcome(db, job_id, w.id, outcome, reason, w.target, w.target_path); !r)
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
    if (auto r = run_ledger_pass(db, job_id); !r) return fail(std::move(r.error()));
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
        outcome = finish_scan(*db, h.job_id, totals->complete);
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
