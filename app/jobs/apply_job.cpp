/*
 * Claims the build slot, runs the library build on its own thread and reports a failure to the
 * page. The pause flag made at the claim ties the steps together: the slot holds it, the thread
 * captures it, the build is handed it as its stop signal, and the slot is released by it at the
 * end. The start lock is held from before the claim until the spawn has answered.
 */
#include "app/jobs/apply_job.hpp"

#include <memory>
#include <utility>

#include "app/jobs/start.hpp"
#include "core/apply/job.hpp"
#include "core/base/log.hpp"
#include "core/library/run.hpp"
#include "platform/linux/mountinfo.hpp"
#include "platform/linux/volumes.hpp"

namespace pm::app {
namespace {

bool analysis_running(AppState& s) { return s.analysis.is_set(); }

// The slot's own "busy" answer; never shown, a running build answers
// already_running.
constexpr std::string_view kOwnBusy = "apply_running";

}  // namespace

Result<ApplyStart> start_apply_job(App& app, AppState& s) {
  // A failed read and an unknown library folder are separate refusals, and only the failed read is
  // logged. The database lock ends with this lambda, so it is not held while the thread starts.
  auto checks = [&]() -> Result<void> {
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    auto root = library::library_root(**db, s.job_id);
    if (!root) return fail(log_io_error(root.error()));
    if (!*root) return fail(std::string(kApplyNoLibrary));
    return {};
  };
  auto starts = s.lock_starts();
  auto flag = claim_slot<CancelFlag>(starts, s, s.apply, kOwnBusy,
                                     {{is_scan_running, kApplyWaitForScan},
                                      {analysis_running, kApplyWaitForScan},
                                      {backup_running_flag, kApplyBackupRunning}},
                                     checks, new_cancel_flag());
  if (!flag) {
    // Refusals are told apart by text alone, so kOwnBusy must differ from the others; a match
    // becomes a normal answer, not an error.
    if (flag.error() == kOwnBusy) return ApplyStart::already_running;
    return fail(std::move(flag.error()));
  }
  auto spawned = spawn_job(
      s, s.apply, *flag, "apply", [&app, &s, pause = *flag] { run_apply_job(app, s, pause); },
      [&app, &s](const std::string& why) {
        if (auto g = s.apply_status.lock()) (**g).reset();
        // The screen follows the progress, not the error: it must hear the end.
        apply::ApplyStatus failed;
        failed.state = "failed";
        failed.error = why;
        app.emit("apply-progress", apply::apply_status_json(failed));
        app.emit("apply-error", Json(why));
      });
  if (!spawned) return fail(std::move(spawned.error()));
  return ApplyStart::started;
}

void run_apply_job(App& app, AppState& s, CancelFlagPtr pause) {
  apply::ApplyJobSetup setup;
  setup.data_roots = &s.data_roots;
  setup.db_path = s.db_path;
  setup.job_id = s.job_id;
  // The setup only borrows the flag; the by-value `pause` keeps it alive until this function
  // returns.
  setup.pause = pause.get();
  setup.volumes = platform::system_volume_queries();
  setup.volume_key = [](std::string_view path) { return platform::volume_key(path); };
  // Each update swaps in a new const object, so a reader that copied the old pointer keeps an
  // unchanging snapshot.
  setup.sink.store = [&s](const apply::ApplyStatus& status) {
    if (auto g = s.apply_status.lock()) **g = std::make_shared<const apply::ApplyStatus>(status);
  };
  setup.sink.send = [&app](const apply::ApplyStatus& status) {
    app.emit("apply-progress", apply::apply_status_json(status));
  };
  if (auto gate = s.build_gate())
    setup.before_item = [gate, flag = pause.get()](std::size_t) { gate->wait(*flag); };
  const auto outcome = apply::run_apply_job(setup);

  s.apply.clear_if(pause);
  if (auto g = s.apply_status.lock()) (**g).reset();
  if (outcome.end == apply::ApplyEnd::failed && outcome.error) {
    log_line("ERROR", "apply: " + *outcome.error);
    app.emit("apply-error", Json(*outcome.error));
  }
  // Without a verified receipt the scratch files stay. A failed removal is ignored and does not
  // change the reported outcome.
  if (outcome.receipt && outcome.receipt->verified)
    (void)apply::remove_side_scratch_files(s.data_roots, s.db_path, s.job_id);
}

}  // namespace pm::app
