// What a scan found, from the job database: counts by kind and source,
// bytes hashed and lightly keyed, verdict counts, and the ledger audit that
// says whether every file already has exactly one outcome. The JSON form is
// the "scan-done" payload and the `scan_summary` reply.
// Thread safety: read-only on the caller's connection.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/db/connection.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::scan {

struct ScanTotals {
  std::uint64_t files = 0;
  std::map<std::string, std::uint64_t> by_kind;
  std::map<std::string, std::uint64_t> by_source;  // root path as text
  std::uint64_t placeholders = 0;
  std::uint64_t packages = 0;
  std::uint64_t skipped = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t undated = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_hashed = 0;
  std::uint64_t light_files = 0;
  std::uint64_t bytes_light = 0;
  std::uint64_t takeout_linked = 0;
  bool complete = false;
};

// The audit of a job's ledger, counted by the database.
struct LedgerReport {
  std::uint64_t files = 0;
  std::uint64_t with_outcome = 0;
  std::uint64_t missing = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t orphaned = 0;
  std::uint64_t dangling_targets = 0;
  std::map<std::string, std::uint64_t> by_outcome;
  std::uint64_t metadata_enriched = 0;
  std::uint64_t enriched_inconsistent = 0;
  std::uint64_t copies_without_hash = 0;
};

struct ScanSummary {
  ScanTotals summary;
  LedgerReport ledger;
  bool ledger_complete = false;
};

// The job's totals with `complete` false, or the first database error.
[[nodiscard]] Result<ScanTotals> summarize_scan(db::JobDatabase& db, std::int64_t job_id);

// The best dates of the job's photos and videos (as
// `dates::compute_best_dates`, written in one transaction) and then the
// job's totals (as `summarize_scan`), from one walk of its files.
[[nodiscard]] Result<ScanTotals> date_and_summarize_scan(db::JobDatabase& db, std::int64_t job_id);

// The reading half of `date_and_summarize_scan` done ahead, on another
// connection and thread: every file's best date chosen and the sums taken,
// nothing written. It stands for a walk done later only while nothing it
// read has changed since: compare `stamp` with `change_stamp` on the
// connection that will write, and account for every write in between.
class DatedWalk {
 public:
  DatedWalk();
  ~DatedWalk();
  DatedWalk(DatedWalk&&) noexcept;
  DatedWalk& operator=(DatedWalk&&) noexcept;

  // Walks the job's files in one read transaction of `reader`, which must
  // not be inside a transaction; the stamp comes from the same snapshot.
  // Fails with the database's error.
  [[nodiscard]] static Result<DatedWalk> read(db::JobDatabase& reader, std::int64_t job_id);

  // `change_stamp` of the snapshot the walk read.
  const std::string& stamp() const;

  struct State;  // known to summary.cpp only

 private:
  friend Result<ScanTotals> date_and_summarize_scan(db::JobDatabase& db, std::int64_t job_id, DatedWalk&& walked);
  std::unique_ptr<State> s_;
};

// As above, with the walk taken from `walked` instead of made again: the
// caller vouches that nothing it read has changed. Only the best dates it
// kept are written; a walk of another job is not taken (the files are
// walked again).
[[nodiscard]] Result<ScanTotals> date_and_summarize_scan(db::JobDatabase& db, std::int64_t job_id, DatedWalk&& walked);

[[nodiscard]] Result<LedgerReport> build_ledger_report(db::JobDatabase& db, std::int64_t job_id);

// True when every file has exactly one outcome and nothing dangles.
bool ledger_is_complete(const LedgerReport& report);

// The report as it reads inside a message:
// `LedgerReport { files: 12, ..., by_outcome: {"kept": 9}, ... }`.
std::string ledger_report_text(const LedgerReport& report);

struct JobFileTotals {
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  bool operator==(const JobFileTotals&) const = default;
};
// The number and total size of the job's files (zip members included), or
// the database's error.
[[nodiscard]] Result<JobFileTotals> job_file_totals(db::JobDatabase& db, std::int64_t job_id);

// Totals and audit; `complete` is the given value, else whether the ledger
// is complete. A failure is logged at ERROR (its bare text) and answered.
[[nodiscard]] Result<ScanSummary> load_scan_summary(db::JobDatabase& db, std::int64_t job_id,
                                                    std::optional<bool> complete);

Json serialize_scan_summary(const ScanSummary& summary);

}  // namespace pm::scan
