// The backup job's flow, its progress record and its stored runs.
//
// `create` copies every file the library's manifest lists, then the
// library's proof files (its manifests), into the backup folder, leaving
// anything already there untouched; `verify` reads an existing backup back
// against the manifest and writes nothing. Either ends with one row in
// `backup_runs` (the gate reads it) unless it failed before the files: then
// there is no row and the failure's text. The cancel flag is read before
// each file, never inside one.
// Thread safety: run_backup runs on the job's thread with its own
// connection; `report` is called on that thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/copy.hpp"
#include "core/base/cancel.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/library/library_target.hpp"

namespace pm::backup {

enum class BackupKind : std::uint8_t { create, verify };
std::string_view backup_kind_text(BackupKind kind);

inline constexpr std::string_view kBackupNotFound = "backup_not_found";
inline constexpr std::string_view kCancelledText = "cancelled";
// The library's proof files, in the order they are copied.
inline constexpr std::string_view kProofFiles[] = {"bagit.txt", "manifest-blake3.txt", "manifest-sha256.txt",
                                                   "manifest.csv"};

// The progress record of a running job.
struct BackupStatus {
  std::string kind;
  std::string state;  // running, then done, failed or cancelled
  std::string phase;  // copy, proof, verify, then done
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t copied = 0;
  std::uint64_t already_there = 0;
  std::uint64_t problems = 0;
  std::optional<double> eta_secs;
  double elapsed_secs = 0;
  std::optional<std::string> error;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Sets elapsed_secs and eta_secs from the start time and the bytes done.
void refresh_times(BackupStatus& status, std::chrono::steady_clock::time_point now);

Json serialize_backup_status(const BackupStatus& status);
Json serialize_backup_record(const BackupRecord& record);

// Creates `backup_runs` and its index when missing.
[[nodiscard]] Result<void> ensure_backup_table(db::JobDatabase& db);

// Decides the result, stores the row (setting `id` and `finished_at`),
// finishes the status and reports it. A cancelled run answers the failure
// "cancelled" after its row is stored.
[[nodiscard]] Result<BackupRecord> insert_backup_run(db::JobDatabase& db, std::int64_t job_id, BackupRecord record,
                                                     BackupStatus& status, bool cancelled,
                                                     const std::function<void(BackupStatus&)>& report);

// Every run of the job, newest first; creates the table when missing.
[[nodiscard]] Result<std::vector<BackupRecord>> load_backup_runs(db::JobDatabase& db, std::int64_t job_id);

// The job's newest run, none when it has none; creates the table when missing.
[[nodiscard]] Result<std::optional<BackupRecord>> newest_backup_run(db::JobDatabase& db, std::int64_t job_id);

// The folders of the job's earlier backups, each once.
[[nodiscard]] Result<std::vector<std::string>> backup_folders(db::JobDatabase& db, std::int64_t job_id);

struct BackupOutcome {
  std::optional<BackupRecord> record;  // stored and not cancelled
  bool cancelled = false;
  std::optional<std::string> error;  // failure before or while storing
};

// The whole job on `db`: checks, then the kind's loop, then the row.
// `report` receives every progress update (before the throttle).
BackupOutcome run_backup(db::JobDatabase& db, std::int64_t job_id, std::string_view folder, BackupKind kind,
                         const CancelFlag& cancel, const library::VolumeQueries& volumes,
                         const std::function<void(BackupStatus&)>& report, io::Sys& sys = io::posix_sys());

}  // namespace pm::backup
