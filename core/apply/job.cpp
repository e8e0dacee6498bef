/*
 * Runs the library build of one job, from opening its database to storing its receipt, and can be
 * started again after a pause or failure. run_on loads or creates the run row, gathers the plans,
 * roots and counters, and then runs copy, recovery, verify and manifest in that order. The phases
 * share one PhaseInputs and one tracker, whose counters feed the status and whose phase and
 * elapsed time go into the row. A stop inside a phase is written to the row as paused or failed,
 * while a failure outside them goes through failed_before, which only sends a status. Apart from
 * that, a helper deletes a job's scratch files from the side folder.
 */
#include "core/apply/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/analysis/set_aside.hpp"
#include "core/apply/names.hpp"
#include "core/apply/plan.hpp"
#include "core/apply/readback.hpp"
#include "core/apply/sidecars.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/scratch.hpp"
#include "core/library/marker.hpp"
#include "core/library/records.hpp"
#include "core/library/run.hpp"
#include "core/library/staged.hpp"
#include "core/manifest/write.hpp"
#include "core/organize/plan_store.hpp"
#include "core/recovery/pass.hpp"
#include "core/recovery/steps.hpp"
#include "core/repair/effective.hpp"
#include "core/repair/metadata.hpp"
#include "core/scan/diskprofile.hpp"
#include "core/scan/summary.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/staging/staging.hpp"

namespace pm::apply {
namespace {

using recovery::kRecoveryFolder;
constexpr std::size_t kReportedLines = 5;

// Sizes are signed in the database. A plain cast would turn -1 into 18446744073709551615 and swamp
// every sum it enters.
std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// "{n} <what>: {first five lines joined by "; "}".
std::string lines_failure(std::string_view head, const std::vector<std::string>& lines) {
  // The count in front covers all lines, not just those shown: twelve failures read as "12 ..."
  // followed by five texts.
  const std::size_t shown = std::min(lines.size(), kReportedLines);
  std::string joined;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) joined += "; ";
    joined += lines[i];
  }
  return fmt::format("{} {}{}", lines.size(), head, joined);
}

// Steps report a pause as an error with exactly this text, so a caller that adds a prefix to it
// would turn the pause into a failure.
bool is_pause(const std::string& text) { return text == kPausedText; }

// A phase's stop: the pause result or a failure's text.
struct Stop {
  // For a pause the text stays in memory; run_on stores an error text in the row only for a
  // failure.
  bool paused = false;
  std::string text;
};
using PhaseResult = std::expected<void, Stop>;

std::unexpected<Stop> stop_paused() { return std::unexpected(Stop{true, std::string(kPausedText)}); }
// Each phase passes step errors through here, which is where a pause that arrives as an error text
// becomes a paused stop.
std::unexpected<Stop> stop_failed(std::string text) {
  if (is_pause(text)) return stop_paused();
  return std::unexpected(Stop{false, std::move(text)});
}

