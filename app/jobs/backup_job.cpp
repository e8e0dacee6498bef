/*
 * Checks a target folder, claims the backup slot and runs one backup or check on its own thread.
 * While it runs, each report passes through ProgressEmitter, which stores a snapshot and sends
 * only some of them as events. A run that ends normally and a thread that fails both send
 * "backup-done" with the same four fields and then "gate-changed", so the page needs one handler
 * for the end.
 */
#include "app/jobs/backup_job.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/jobs/start.hpp"
#include "core/backup/location.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/db/connection.hpp"
#include "core/library/library_target.hpp"
#include "platform/linux/volumes.hpp"

namespace pm::app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

bool analysis_running(AppState& s) { return s.analysis.is_set(); }

// Stores every report and sends it when its state or phase changed or a
// quarter second passed.
class ProgressEmitter {
 public:
  ProgressEmitter(App& app, AppState& s) : app_(app), s_(s) {}
  // The status is changed in place: refresh_times updates the caller's object before it is copied.
  // The snapshot is stored even when no event follows, so the stored status can be newer than the
  // last one sent.
  void operator()(backup::BackupStatus& status) {
    const auto now = Clock::now();
    backup::refresh_times(status, now);
    auto snapshot = std::make_shared<BackupStatus>();
    // The stored type adds no fields to its base, so assigning through the base copies the whole
    // status.
    static_cast<backup::BackupStatus&>(*snapshot) = status;
    if (auto g = s_.backup_status.lock()) **g = std::move(snapshot);
    // With state and phase unchanged, reports at 0, 100 and 260 ms send the first and the third;
    // the one at 100 ms is only stored. A change of state or phase is sent at once, and a skipped
    // report is not sent later.
    if (sent_ && last_state_ == status.state && last_phase_ == status.phase && now - last_at_ < kProgressEvery)
      return;
    sent_ = true;
    last_state_ = status.state;
    last_phase_ = status.phase;
    last_at_ = now;
    app_.emit("backup-progress", backup::serialize_backup_status(status));
  }

 private:
  App& app_;
  AppState& s_;
  bool sent_ = false;
  std::string last_state_;
  std::string last_phase_;
  Clock::time_point last_at_{};
};

}  // namespace

Result<std::string> require_absolute_path(std::string_view path) {
  const std::string trimmed(text::trim_white_space(path));
  // The empty test must come first, because front() needs a character. "  /mnt/b " gives "/mnt/b",
  // while "mnt/b" and a blank path are refused. A NUL is refused too, since system calls would end
  // the path there.
  if (trimmed.empty() || trimmed.front() != '/' || has_nul(trimmed)) return fail(std::string(library::kNotAbsolute));
  return trimmed;
}

Result<void> start_backup_job(App& app, AppState& s, std::string_view path, backup::BackupKind kind) {
  auto folder = require_absolute_path(path);
  if (!folder) return fail(std::move(folder.error()));
  auto checks = [&]() -> Result<void> {
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    auto lib = backup::finished_library_root(**db, s.job_id);
    if (!lib) return fail(log_io_error(lib.error()));
    auto checked = backup::check_backup_location(**db, s.job_id, *folder, platform::system_volume_queries());
    if (!checked) return fail(std::move(checked.error()));
    return {};
  };
  auto starts = s.lock_starts();
  // A second backup gets its own code, while a build, scan or comparison all answer with the same
  // "busy".
  auto flag = claim_slot<CancelFlag>(starts, s, s.backup, kBackupRunning,
                                     {{is_apply_running, kBackupBusy},
                                      {is_scan_running, kBackupBusy},
                                      {analysis_running, kBackupBusy}},
                                     checks, new_cancel_flag());
  if (!flag) return fail(std::move(flag.error()));
  const std::string kind_text(backup::backup_kind_text(kind));
  return spawn_job(
      s, s.backup, *flag, "backup",
      [&app, &s, folder = *folder, kind, cancel = *flag] { run_backup_job(app, s, folder, kind, cancel); },
      [&app, &s, kind_text](const std::string& why) {
        if (auto g = s.backup_status.lock()) (**g).reset();
        Json done = Json::object();
        done["kind"] = kind_text;
        done["record"] = Json();
        done["cancelled"] = false;
        done["error"] = why;
        app.emit("backup-done", done);
        app.emit("gate-changed", Json());
      });
}

void run_backup_job(App& app, AppState& s, std::string folder, backup::BackupKind kind, CancelFlagPtr cancel) {
  backup::BackupOutcome outcome;
  {
    // This block closes the connection before the slot is released, so a backup started after that
    // does not meet this run's connection. A failed open takes the same way out as a failed run.
    auto db = db::open_job_database(s.data_roots, s.db_path);
    if (!db) {
      outcome.error = std::move(db.error());
    } else {
      ProgressEmitter emit(app, s);
      outcome = backup::run_backup(*db, s.job_id, folder, kind, *cancel, platform::system_volume_queries(),
                                   [&emit](backup::BackupStatus& st) { emit(st); });
    }
  }
  s.backup.clear_if(cancel);
  if (auto g = s.backup_status.lock()) (**g).reset();

  Json done = Json::object();
  done["kind"] = std::string(backup::backup_kind_text(kind));
  // Record and error are null when absent, so the page finds all four keys in each case.
  done["record"] = outcome.record ? backup::serialize_backup_record(*outcome.record) : Json();
  done["cancelled"] = outcome.cancelled;
  if (outcome.error) log_line("ERROR", "backup: " + *outcome.error);
  done["error"] = outcome.error ? Json(*outcome.error) : Json();
  app.emit("backup-done", done);
  app.emit("gate-changed", Json());
}

}  // namespace pm::app
