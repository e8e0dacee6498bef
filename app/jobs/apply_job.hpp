// The library build's thread "apply": one build at a time, started by
// `start_apply` and paused through the pause flag in AppState.apply. Its
// status goes to AppState.apply_status at every update and, at most four
// times a second per state and phase, to "apply-progress"; a failure (never
// a pause) is logged and sent as "apply-error" with its text. The slot and
// the stored status are emptied before "apply-error" goes out, so a new
// start may follow it at once.
// Thread safety: start_apply_job runs on the command thread; the job body
// on its own thread with its own database connection.
#pragma once
#include <string_view>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/apply/status.hpp"
#include "core/base/cancel.hpp"
#include "core/base/result.hpp"

namespace pm::app {

// Refusals of start_apply_job, in the order they are tested.
inline constexpr std::string_view kApplyWaitForScan = "Wait for the scan and the comparison to finish.";
inline constexpr std::string_view kApplyBackupRunning = "backup_running";
inline constexpr std::string_view kApplyNoLibrary = "no_library";

enum class ApplyStart {
  started,
  already_running,  // a build runs: nothing was done
};

// Checks and starts the build thread: a poisoned slot (its text), a build
// running (already_running), a scan or comparison running, a backup
// running, the command connection's text, a database error (logged), no
// library folder known; then the thread, whose start failure empties the
// slot and is answered (logged).
[[nodiscard]] Result<ApplyStart> start_apply_job(App& app, AppState& s);

// The thread body: the build with AppState's data roots, database path and
// job, then the finish (slot and status emptied, the error reported, the
// side store's scratch files of a proven library removed).
void run_apply_job(App& app, AppState& s, CancelFlagPtr pause);

}  // namespace pm::app
