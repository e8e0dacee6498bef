/*
 * Turns recovery items into one ordered list of steps, sends the copy steps through the apply
 * pipeline and records the outcomes in list order. The pipeline numbers only the copies, so a
 * table of positions ties its indexes back to the list. The hooks share that list, one result slot
 * per copy and a cursor over what is already recorded. Steps without a copy are recorded when the
 * cursor passes them, between copies or after the last one.
 */
#include "core/recovery/pass.hpp"

#include "core/library/marker.hpp"
#include "core/recovery/set_aside.hpp"
#include "core/scan/diskprofile.hpp"

namespace pm::recovery {

Result<PassEnd> run_recovery_pass(db::JobDatabase& conn, std::int64_t job_id, const RecoveryPassSetup& setup,
                                  std::span<const RecoveryItem> items) {
  const auto paused = [&] { return setup.pause && setup.pause->cancelled(); };
  if (paused()) return PassEnd::paused;
  if (!setup.roots) return fail("the recovery pass has no writable roots");
  const WritableRoots& roots = *setup.roots;
  io::Sys& sys = setup.sys ? *setup.sys : io::posix_sys();
  // The folder says what it is before anything lands in it.
  if (auto marked = ensure_folder_marker(roots, setup.library_root / kRecoveryFolder, MarkerRole::recovery, sys);
      !marked)
    return fail(std::move(marked.error()));
  // One planner serves the whole pass, so a path chosen for one item counts as used for the items
  // after it.
  auto planner = Planner::create(conn, job_id, setup.library_root, setup.sys);
  if (!planner) return fail(std::move(planner.error()));

  std::vector<RecoveryStep> steps;
  std::optional<std::string> step_error;
  for (const RecoveryItem& item : items) {
    if (item.merged) {
      auto step = recovery_step(*planner, conn, job_id, roots, item.file_id);
      if (!step) {
        step_error = std::move(step.error());
        break;
      }
      steps.push_back(std::move(*step));
    } else {
      // The answer holds all steps of the item or none, so an item that fails part-way adds
      // nothing to the list.
      auto made = apply_file(*planner, conn, job_id, roots, item.file_id);
      if (!made) {
        step_error = std::move(made.error());
        break;
      }
      for (auto& s : *made) steps.push_back(std::move(s));
    }
  }

  // With the steps copy, done, copy this becomes {0, 2}: pipeline item 1 is step 2.
  std::vector<std::size_t> positions;  // of the copy steps, in step order
  std::vector<apply::PipelineItem> placed;
  RecoveryProgress progress;
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (const auto* c = std::get_if<CopyStep>(&steps[i])) {
      positions.push_back(i);
      const auto size = static_cast<std::uint64_t>(c->copy.file.size);
      placed.push_back(apply::PipelineItem{
          c->copy.file.source_id,
          c->copy.source_root ? std::make_shared<const std::filesystem::path>(*c->copy.source_root) : nullptr, size});
      progress.total_bytes += size;
    }
  progress.total_files = positions.size();
  const auto emit = [&] {
    if (setup.on_progress) setup.on_progress(progress);
  };
  // Reports the totals before any copying, so a pass without copies still gives one report.
  emit();
  const auto copy_at = [&](std::size_t i) -> RecoveryCopy& { return std::get<CopyStep>(steps[positions[i]]).copy; };

  // Steps that need no copy are recorded as the finishing point passes them.
  std::size_t saved = 0;
  // Records from the cursor up to `end`, leaving copies to the finish hook. The cursor moves on
  // only after a step is recorded, so later calls do not repeat one.
  const auto record_decided = [&](std::size_t end) -> Result<void> {
    for (; saved < end; ++saved) {
      if (std::holds_alternative<CopyStep>(steps[saved])) continue;
      if (auto r = record_step(conn, job_id, steps[saved]); !r) return fail(std::move(r.error()));
    }
    return {};
  };

  apply::PipelineSetup ps;
  ps.items = placed;
  ps.options = setup.options;
  ps.library_volume = setup.library_volume;
  ps.roots = setup.roots;
  ps.library_root = setup.library_root;
  ps.volume_key = setup.volume_key;
  ps.pause = setup.pause;
  ps.memory = setup.memory;
  ps.sys = setup.sys;
  ps.reader = setup.reader;
  ps.before_item = setup.before_item;
  ps.on_read_batch = setup.on_read_batch;
  if (!placed.empty()) {
    auto kinds = scan::source_disk_kinds(conn, job_id);
    if (!kinds) return fail(std::move(kinds.error()));
    ps.seek_bound = std::move(*kinds);
  }

  // The copy hook fills a slot and the finish hook empties it. The vector has its full size from
  // the start, so it is not reallocated while writers fill their slots.
  std::vector<std::optional<Planner::CopyResult>> results(placed.size());
  apply::PipelineHooks hooks;
  hooks.copy = [&](std::size_t i, apply::WriterContext& writer) {
    results[i].emplace(copy_to_recovery(copy_at(i), roots, writer.zip_cache, writer.disk_lock, *writer.sys));
  };
  hooks.finish = [&](std::size_t i) -> Result<std::optional<apply::ReadBackRequest>> {
    // Decided steps ahead of this copy go first to keep list order. With positions {0, 2},
    // finishing item 1 records step 1 here, and the cursor then moves to 3, past the copy itself.
    if (auto r = record_decided(positions[i]); !r) return fail(std::move(r.error()));
    saved = positions[i] + 1;
    RecoveryCopy& copy = copy_at(i);
    auto recorded = planner->record(conn, job_id, roots, copy, std::move(*results[i]));
    results[i].reset();
    if (!recorded) return fail(std::move(recorded.error()));
    // A read-back needs both a file in the library and a hash to compare it with.
    if (!recorded->outcome.library_path || !recorded->blake3) return std::optional<apply::ReadBackRequest>();
    return apply::ReadBackRequest{0, recorded->outcome.file_id, *recorded->outcome.library_path,
                                  std::move(*recorded->blake3), static_cast<std::uint64_t>(copy.file.size)};
  };
  hooks.record_read_back = [&](const apply::ReadBackRequest& r, const apply::ReadBackOutcome& outcome) -> Result<bool> {
    auto verdict = apply::record_library_verified(conn, job_id, r.file_id, r.expected_blake3, outcome);
    if (!verdict) return fail(std::move(verdict.error()));
    return verdict->ok;
  };
  hooks.on_written = [&](std::size_t i) {
    ++progress.done_files;
    progress.done_bytes += placed[i].size;
    emit();
  };
  hooks.on_read_back = [&](const apply::ReadBackRequest&, bool ok) {
    if (!ok) return;
    ++progress.verified_files;
    emit();
  };
  auto written = apply::run_pipeline(ps, hooks);
  if (!written) return fail(std::move(written.error()));
  // Unwritten copies and the steps after the first of them wait for the
  // next build.
  if (*written < placed.size() && paused()) return PassEnd::paused;
  // No finish call passes the steps after the last copy, so they are recorded here; with no copies
  // at all that is the whole list.
  if (auto r = record_decided(steps.size()); !r) return fail(std::move(r.error()));
  if (step_error) return fail(std::move(*step_error));
  return PassEnd::finished;
}

}  // namespace pm::recovery
