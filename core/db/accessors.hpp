// Small typed accessors over the job database shared by many modules:
// settings, the ledger of every source file's outcome, the library-file
// lookups and a file's full BLAKE3. Each runs one or two statements on the
// caller's connection and opens no transaction (wrap calls in a
// `Transaction` when they must commit together). Database failures come
// back as SQLite's message, unchanged; no accessor retries (a locked
// database waits only for the connection's busy timeout).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/db/connection.hpp"
#include "core/db/ledger_outcome.hpp"
#include "core/base/result.hpp"

namespace pm::db {

// ---- Settings: text values keyed by (job id, key); job 0 is the whole
// application, every other id one job.

inline constexpr std::int64_t kAppWideJob = 0;
inline constexpr std::string_view kSettingOnboarded = "onboarded";          // job 0
inline constexpr std::string_view kSettingLayout = "layout";
inline constexpr std::string_view kSettingLibrary = "library";
inline constexpr std::string_view kSettingAnalysisState = "analysis_state";
inline constexpr std::string_view kSettingDatesRev = "dates_rev";
inline constexpr std::string_view kSettingAiNamesEnabled = "ai_names.enabled";
inline constexpr std::string_view kSettingAiNamesCliPath = "ai_names.cli_path";
inline constexpr std::string_view kSettingReadOnceApply = "read_once_apply";

// The value, none when there is no row.
[[nodiscard]] Result<std::optional<std::string>> get_setting(JobDatabase& db, std::int64_t job_id,
                                                             std::string_view key);
// Inserts or replaces: the last write wins.
[[nodiscard]] Result<void> put_setting(JobDatabase& db, std::int64_t job_id, std::string_view key,
                                       std::string_view value);

// ---- Ledger

struct LedgerEntry {
  LedgerOutcome outcome = LedgerOutcome::skipped;
  std::optional<std::string> reason;
  std::optional<std::int64_t> target_file_id;
};

// Writes a file's outcome, replacing outcome, reason and both targets of an
// existing row (its job id stays). Prepared through the statement cache:
// it runs once per file.
[[nodiscard]] Result<void> record_outcome(JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                                          LedgerOutcome outcome, std::string_view reason,
                                          std::optional<std::int64_t> target_file_id,
                                          const std::optional<std::string>& target_path);

// The same outcome and reason, without targets, for many files at once:
// the ids go in 10,000 to a statement, as one JSON array, far cheaper than a
// statement run per file.
[[nodiscard]] Result<void> record_outcomes(JobDatabase& db, std::int64_t job_id, std::span<const std::int64_t> file_ids,
                                           LedgerOutcome outcome, std::string_view reason);

// A file's outcome that points at another file, for the bulk writer below.
struct TargetedOutcome {
  std::int64_t file_id = 0;
  std::int64_t target_file_id = 0;
  std::string_view target_path;  // borrowed for the call
};

// The same outcome and reason for many files, each with its own targets:
// the rows go many to a statement, each value bound as is.
[[nodiscard]] Result<void> record_outcomes(JobDatabase& db, std::int64_t job_id,
                                           std::span<const TargetedOutcome> rows, LedgerOutcome outcome,
                                           std::string_view reason);

// The file's outcome, none without a row. A stored word this build does not
// know (a newer build's) reads as `skipped`.
[[nodiscard]] Result<std::optional<LedgerEntry>> load_outcome(JobDatabase& db, std::int64_t file_id);

// ---- Library files

// The library path of the file's copy, none when it has none.
[[nodiscard]] Result<std::optional<std::string>> library_path_of_file(JobDatabase& db,
                                                                      std::int64_t file_id);
// Records a copy. A second row for the same file or the same (job, path)
// fails with the constraint error; nothing is replaced.
[[nodiscard]] Result<void> insert_library_file(JobDatabase& db, std::int64_t job_id,
                                               std::int64_t file_id, std::string_view dest_path,
                                               std::string_view blake3, std::int64_t size);
// True when a copy or an extra file (sidecar, saved header) of the job
// already uses `dest_path` (exact bytes).
[[nodiscard]] Result<bool> library_path_taken(JobDatabase& db, std::int64_t job_id,
                                              std::string_view dest_path);

// A file beside a copy (a saved JPEG head, an XMP sidecar). An existing
// row for (job, path) is left as it is.
struct LibraryExtra {
  std::string_view dest_path;
  std::int64_t file_id = 0;
  std::string_view kind;  // "jpeg_head" or "xmp_sidecar"
  std::string_view blake3;
  std::int64_t size = 0;
};
[[nodiscard]] Result<void> insert_library_extra(JobDatabase& db, std::int64_t job_id, const LibraryExtra& extra);

// What enrichment did for one file; replaces the file's row.
struct MetadataEnriched {
  std::string_view method;
  std::string_view fields;  // compact JSON array of names
  std::string_view identity;
  std::string_view source_blake3;
  std::string_view library_blake3;
  std::optional<std::string> head_path;
  std::optional<std::string> sidecar_path;
  std::int64_t at = 0;  // Unix seconds
};
[[nodiscard]] Result<void> record_metadata_enriched(JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                                                    const MetadataEnriched& row);

// ---- Content hash

// Stores a file's full BLAKE3 (hex text) once known. An equal recorded value
// succeeds without writing; a different one is never overwritten and fails
// with "file {id}: BLAKE3 {new} differs from the recorded {stored}"; a
// missing row fails with "no file {id}". A value another connection stored
// meanwhile is kept (the update only fills a NULL).
[[nodiscard]] Result<void> record_file_blake3(JobDatabase& db, std::int64_t file_id,
                                              std::string_view blake3);

}  // namespace pm::db