// The folder plan as a map by file id, the plan brought up to date first.
Result<PlanMap> load_plan_map(db::JobDatabase& db, std::int64_t job_id) {
  // Called for its effect on the stored plan; only its error is looked at, and the destinations
  // are read from the table below.
  auto plan = organize::load_organize_plan(db, job_id);
  if (!plan) return fail(std::move(plan.error()));
  auto st = db.prepare("SELECT file_id, dest FROM organize_files WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  PlanMap out;
  Result<void> bad;
  auto walked = st->for_each_row([&](db::Statement& s) {
    auto dest = s.strict_text(1);
    if (!dest) {
      // `bad` tests true while it holds no error, so this keeps the first unreadable destination.
      // The walk goes on over the remaining rows, but the map is thrown away afterwards.
      if (bad) bad = fail(std::move(dest.error()));
      return;
    }
    out.insert_or_assign(s.int64(0), std::move(*dest));
  });
  if (!walked) return fail(std::move(walked.error()));
  if (!bad) return fail(std::move(bad.error()));
  return out;
}

// The run row of a first start: the library folder checked, the dates
// brought up to date, the set-aside plan and the row written together.
Result<void> create_run_row(db::JobDatabase& db, std::int64_t job_id, const library::VolumeQueries& volumes) {
  auto setting = db::get_setting(db, job_id, db::kSettingLibrary);
  if (!setting) return fail(std::move(setting.error()));
  if (!*setting) return fail(std::string(kNoLibraryText));
  // A missing answer counts as "not a mount point" and "no identity".
  library::VolumeQueries queries = volumes;
  if (!queries.is_mount_point) queries.is_mount_point = [](const std::string&) { return false; };
  if (!queries.volume_identity)
    queries.volume_identity = [](const std::string&) { return std::optional<std::string>(); };
  auto folder = library::check_library_target(db, job_id, **setting, queries);
  if (!folder) return fail(std::move(folder.error()));
  // The dates and the set-aside plan are worked out before the transaction begins, so an early
  // return below gives up only the set-aside rows and the run row.
  if (auto dated = repair::build_effective_dates(db, job_id); !dated) return fail(std::move(dated.error()));
  auto set_aside = analysis::plan_set_aside(db, job_id);
  if (!set_aside) return fail(std::move(set_aside.error()));

  // Without the commit at the end neither the set-aside rows nor the run row stay, so a later
  // start finds no row and does all of this again.
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  // OR IGNORE leaves an existing row as it is when a member would clash with it under a unique
  // key, instead of failing the build.
  auto ins = db.prepare("INSERT OR IGNORE INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES (?1,?2,?3)");
  if (!ins) return fail(std::move(ins.error()));
  for (const auto& item : *set_aside)
    for (const std::int64_t member : item.asset_file_ids) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // must come first on each round.
      ins->reset();
      ins->bind(1, member).bind(2, job_id).bind(3, item.file_id);
      if (auto r = ins->run(); !r) return fail(std::move(r.error()));
    }
  // The time is bound once and used twice, so a new run has equal start and update times.
  auto row = db.prepare(
      "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
      "VALUES (?1,?2,'running','copy',?3,?3)");
  if (!row) return fail(std::move(row.error()));
  row->bind(1, job_id).bind_text(2, *folder).bind(3, library::unix_now());
  if (auto r = row->run(); !r) return fail(std::move(r.error()));
  return tx->commit();
}

