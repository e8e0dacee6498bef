/*
 * Starts, stops and reports backup runs, and judges a folder before a run is started. Creating and
 * verifying share one start path and differ only in the kind passed on. Progress comes from a
 * snapshot kept in the application state, so polling it takes no database lock, while the folder
 * check and the list of runs hold that lock until they return.
 */
#include "app/commands/backup.hpp"

#include <string>
#include <utility>

#include "app/jobs/backup_job.hpp"
#include "app/state.hpp"
#include "core/backup/job.hpp"
#include "core/backup/location.hpp"
#include "core/base/paths.hpp"
#include "platform/linux/volumes.hpp"

namespace pm::app {
namespace {

Result<Json> start(Call& c, backup::BackupKind kind) {
  auto path = c.args().text("path");
  if (!path) return fail(std::move(path.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  if (auto started = start_backup_job(c.app(), **s, *path, kind); !started) return fail(std::move(started.error()));
  return Json();
}

Result<Json> start_backup(Call& c) { return start(c, backup::BackupKind::create); }
Result<Json> start_backup_verify(Call& c) { return start(c, backup::BackupKind::verify); }

Result<Json> cancel_backup(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  return Json(request_stop((*s)->backup));
}

Result<Json> backup_status(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Tested before the snapshot is read, so one still stored after the flag has dropped is not
  // shown as progress.
  if (!backup_running_flag(**s)) return Json();
  std::shared_ptr<const BackupStatus> snapshot;
  // Only the shared pointer is copied under the lock; the snapshot stays alive through it while
  // the JSON is built. If the lock cannot be had, the pointer stays null and the answer is null.
  if (auto g = (*s)->backup_status.lock()) snapshot = **g;
  if (!snapshot) return Json();
  return backup::serialize_backup_status(*snapshot);
}

// A refused folder is still a successful reply: the reason goes into `refused`, which is null when
// `ok` is true. Command errors are left for requests that could not be judged.
Json target_reply(const std::string& folder, const Result<std::string>& refusal) {
  Json j = Json::object();
  j["folder"] = folder;
  j["ok"] = refusal.has_value();
  j["refused"] = refusal ? Json() : Json(refusal.error());
  return j;
}

Result<Json> backup_check_target(Call& c) {
  auto arg = c.args().text("path");
  if (!arg) return fail(std::move(arg.error()));
  auto path = require_absolute_path(*arg);
  if (!path) return fail(std::move(path.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Held through the file-system checks, as the start's checks hold it.
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  auto lib = backup::finished_library_root(**db, (*s)->job_id);
  // Without a finished library no backup folder can be proposed, so the reply repeats the path as
  // it was given.
  if (!lib) return target_reply(*arg, fail(std::move(lib.error())));
  const auto chosen = backup::propose_backup_folder(*path, *lib);
  // Judges the proposed folder, not the chosen one, and the reply names that same folder, so the
  // verdict and the name belong together.
  auto checked =
      backup::check_backup_location(**db, (*s)->job_id, chosen.native(), platform::system_volume_queries());
  return target_reply(display_path(chosen.native()), checked);
}

Result<Json> backup_records(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  auto runs = backup::load_backup_runs(**db, (*s)->job_id);
  if (!runs) return fail(log_io_error(runs.error()));
  Json out = Json::array();
  for (const auto& r : *runs) out.push_back(backup::serialize_backup_record(r));
  return out;
}

}  // namespace

void register_backup_commands(CommandTable& table) {
  table.add("start_backup", Mode::sync, start_backup);
  table.add("start_backup_verify", Mode::sync, start_backup_verify);
  table.add("cancel_backup", Mode::sync, cancel_backup);
  table.add("backup_status", Mode::sync, backup_status);
  table.add("backup_check_target", Mode::async, backup_check_target);
  table.add("backup_records", Mode::async, backup_records);
}

}  // namespace pm::app
