#include "app/jobs/scan_job.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <thread>
#include <unordered_map>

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

// One file that takes part; its strings are kept by `Candidates`.
struct Candidate {
  std::int64_t id = 0;
  std::int64_t target = 0;  // the stored duplicate_of target
  const char* at = nullptr;  // content id, rel_path, zip_entry, stored target path
  std::uint32_t cid_len = 0, rel_len = 0, entry_len = 0, target_len = 0;
  std::uint32_t source = 0;  // index into the roots
  // The stored decision: none that can match, exactly the kept one, or a
  // duplicate_of with the right reason whose target decides.
  enum : std::uint8_t { none, kept, duplicate } stored = none;
};

// Every file of the job that takes part, in the pass's order.
class Candidates {
 public:
  [[nodiscard]] Result<void> load(db::JobDatabase& db, std::int64_t job_id);

  std::size_t size() const { return rows_.size(); }
  const Candidate& operator[](std::size_t i) const { return rows_[order_[i].row]; }
  std::string_view cid(const Candidate& c) const { return {c.at, c.cid_len}; }
  std::string_view target_path(const Candidate& c) const {
    return {c.at + c.cid_len + c.rel_len + c.entry_len, c.target_len};
  }
  // Where a file lives, as a duplicate's target names it: the source's
  // root joined with rel_path, and "!" and the member for a zip member.
  std::string location(const Candidate& c) const {
    std::string out = text::lossy_utf8(scan::join_source_path(roots_[c.source], rel(c)));
    if (c.entry_len != 0) {
      out += '!';
      out += text::lossy_utf8(entry(c));
    }
    return out;
  }

 private:
  struct Key {
    std::uint64_t prefix;  // the content id's first 8 bytes, big-endian
    std::uint32_t row;
  };
  std::string_view rel(const Candidate& c) const { return {c.at + c.cid_len, c.rel_len}; }
  std::string_view entry(const Candidate& c) const {
    return {c.at + c.cid_len + c.rel_len, c.entry_len};
  }
  // Content id, then source path, rel_path and zip_entry, byte by byte as
  // SQLite's BINARY collation orders text.
  bool before(const Key& x, const Key& y) const {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    const Candidate& a = rows_[x.row];
    const Candidate& b = rows_[y.row];
    if (const int c = cid(a).compare(cid(b)); c != 0) return c < 0;
    if (const int c = std::string_view(roots_[a.source]).compare(roots_[b.source]); c != 0) return c < 0;
    if (const int c = rel(a).compare(rel(b)); c != 0) return c < 0;
    return entry(a) < entry(b);
  }

  std::vector<std::string> roots_;
  std::vector<Candidate> rows_;
  std::vector<Key> order_;
  // The strings, in blocks that never move: growing one buffer would copy
  // everything read so far, again and again.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_left_ = 0;
  char* block_end_ = nullptr;
  char* keep(std::initializer_list<std::string_view> parts);
};

char* Candidates::keep(std::initializer_list<std::string_view> parts) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::size_t need = 0;
  for (const auto p : parts) need += p.size();
  if (need > block_left_) {
    const std::size_t size = std::max(kBlock, need);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    block_end_ = blocks_.back().get();
    block_left_ = size;
  }
  char* const start = block_end_;
  for (const auto p : parts) {
    if (!p.empty()) std::memcpy(block_end_, p.data(), p.size());
    block_end_ += p.size();
  }
  block_left_ -= need;
  return start;
}