// Whether a source of the job lies on a seek-bound disk on the library's
// volume.
Result<bool> shares_seek_bound_disk(db::JobDatabase& db, std::int64_t job_id, std::uint64_t library_key,
                                    const VolumeKeyFn& volume_key) {
  auto kinds = scan::source_disk_kinds(db, job_id);
  if (!kinds) return fail(std::move(kinds.error()));
  // With no seek-bound source the answer is already known, and no path has to be resolved to a
  // volume.
  if (std::none_of(kinds->begin(), kinds->end(), [](const auto& k) { return k.second; })) return false;
  auto st = db.prepare("SELECT id, path FROM sources WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  bool shared = false;
  auto walked = st->for_each_row([&](db::Statement& s) {
    const auto kind = kinds->find(s.int64(0));
    // A source without a known disk kind counts as not seek-bound.
    if (kind == kinds->end() || !kind->second) return;
    // Both keys must come from the same `volume_key` function, or equal volumes would not compare
    // equal.
    if (staging::library_volume_key(std::filesystem::path(std::string(s.text(1))), volume_key) == library_key)
      shared = true;
  });
  if (!walked) return fail(std::move(walked.error()));
  return shared;
}

// What the recovery phase has to place, with the byte total its progress starts from.
struct RecoveryList {
  std::vector<recovery::RecoveryItem> items;
  std::uint64_t bytes = 0;
};

// Set-aside bytes come summed, one item for each primary; merged copies follow with one item each
// and the flag set. Two primaries with 100 and 50 bytes and one merged copy of 30 give three items
// and 180 bytes.
Result<RecoveryList> load_recovery_list(db::JobDatabase& db, std::int64_t job_id) {
  RecoveryList out;
  auto primaries = library::set_aside_bytes_by_primary(db, job_id);
  if (!primaries) return fail(std::move(primaries.error()));
  for (const auto& [primary, bytes] : *primaries) {
    out.items.push_back({primary, to_u64(bytes), false});
    out.bytes += to_u64(bytes);
  }
  auto merged = recovery::list_merged_copies(db, job_id);
  if (!merged) return fail(std::move(merged.error()));
  for (const auto& m : *merged) {
    out.items.push_back({m.file_id, to_u64(m.size), true});
    out.bytes += to_u64(m.size);
  }
  return out;
}

// Everything the phases are handed.
struct PhaseInputs {
  // The references point into run_on's locals and its setup, so this must not outlive that call.
  db::JobDatabase& db;
  std::int64_t job_id;
  const WritableRoots& roots;
  const std::filesystem::path& library;  // canonical, the first root
  LayoutRule layout;
  const repair::EnrichmentInputs& enrichment;
  const ApplyJobSetup& setup;
  LibraryVolume volume;
  std::span<const library::CopyPlanRow> copy_plan;
  std::uint64_t copy_bytes = 0;
  const RecoveryList& recovery;
  ApplyTracker& tracker;
  io::Sys& sys;
};

// A setup without a pause token can never be paused from here.
bool pause_set(const ApplyJobSetup& setup) { return setup.pause && setup.pause->cancelled(); }

// The row is written before the tracker changes, so no status announces a phase the database does
// not have.
Result<void> begin_phase(PhaseInputs& in, std::string_view phase, std::uint64_t files, std::uint64_t bytes) {
  auto row = library::update_apply_run(in.db, in.job_id, "running", phase, in.tracker.elapsed_now(), std::nullopt);
  if (!row) return fail(std::move(row.error()));
  in.tracker.set_phase(phase, files, bytes);
  return {};
}

PhaseResult copy_phase(PhaseInputs& in) {
  if (auto r = begin_phase(in, "copy", in.copy_plan.size(), in.copy_bytes); !r) return stop_failed(r.error());
  ApplyTracker& t = in.tracker;
  CopyPlanSetup cs;
  cs.workers.roots = &in.roots;
  cs.workers.library_root = in.library;
  cs.workers.options = in.setup.options;
  cs.workers.library_volume = in.volume;
  cs.workers.volume_key = in.setup.volume_key;
  cs.workers.pause = in.setup.pause;
  cs.workers.sys = &in.sys;
  cs.workers.reader = in.setup.reader;
  cs.workers.before_item = in.setup.before_item;
  cs.layout = in.layout;
  cs.enrichment = &in.enrichment;
  // A file that cannot be planned counts as handled, for the bar too.
  cs.not_planned = [&t](const library::CopyPlanRow& row) {
    // Counting the file as done lets the bar reach its total even though the phase will end as
    // failed.
    ++t.status.done_files;
    t.status.done_bytes += to_u64(row.size);
    t.work_since += to_u64(row.size);
    t.emit();
  };
  // Work is counted apart from the bar: a 10-byte file adds 10 here and 10 more when it is read
  // back, while the bar's bytes grow by 10 once.
  cs.progress.written = [&t](const CopyPlanItem& item) {
    ++t.status.done_files;
    t.status.done_bytes += item.size;
    t.work_since += item.size;
    t.emit();
  };
  // A failed read-back still cost the reading, so its bytes count as work, but the file does not
  // count as verified.
  cs.progress.read_back = [&t](const ReadBackRequest& request, bool ok) {
    t.work_since += request.size;
    if (ok) ++t.status.verified_files;
    t.emit();
  };
  auto lines = plan_library_copy(in.db, in.job_id, cs, in.copy_plan);
  // An error means the pass itself broke off; the lines are single files that failed.
  if (!lines) return stop_failed(std::move(lines.error()));
  // Failed files are looked at before the pause flag, so a run with both ends as failed and tells
  // which files. The sidecars are written only when no file failed.
  if (!lines->empty()) return stop_failed(lines_failure("file(s) could not be copied; fix and resume: ", *lines));
  if (pause_set(in.setup)) return stop_paused();
  // The sidecars belong to the copy phase: no phase change, no progress.
  auto sidecars = write_metadata_sidecars(in.db, in.job_id, in.roots, in.library, in.enrichment, in.sys);
  if (!sidecars) return stop_failed(std::move(sidecars.error()));
  return {};
}

PhaseResult recovery_phase(PhaseInputs& in) {
  if (auto r = begin_phase(in, "recovery", in.recovery.items.size(), in.recovery.bytes); !r)
    return stop_failed(r.error());
  ApplyTracker& t = in.tracker;
  // The pass counts its verified files from zero, and this keeps the earlier ones in the status: 7
  // from before and 3 from the pass show as 10.
  const std::uint64_t verified_before = t.status.verified_files;
  std::uint64_t bytes_seen = 0;
  recovery::RecoveryPassSetup rs;
  rs.roots = &in.roots;
  rs.library_root = in.library;
  rs.options = in.setup.options;
  rs.library_volume = in.volume;
  rs.volume_key = in.setup.volume_key;
  rs.pause = in.setup.pause;
  rs.sys = &in.sys;
  rs.reader = in.setup.reader;
  rs.on_progress = [&](const recovery::RecoveryProgress& p) {
    t.status.total_files = p.total_files;
    t.status.total_bytes = p.total_bytes;
    t.status.done_files = p.done_files;
    t.status.done_bytes = p.done_bytes;
    t.status.verified_files = verified_before + p.verified_files;
    // Each byte placed is also read back.
    if (p.done_bytes > bytes_seen) t.work_since += 2 * (p.done_bytes - bytes_seen);
    // Keeping the highest value seen stops the same bytes from being counted again after a lower
    // report.
    bytes_seen = std::max(bytes_seen, p.done_bytes);
    t.emit();
  };
  auto end = recovery::run_recovery_pass(in.db, in.job_id, rs, in.recovery.items);
  if (!end) return stop_failed(std::move(end.error()));
  if (*end == recovery::PassEnd::paused) return stop_paused();
  return {};
}

PhaseResult verify_phase(PhaseInputs& in) {
  // Staging is cleared only when copy and recovery have both ended without a stop, so a paused or
  // failed copy phase does not lose its staged files here. This comes before begin_phase, so an
  // error is recorded under the phase the tracker still holds.
  if (auto r = staging::clean_staging(in.roots, in.library, in.sys); !r) return stop_failed(std::move(r.error()));
  // The totals are not known yet; the progress reports below fill them in.
  if (auto r = begin_phase(in, "verify", 0, 0); !r) return stop_failed(r.error());
  ApplyTracker& t = in.tracker;
  std::uint64_t bytes_seen = 0;
  auto report = read_back_unverified_files(
      in.db, in.job_id, in.library, in.volume, in.roots, in.setup.pause, [&](const VerifyProgress& p) {
        t.status.total_files = p.total_files;
        t.status.total_bytes = to_u64(p.total_bytes);
        t.status.done_files = p.done_files;
        t.status.done_bytes = to_u64(p.done_bytes);
        t.status.verified_files = p.verified_files;
        const auto done = to_u64(p.done_bytes);
        // Nothing is written in this phase, so each byte counts once, not twice as in recovery.
        if (done > bytes_seen) t.work_since += done - bytes_seen;
        bytes_seen = std::max(bytes_seen, done);
        t.emit();
      });
  if (!report) return stop_failed(std::move(report.error()));
  // A pause is answered before the failures are looked at, so a paused pass does not list them in
  // its stop.
  if (report->end == VerifyEnd::paused) return stop_paused();
  if (!report->failures.empty())
    return stop_failed(lines_failure("copies failed the read-back: ", report->failures));
  return {};
}

PhaseResult manifest_phase(PhaseInputs& in) {
  if (auto r = begin_phase(in, "manifest", 1, 0); !r) return stop_failed(r.error());
  // The last look at the pause flag in this file; from here the build runs on to its receipt or a
  // failure.
  if (pause_set(in.setup)) return stop_paused();
  auto written = manifest::complete_manifests(in.db, in.job_id, in.roots, in.library, in.sys);
  if (!written) return stop_failed(std::move(written.error()));
  in.tracker.status.done_files = 1;
  in.tracker.emit();
  // The ledger is judged after the manifests are written. If it is incomplete the build ends as
  // failed and no receipt is stored, though the manifests are already there.
  auto ledger = scan::build_ledger_report(in.db, in.job_id);
  if (!ledger) return stop_failed(std::move(ledger.error()));
  if (!scan::ledger_is_complete(*ledger)) return stop_failed("ledger not complete: " + scan::ledger_report_text(*ledger));
  return {};
}

PhaseResult run_apply_phases(PhaseInputs& in) {
  // The order matters: staging may be cleared only after the phases that place files, and the
  // manifests come after the read-back. The first stop ends the loop, so later phases never start
  // on unfinished work.
  for (auto* phase : {copy_phase, recovery_phase, verify_phase, manifest_phase})
    if (auto r = phase(in); !r) return r;
  return {};
}

// The last word of a build that ended before its phases (or while storing
// its receipt): the status as the database has it, failed with the text.
void send_failed_status(const ApplyJobSetup& setup, db::JobDatabase* db, const std::string& text) {
  // Without a database, or when the snapshot cannot be read, a blank status is sent, so the
  // failure is still told.
  ApplyStatus status;
  if (db) {
    if (auto snap = apply_status_snapshot(*db, setup.job_id); snap && *snap) status = std::move(**snap);
  }
  status.state = "failed";
  status.error = text;
  // A failed build has no time left to estimate, and the snapshot may still carry an old one.
  status.eta_secs.reset();
  if (setup.sink.store) setup.sink.store(status);
  if (setup.sink.send) setup.sink.send(status);
}

// Writes nothing to the database: the run row, if there is one, keeps its state, and the next
// start goes by that.
ApplyJobOutcome failed_before(const ApplyJobSetup& setup, db::JobDatabase* db, std::string text) {
  send_failed_status(setup, db, text);
  ApplyJobOutcome out;
  out.end = ApplyEnd::failed;
  out.error = std::move(text);
  out.before_phases = true;
  return out;
}

ApplyJobOutcome run_on(const ApplyJobSetup& setup, db::JobDatabase& db) {
  const std::int64_t job = setup.job_id;
  io::Sys& sys = setup.sys ? *setup.sys : io::posix_sys();
  const auto before = [&](std::string text) { return failed_before(setup, &db, std::move(text)); };

  auto layout_setting = db::get_setting(db, job, db::kSettingLayout);
  if (!layout_setting) return before(std::move(layout_setting.error()));
  LayoutRule layout;  // empty: by month
  // A missing setting differs from "month" too, so the folder plan is used unless the month layout
  // was set explicitly.
  if (*layout_setting != std::optional<std::string>("month")) {
    auto plan = load_plan_map(db, job);
    if (!plan) return before(std::move(plan.error()));
    // copy_phase copies the rule; the shared pointer lets the copies use one read-only map instead
    // of duplicating the plan.
    layout = [plan = std::make_shared<const PlanMap>(std::move(*plan))](const NamingInput& in) {
      return plan_destination(*plan, in);
    };
  }

  auto existing = library::load_apply_run(db, job);
  if (!existing) return before(std::move(existing.error()));
  // An existing row means a resumed build: the library folder is not checked again and the
  // set-aside plan stays as first stored.
  if (!*existing) {
    if (auto made = create_run_row(db, job, setup.volumes); !made) return before(std::move(made.error()));
  }
  // Read again so that a first start and a resume both go on from the stored row, with the library
  // path as the check returned it.
  auto loaded = library::load_apply_run(db, job);
  if (!loaded) return before(std::move(loaded.error()));
  if (!*loaded) return before("the build's run row is missing");
  const library::ApplyRun run = std::move(**loaded);
  {
    // The registry lock lasts for this block only and is released before the long work below.
    auto held = lock_staged_registry();
    forget_staged_index(held, run.library);
  }

  // A finished build answers from its stored receipt without touching the library. If the row says
  // done but has no receipt, the phases run again and build one.
  if (run.state == "done") {
    auto receipt = load_receipt(db, job);
    if (!receipt) return before(std::move(receipt.error()));
    if (*receipt) {
      ApplyJobOutcome out;
      out.end = ApplyEnd::done;
      out.receipt = std::move(**receipt);
      return out;
    }
  }

  auto copy_plan = library::load_copy_plan(db, job);
  if (!copy_plan) return before(std::move(copy_plan.error()));
  std::uint64_t copy_bytes = 0;
  for (const auto& row : *copy_plan) copy_bytes += to_u64(row.size);
  auto recovery_list = load_recovery_list(db, job);
  if (!recovery_list) return before(std::move(recovery_list.error()));

  auto roots = library_writable_roots(run.library, sys);
  if (!roots) return before(std::move(roots.error()));
  // The phases take the library path from the writable roots rather than from the row's text, so
  // it matches the root that writes are checked against.
  const std::filesystem::path library = roots->roots.front();

  LibraryVolume volume;
  volume.volume_key = staging::library_volume_key(library, setup.volume_key);
  auto shared = shares_seek_bound_disk(db, job, volume.volume_key, setup.volume_key);
  if (!shared) return before(std::move(shared.error()));
  volume.shares_seek_bound_disk = *shared;
  // The mutex is made only when reading and writing would compete for one seek-bound disk. It
  // hangs on the roots by shared pointer, so copies of the roots share the same lock, and it must
  // be set before any writer starts.
  if (volume.shares_seek_bound_disk) roots->write_lock = std::make_shared<std::mutex>();

  if (auto m = ensure_folder_marker(*roots, library, MarkerRole::library, sys); !m) return before(std::move(m.error()));
  if (auto m = ensure_folder_marker(*roots, library / kRecoveryFolder, MarkerRole::recovery, sys); !m)
    return before(std::move(m.error()));

  // Marks the run as running again without an error text, keeping the stored phase and elapsed
  // seconds until the copy phase begins.
  if (auto r = library::update_apply_run(db, job, "running", run.phase, run.elapsed_secs, std::nullopt); !r)
    return before(std::move(r.error()));

  auto recorded = recorded_work(db, job);
  if (!recorded) return before(std::move(recorded.error()));
  // Copies that earlier runs placed but did not read back are passed in, so that their reading is
  // part of the work left.
  auto remaining = remaining_work(db, job, recorded->unverified);
  if (!remaining) return before(std::move(remaining.error()));
  auto verified = count_verified_library_files(db, job);
  if (!verified) return before(std::move(verified.error()));
  // Starting from the stored seconds and finished work makes a resumed build continue its clock
  // and progress instead of starting at zero.
  ApplyTracker tracker(setup.sink, run.elapsed_secs, recorded->done, *remaining,
                       setup.clock ? setup.clock : MonotonicClock(std::chrono::steady_clock::now));
  tracker.status.verified_files = *verified;

  auto inputs = repair::load_enrichment_inputs(db, job);
  if (!inputs) return before(std::move(inputs.error()));

  // The layout is moved in and must not be used here afterwards; the plans and inputs are passed
  // by reference and stay alive until run_on returns.
  PhaseInputs in{db,      job,       *roots,   library, std::move(layout), *inputs, setup, volume, *copy_plan,
                 copy_bytes, *recovery_list, tracker, sys};
  auto phases = run_apply_phases(in);

  if (!phases) {
    const Stop& stop = phases.error();
    // Taken from the tracker, because `run.phase` is still the phase loaded before this start.
    const std::string phase = tracker.status.phase;
    auto row = stop.paused ? library::update_apply_run(db, job, "paused", phase, tracker.elapsed_now(), std::nullopt)
                           : library::update_apply_run(db, job, "failed", phase, tracker.elapsed_now(), stop.text);
    // If the stop cannot be stored, the outcome is a failure even when the stop was a pause.
    if (!row) return before(std::move(row.error()));
    ApplyJobOutcome out;
    if (stop.paused) {
      tracker.status.state = "paused";
      tracker.status.error.reset();
      out.end = ApplyEnd::paused;
    } else {
      tracker.status.state = "failed";
      tracker.status.error = stop.text;
      out.end = ApplyEnd::failed;
      out.error = stop.text;
    }
    tracker.emit();
    return out;
  }

  auto receipt = build_receipt(db, job, run.library);
  if (!receipt) return before(std::move(receipt.error()));
  {
    // The receipt goes in before the state becomes done. If the build is cut off between the two
    // writes, the row is not yet done and the next start simply runs the phases again.
    auto st = db.prepare("UPDATE apply_runs SET receipt=?2 WHERE job_id=?1");
    if (!st) return before(std::move(st.error()));
    st->bind(1, job).bind_text(2, serialize_receipt(*receipt));
    if (auto r = st->run(); !r) return before(std::move(r.error()));
  }
  if (auto r = library::update_apply_run(db, job, "done", "done", tracker.elapsed_now(), std::nullopt); !r)
    return before(std::move(r.error()));
  // The status turns to done only once the row says so, so nobody is told of a finish the database
  // does not know.
  tracker.status.state = "done";
  tracker.status.error.reset();
  tracker.complete_work();
  tracker.set_phase("done", 0, 0);
  ApplyJobOutcome out;
  out.end = ApplyEnd::done;
  out.receipt = std::move(*receipt);
  return out;
}

}  // namespace

