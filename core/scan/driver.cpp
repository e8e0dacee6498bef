#include "core/scan/driver.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/base/log.hpp"
#include "core/scan/light_key.hpp"
#include "core/scan/pipeline.hpp"
#include "core/scan/recount.hpp"
#include "core/scan/same_size.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/staging_feed.hpp"
#include "core/scan/store.hpp"
#include "core/sidestore/candidates.hpp"
#include "core/takeout/matching.hpp"

namespace pm::scan {
namespace {

// The rows the table will hold after the pipeline when the BLAKE3 index
// should be set aside for it: the scan brings many new rows (the files the
// pre-count found beyond the sources' previous rows). Without the
// pre-count's totals, or when the table cannot be counted, nothing is set
// aside: only speed depends on it.
std::optional<std::uint64_t> rows_for_index_aside(db::JobDatabase& db, const Precount& pre,
                                                  const PreviousRows& previous) {
  if (!pre.totals) return std::nullopt;
  std::uint64_t known = 0;
  for (const auto& [source, rows] : previous) known += rows.size();
  const std::uint64_t found = pre.totals->files;
  if (found < known + kHashIndexAsideRows) return std::nullopt;
  // Finished before the drop: an open statement would lock the table.
  const auto table_rows = db.query_int64("SELECT count(*) FROM files");
  if (!table_rows || !*table_rows) return std::nullopt;
  if (!hash_index_aside_pays(found - known, static_cast<std::uint64_t>(**table_rows))) return std::nullopt;
  return static_cast<std::uint64_t>(**table_rows) + (found - known);
}

// A step's failure as the scan reports it: what it was doing, then why.
Error failed(std::string_view doing, std::string_view why) { return fail(fmt::format("{}: {}", doing, why)); }

// When the index cannot be dropped the scan goes on with it.
HashIndexAside set_hash_index_aside(db::JobDatabase& db, std::uint64_t expected_rows) {
  auto aside = HashIndexAside::drop(db, expected_rows);
  if (!aside) {
    log_line("WARN", fmt::format("the files index on BLAKE3 stays while storing: {}", aside.error()));
    return {};
  }
  return std::move(*aside);
}

// The reading half of the best dates and totals, done on a connection and
// thread of its own while this thread rebuilds the BLAKE3 index: the build
// holds the write lock for a few hundred milliseconds and reads nothing the
// walk reads, and the rows are committed by then. Only speed depends on it:
// without the connection, the thread or the walk, the driver walks as
// before.
class WalkAhead {
 public:
  // Opened before the index is set aside: bringing a connection's schema
  // up to date would build the missing index itself. Nothing when the
  // database cannot be opened again through the guard `db` passed.
  static std::unique_ptr<WalkAhead> open(db::JobDatabase& db) {
    auto reader = db::reopen_job_database(db);
    if (!reader) {
      log_line("WARN", fmt::format("the files are walked after the BLAKE3 index: {}", reader.error()));
      return nullptr;
    }
    // It reads every page once, in order: a large cache would only cost
    // fresh memory.
    if (auto r = reader->exec("PRAGMA cache_size = -2048"); !r) return nullptr;
    return std::unique_ptr<WalkAhead>(new WalkAhead(std::move(*reader)));
  }
  ~WalkAhead() { wait(); }
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  void start(std::int64_t job_id) {
    try {
      thread_ = std::thread([this, job_id] { walked_ = DatedWalk::read(reader_, job_id); });
    } catch (const std::system_error& e) {
      log_line("WARN", fmt::format("the files are walked after the BLAKE3 index: {}", e.what()));
    }
  }

  // The walk once it ended, or nothing when it failed or never started.
  std::optional<DatedWalk> take() {
    wait();
    if (!walked_) return std::nullopt;
    if (!*walked_) {
      log_line("WARN", fmt::format("the walk beside the BLAKE3 index failed: {}", walked_->error()));
      return std::nullopt;
    }
    return std::move(**walked_);
  }

 private:
  explicit WalkAhead(db::JobDatabase reader) : reader_(std::move(reader)) {}
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