Result<void> Candidates::load(db::JobDatabase& db, std::int64_t job_id) {
  // Every source, as the join of the files with their sources sees them; a
  // file whose source is gone takes no part.
  std::unordered_map<std::int64_t, std::uint32_t> source_index;
  {
    auto st = db.prepare("SELECT id, path FROM sources");
    if (!st) return fail(std::move(st.error()));
    auto read = st->for_each_row([&](const db::Statement& r) {
      source_index[r.int64(0)] = static_cast<std::uint32_t>(roots_.size());
      roots_.emplace_back(r.text(1));
    });
    if (!read) return read;
  }
  // The files in rowid order (a job's rows are nearly always the whole
  // table; a walk of the index by job costs a table lookup per row), each
  // with its ledger row (file_id is unique): a file whose outcome is
  // anything but kept or duplicate_of takes no part, and only this job's
  // kept and duplicate_of rows are stored decisions.
  auto st = db.prepare(
      "SELECT f.id, f.source_id, coalesce(f.blake3, 'u' || f.light_key) AS cid, f.rel_path, f.zip_entry,\n"
      "       coalesce(e.job_id=?1 AND e.outcome IN ('kept','duplicate_of'), 0), e.outcome, e.reason,\n"
      "       e.target_file_id, e.target_path\n"
      "FROM files f NOT INDEXED LEFT JOIN ledger e ON e.file_id=f.id\n"
      "WHERE f.job_id=?1 AND cid IS NOT NULL AND (e.outcome IS NULL OR e.outcome IN ('kept','duplicate_of'))");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto read = st->for_each_row([&](const db::Statement& r) {
    const auto source = source_index.find(r.int64(1));
    if (source == source_index.end()) return;
    Candidate c;
    c.id = r.int64(0);
    c.source = source->second;
    std::string_view target_path;
    // A stored row without reason never matches.
    if (r.int64(5) != 0 && !r.is_null(7)) {
      const std::string_view outcome = r.text(6);
      const std::string_view reason = r.text(7);
      if (outcome == "kept" && reason == kKeptReason && r.is_null(8) && r.is_null(9)) {
        c.stored = Candidate::kept;
      } else if (outcome == "duplicate_of" && reason == kDuplicateReason && !r.is_null(8) && !r.is_null(9)) {
        c.stored = Candidate::duplicate;
        c.target = r.int64(8);
        target_path = r.text(9);
      }
    }
    const std::string_view cid = r.text(2), rel = r.text(3), entry = r.text(4);
    c.cid_len = static_cast<std::uint32_t>(cid.size());
    c.rel_len = static_cast<std::uint32_t>(rel.size());
    c.entry_len = static_cast<std::uint32_t>(entry.size());
    c.target_len = static_cast<std::uint32_t>(target_path.size());
    c.at = keep({cid, rel, entry, target_path});
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 8; ++i)
      prefix = prefix << 8 | (i < cid.size() ? static_cast<unsigned char>(cid[i]) : 0u);
    order_.push_back({prefix, static_cast<std::uint32_t>(rows_.size())});
    rows_.push_back(c);
  });
  if (!read) return read;
  std::sort(order_.begin(), order_.end(), [this](const Key& x, const Key& y) { return before(x, y); });
  return {};
}

[[nodiscard]] Result<void> ledger_pass_body(db::JobDatabase& db, std::int64_t job_id) {
  Candidates all;
  if (auto r = all.load(db, job_id); !r) return r;
  // Decisions that differ from the stored ones; on a rescan usually none.
  struct Duplicate {
    std::int64_t id;
    std::int64_t head;
    std::size_t location;  // index into `locations`
  };
  std::vector<std::int64_t> kept;
  std::vector<Duplicate> duplicates;
  std::vector<std::string> locations;  // of heads that copies point at
  const Candidate* head = nullptr;
  bool head_located = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Candidate& c = all[i];
    if (!head || all.cid(c) != all.cid(*head)) {
      head = &c;
      head_located = false;
      if (c.stored != Candidate::kept) kept.push_back(c.id);
      continue;
    }
    if (!head_located) {
      locations.push_back(all.location(*head));
      head_located = true;
    }
    const bool same =
        c.stored == Candidate::duplicate && c.target == head->id && all.target_path(c) == locations.back();
    if (!same) duplicates.push_back({c.id, head->id, locations.size() - 1});
  }
  // Written in file order: the ledger's index by file then grows at its
  // end, and later walks of the ledger with its files read both in order.
  std::sort(kept.begin(), kept.end());
  if (auto r = db::record_outcomes(db, job_id, kept, db::LedgerOutcome::kept, kKeptReason); !r) return r;
  std::sort(duplicates.begin(), duplicates.end(), [](const Duplicate& a, const Duplicate& b) { return a.id < b.id; });
  for (const auto& d : duplicates) {
    if (auto r = db::record_outcome(db, job_id, d.id, db::LedgerOutcome::duplicate_of, kDuplicateReason, d.head,
                                    locations[d.location]);
        !r)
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
