#include "core/scan/driver.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/log.hpp"
#include "core/read/light_key.hpp"
#include "core/scan/pipeline.hpp"
#include "core/scan/recount.hpp"
#include "core/scan/same_size.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/store.hpp"
#include "core/sidestore/candidates.hpp"
#include "core/takeout/matching.hpp"

namespace pm::scan {
namespace {

// Sets the BLAKE3 index aside when the scan brings many new rows: the files
// the pre-count found beyond the sources' previous rows. Without the
// pre-count's totals nothing is set aside. Only speed depends on it: when
// the table cannot be counted or the index dropped, the scan goes on with it.
HashIndexAside hash_index_aside_for(db::JobDatabase& db, const Precount& pre, const PreviousRows& previous) {
  if (!pre.totals) return {};
  std::uint64_t known = 0;
  for (const auto& [source, rows] : previous) known += rows.size();
  const std::uint64_t found = pre.totals->files;
  if (found < known + kHashIndexAsideRows) return {};
  // Finished before the drop: an open statement would lock the table.
  const auto table_rows = db.query_int64("SELECT count(*) FROM files");
  if (!table_rows || !*table_rows) return {};
  if (!hash_index_aside_pays(found - known, static_cast<std::uint64_t>(**table_rows))) return {};
  auto aside = HashIndexAside::drop(db, static_cast<std::uint64_t>(**table_rows) + (found - known));
  if (!aside) {
    log_line("WARN", fmt::format("the files index on BLAKE3 stays while storing: {}", aside.error()));
    return {};
  }
  return std::move(*aside);
}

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
  if (!pre) return fail(std::move(pre.error()));
  if (!previous) return fail(std::move(previous.error()));
  if (!candidates) return fail(std::move(candidates.error()));
  clock.lap("pre-count, previous rows and candidates");
  auto stored = load_disk_profiles(db, job_id);
  if (!stored) return fail(std::move(stored.error()));
  clock.lap("disk profiles loaded");

  ScanContext ctx(token, options);
  ctx.previous = &*previous;
  ctx.size_counts = pre->size_counts ? &*pre->size_counts : nullptr;
  PipelineInput input{&groups, pre->listings.empty() ? nullptr : &pre->listings, &*stored};
  // Built again before anything reads it: right after the pipeline, or on
  // the way out when the scan fails.
  auto aside = hash_index_aside_for(db, *pre, *previous);
  auto ran = run_pipeline(ctx, input, [&](std::span<ScannedFile* const> batch) {
    return store_scanned_files(db, job_id, batch);
  });
  if (!ran) return fail(std::move(ran.error()));
  if (ran->write_error) return fail(std::move(*ran->write_error));
  clock.lap("walk, reads and store");
  if (aside.active()) {
    if (auto r = aside.restore(); !r) return fail(std::move(r.error()));
    clock.lap("BLAKE3 index built");
  }

  bool complete = false;
  if (!ran->stopped && !token.cancelled()) {
    auto hashed = hash_same_size_files(db, job_id, token, &read::format_light_key);
    if (!hashed) return fail(std::move(hashed.error()));
    complete = !token.cancelled();
  }
  clock.lap("same-size hashing");
  if (auto r = write_disk_profiles(db, ran->measured_profiles, *stored); !r) return fail(std::move(r.error()));
  // Nothing changed since the passes below last ran to the end: they would
  // write nothing, and the totals are the ones recorded then.
  auto settled = settled_summary(db, job_id);
  if (!settled) return fail(std::move(settled.error()));
  if (*settled) {
    clock.lap("unchanged since the last complete scan");
    ScanTotals totals = std::move((*settled)->summary);
    totals.complete = complete;
    return totals;
  }
  auto recounted = recount_sources(db, sources);
  if (!recounted) return fail(std::move(recounted.error()));
  clock.lap("recounts and disk profiles");
  auto linked = takeout::match_takeout_sidecars(db, job_id, recounted->takeout_files);
  if (!linked) return fail(std::move(linked.error()));
  clock.lap("takeout matching");
  auto totals = date_and_summarize_scan(db, job_id);
  if (!totals) return fail(std::move(totals.error()));
  clock.lap("best dates and totals");
  totals->takeout_linked = *linked;
  totals->complete = complete;
  return totals;
}

}  // namespace pm::scan
