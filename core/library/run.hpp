// A job's library build record: the one `apply_runs` row a job may have,
// its update as the build moves on, and the job's library folder. The
// row's folder is fixed when
// the build starts, so once a row exists it wins over the person's chosen
// folder (the setting `library`), which may still change in the database.
// Thread safety: plain reads on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::library {

// One `apply_runs` row as read.
struct ApplyRun {
  std::string library;
  std::string state;  // running, paused, done or failed
  std::string phase;  // copy, recovery, verify, manifest or done
  double elapsed_secs = 0;
  std::optional<std::string> error;
  std::optional<std::string> receipt;
  bool operator==(const ApplyRun&) const = default;
};

// The job's run row, none when the build never started, or the database's
// error (a column of the wrong type included).
[[nodiscard]] Result<std::optional<ApplyRun>> load_apply_run(db::JobDatabase& db, std::int64_t job_id);

// The job's library folder as stored bytes: the run row's folder when the
// build has started, else the job's setting `library`, else none; or the
// database's error.
[[nodiscard]] Result<std::optional<std::string>> library_root(db::JobDatabase& db, std::int64_t job_id);

// Sets the row's state, phase, elapsed seconds and error (none clears it)
// and stamps `updated_at` with now. A job without a row is no error.
[[nodiscard]] Result<void> update_apply_run(db::JobDatabase& db, std::int64_t job_id, std::string_view state,
                                            std::string_view phase, double elapsed_secs,
                                            std::optional<std::string_view> error);

}  // namespace pm::library