ApplyJobOutcome run_apply_job(const ApplyJobSetup& setup) {
  // The database is opened under these roots, so without them there is none to take a status from.
  if (!setup.data_roots) return failed_before(setup, nullptr, "no data folder roots for the build");
  auto db = db::open_job_database(*setup.data_roots, setup.db_path);
  if (!db) return failed_before(setup, nullptr, std::move(db.error()));
  return run_on(setup, *db);
}

std::uint64_t remove_side_scratch_files(const WritableRoots& data_roots, const std::filesystem::path& db_path,
                                        std::int64_t job_id, io::Sys& sys) {
  const auto folder = db_path.parent_path() / "side";
  const std::string prefix = sidestore::store_prefix(job_id);
  std::vector<std::filesystem::path> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A missing or unreadable side folder means there is nothing to remove, not an error.
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return 0;
    const std::string name = it->path().filename().string();
    // Both ends of the name must match, which leaves the job's other side files, and scratch files
    // without its prefix, alone.
    if (name.starts_with(prefix) && name.ends_with(sidestore::kScratchSuffix)) names.push_back(it->path());
  }
  // The names are gathered first and deleted later, because it is unspecified whether a directory
  // iterator notices entries removed during the walk. Sorting gives a fixed order of deletion.
  std::sort(names.begin(), names.end());
  std::uint64_t removed = 0;
  for (const auto& path : names) {
    auto r = remove_scratch_file(data_roots, path, sys);
    // The first failed removal ends the work, and the count returned covers the files removed
    // until then.
    if (!r) break;
    if (*r) ++removed;
  }
  return removed;
}

}  // namespace pm::apply
