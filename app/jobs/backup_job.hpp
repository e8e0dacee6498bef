// The backup job's thread "backup": one backup (create) or backup check
// (verify) at a time, started by the backup commands. Its progress goes to
// AppState.backup_status and, at most four times a second per phase, to
// "backup-progress"; its end to "backup-done" {kind, record, cancelled,
// error} and then "gate-changed". The slot and the snapshot are emptied
// before "backup-done" goes out, so a new backup may start once it arrives.
// Thread safety: start_backup_job runs on the command thread; the job body
// on its own thread with its own database connection.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/backup/job.hpp"
#include "core/base/cancel.hpp"
#include "core/base/result.hpp"

namespace pm::app {

struct BackupStatus : backup::BackupStatus {};

// Refusals of start_backup_job besides the location check's codes.
inline constexpr std::string_view kBackupRunning = "backup_running";
inline constexpr std::string_view kBackupBusy = "busy";

// `path` without white space at its ends when it is absolute, else
// "not_absolute".
[[nodiscard]] Result<std::string> require_absolute_path(std::string_view path);

// Checks and starts the thread; see the command comment in
// app/commands/backup.hpp for the refusals.
[[nodiscard]] Result<void> start_backup_job(App& app, AppState& s, std::string_view path, backup::BackupKind kind);

// The thread body.
void run_backup_job(App& app, AppState& s, std::string folder, backup::BackupKind kind, CancelFlagPtr cancel);

}  // namespace pm::app
