// The record of library verifications: one `verify_runs` row per check of a
// library against its manifests. The table is not part of the migrated
// schema; every writer and reader runs its creating batch first, so a job
// that was never verified reads no rows instead of failing.
// Thread safety: plain statements on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::manifest {

// "CREATE TABLE IF NOT EXISTS verify_runs" and its index `verify_runs_job`.
extern const std::string_view kVerifyRunsBatch;

struct VerifyRun {
  std::int64_t id = 0;
  std::string library;
  std::int64_t at = 0;  // Unix seconds when the read-back finished
  std::string manifest;
  std::int64_t listed = 0, ok = 0, bytes = 0;
  std::int64_t missing = 0, mismatched = 0, unreadable = 0;
};

// Runs kVerifyRunsBatch; fails with the database's text.
[[nodiscard]] Result<void> ensure_verify_runs_table(db::JobDatabase& db);

// The job's newest run (highest id), none when it has none, or the
// database's text. The table must exist.
[[nodiscard]] Result<std::optional<VerifyRun>> newest_verify_run(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::manifest
