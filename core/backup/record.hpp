// The stored record of backups: one `backup_runs` row per backup or check
// of a backup. Like the verification record, the table is made on demand:
// every writer and reader runs its creating batch first.
// Thread safety: plain statements on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::backup {

// "CREATE TABLE IF NOT EXISTS backup_runs" and its index `backup_runs_job`.
extern const std::string_view kBackupRunsBatch;

struct BackupRecord {
  std::int64_t id = 0;
  std::string kind;  // create | verify
  std::string path;  // the backup folder as resolved
  std::string library;
  std::int64_t started_at = 0, finished_at = 0;
  std::int64_t files = 0, bytes = 0, ok_files = 0, copied = 0, already_there = 0;
  std::int64_t missing = 0, mismatched = 0, conflicts = 0, unreadable = 0;
  std::string result;  // ok | failed | cancelled
  bool same_volume = false;
  std::string manifest_fingerprint;
  std::vector<std::string> detail;  // the first problems
};

// Runs kBackupRunsBatch; fails with the database's text.
[[nodiscard]] Result<void> ensure_backup_runs_table(db::JobDatabase& db);

// The job's runs, newest first (descending id), after making the table; or
// the database's text. A `detail` that is not a JSON list of texts reads as
// an empty list.
[[nodiscard]] Result<std::vector<BackupRecord>> load_backup_runs(db::JobDatabase& db, std::int64_t job_id);

// The job's newest run, none when it has none, or the database's text. The
// table must exist.
[[nodiscard]] Result<std::optional<BackupRecord>> newest_backup_run(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::backup