  db::JobDatabase reader_;
  std::thread thread_;
  std::optional<Result<DatedWalk>> walked_;
};

}  // namespace

void PhaseClock::lap(std::string_view phase) {
  const auto now = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
  last_ = now;
  log_line("INFO", fmt::format("scan phase {}: {} ms", phase, ms));
}

Result<ScanTotals> scan_sources(db::JobDatabase& db, std::int64_t job_id, const std::vector<Source>& sources,
                                const ScanOptions& options, ScanToken& token) {
  PhaseClock clock;
  const auto groups = build_disk_groups(sources, options.volume_key);
  std::vector<std::int64_t> ids;
  for (const auto& s : sources) ids.push_back(s.id);

  // The previous rows and the side store's candidates load while the
  // sources are listed.
  Result<PreviousRows> previous = fail("");
  Result<void> candidates{};
  auto pre = run_precount(db, job_id, groups, options, token, [&] {
    previous = load_previous_rows(db, job_id, ids);
    if (previous && options.side_store && options.load_side_candidates) {
      auto& side = *options.side_store;
      candidates = sidestore::load_candidates(side, db, job_id, side.folder);
    }
  });
  if (!pre) return failed("listing the sources", pre.error());
  if (!previous) return failed("loading previous rows", previous.error());
  if (!candidates) return failed("loading the side store's candidates", candidates.error());
  clock.lap("pre-count, previous rows and candidates");
  auto stored = load_disk_profiles(db, job_id);
  if (!stored) return failed("loading disk profiles", stored.error());
  clock.lap("disk profiles loaded");

  ScanContext ctx(token, options);
  ctx.previous = &*previous;
  ctx.size_counts = pre->size_counts ? &*pre->size_counts : nullptr;
  PipelineInput input{&groups, pre->listings.empty() ? nullptr : &pre->listings, &*stored};
  // Built again before anything reads it: right after the pipeline, or on
  // the way out when the scan fails. The walk ahead runs only beside that
  // build: without it, it would only wait for the driver.
  std::unique_ptr<WalkAhead> ahead;
  HashIndexAside aside = [&]() -> HashIndexAside {
    const auto rows = rows_for_index_aside(db, *pre, *previous);
    if (!rows) return {};
    if (options.walk_ahead) ahead = WalkAhead::open(db);
    return set_hash_index_aside(db, *rows);
  }();
  if (!aside.active()) ahead.reset();
  auto ran = run_pipeline(ctx, input, [&](std::span<ScannedFile* const> batch) {
    return store_scanned_files(db, job_id, batch);
  });
  if (!ran) return failed("scanning the sources", ran.error());
  // Read-once mode: the staging run ends with the pipeline, also after a
  // cancel; a failed batch write is the scan's first error.
  if (options.staging && options.staging->finish) {
    auto staged = options.staging->finish();
    if (!staged && !ran->write_error) return failed("finishing the staging", staged.error());
  }
  if (ran->write_error) return failed("storing scanned files", *ran->write_error);
  clock.lap("walk, reads and store");
  // What the walk ahead read stands for the walk below only while every
  // write since left its inputs alone: the stamp taken here, after the
  // build (which changes no row) and before any pass, must be the walk's,
  // and each pass below that writes files rows says how many it wrote.
  std::string stamp_after_build;
  if (aside.active()) {
    if (ahead) ahead->start(job_id);
    if (auto r = aside.restore(); !r) return fail(std::move(r.error()));
    clock.lap("BLAKE3 index built");
    // Without the stamp nothing read beside the build is taken.
    if (ahead) {
      auto stamp = change_stamp(db);
      if (stamp) stamp_after_build = std::move(*stamp);
    }
  }
  // Files given a BLAKE3 by same-size hashing, and files whose Takeout
  // links changed, after the build.
  std::uint64_t hashed_after_build = 0;
  std::uint64_t relinked = 0;

  bool complete = false;
  if (!ran->stopped && !token.cancelled()) {
    auto hashed = hash_same_size_files(db, job_id, token, &read::format_light_key);
    if (!hashed) return failed("hashing files of the same size", hashed.error());
    // Each hashed file got its BLAKE3: the totals count it as hashed.
    hashed_after_build = *hashed;
    complete = !token.cancelled();
  }
  clock.lap("same-size hashing");
  if (auto r = write_disk_profiles(db, ran->measured_profiles, *stored); !r)
    return failed("storing disk profiles", r.error());
  // Nothing changed since the passes below last ran to the end: they would
  // write nothing, and the totals are the ones recorded then.
  auto settled = settled_summary(db, job_id);
  if (!settled) return failed("reading the last complete scan", settled.error());
  if (*settled) {
    clock.lap("unchanged since the last complete scan");
    ScanTotals totals = std::move((*settled)->summary);
    totals.complete = complete;
    if (ahead) (void)ahead->take();
    return totals;
  }
  // The disk profiles and the recounts write only `sources` columns that
  // the walk does not read (the totals take the sources' paths when they
  // are written).
  auto recounted = recount_sources(db, sources);
  if (!recounted) return failed("recounting the sources", recounted.error());
  clock.lap("recounts and disk profiles");
  auto linked = takeout::match_takeout_sidecars(db, job_id, recounted->takeout_files, &relinked);
  if (!linked) return failed("matching Takeout sidecars", linked.error());
  clock.lap("takeout matching");
  std::optional<DatedWalk> walked;
  if (ahead) {
    walked = ahead->take();
    // A file linked to a sidecar (or unlinked) may get another best date.
    const bool rewritten = hashed_after_build != 0 || relinked != 0;
    if (walked && (rewritten || walked->stamp() != stamp_after_build)) {
      log_line("INFO", "scan: rows changed after the walk beside the BLAKE3 index; the files are walked again");
      walked.reset();
    } else if (walked) {
      log_line("INFO", "scan: best dates and totals from the walk beside the BLAKE3 index");
    }
  }
  auto totals = walked ? date_and_summarize_scan(db, job_id, std::move(*walked)) : date_and_summarize_scan(db, job_id);
  if (!totals) return failed("dating and totalling the files", totals.error());
  clock.lap("best dates and totals");
  totals->takeout_linked = *linked;
  totals->complete = complete;
  return totals;
}

}  // namespace pm::scan
