// Taking over the clusters an interrupted comparison already finished.
//
// Each finished cluster is stored as a row of `analysis_work` (job, cluster
// number, the run's fingerprint, the work as JSON bytes in a blob). A later
// run reads back the rows of its own fingerprint and compares only the
// clusters that have none; rows of any other fingerprint can never be used
// again and are deleted first.
//
// A row is only a saving, never a record anyone relies on: a row that does
// not read back exactly as the writer makes it is skipped without a word,
// and its cluster is simply compared again. Only a database fault (a
// statement that fails, a column of the wrong storage class) ends the
// resume.
// Thread safety: plain values; the resume uses the caller's connection on
// the caller's thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/class.hpp"
#include "core/analysis/settings.hpp"
#include "core/base/result.hpp"
#include "core/db/ledger_outcome.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::analysis {

// One member's verdict as stored. `t` and `m` are the bits of the tile
// maximum and mean difference (std::bit_cast to double gives them back);
// they pass through unchanged, so a value reads back exactly.
struct StoredDraft {
  std::uint64_t a = 0;  // asset position of the member
  std::uint64_t f = 0;  // file position of its primary file
  AnalysisClass v = AnalysisClass::duplicate;
  std::optional<std::uint64_t> t;
  std::optional<std::uint64_t> m;
  std::optional<std::string> x;  // detail text
  bool operator==(const StoredDraft&) const = default;
};

// [class word, keeper file position, draft]
struct StoredMember {
  AnalysisClass cls = AnalysisClass::duplicate;
  std::uint64_t keeper = 0;
  StoredDraft draft;
  bool operator==(const StoredMember&) const = default;
};

// [file position, ledger outcome word, target file position, reason], the
// word as read: turning it into an outcome is the resume's second step.
struct StoredLedgerEntry {
  std::uint64_t file = 0;
  std::string outcome;
  std::uint64_t target = 0;
  std::string reason;
  bool operator==(const StoredLedgerEntry&) const = default;
};

// One cluster's stored work, as the JSON holds it.
struct StoredOut {
  std::vector<StoredMember> m;
  std::vector<StoredLedgerEntry> d;
  std::vector<std::uint64_t> r;  // asset positions merged as the same photo
  Counts c;
  bool operator==(const StoredOut&) const = default;
};

struct StoredDecision {
  std::uint64_t file = 0;
  db::LedgerOutcome outcome = db::LedgerOutcome::duplicate_of;
  std::uint64_t target = 0;
  std::string reason;
  bool operator==(const StoredDecision&) const = default;
};

// One cluster's work as the run takes it over.
struct StoredWork {
  std::vector<StoredMember> m;
  std::vector<StoredDecision> d;
  std::vector<std::uint64_t> r;
  Counts c;
  bool operator==(const StoredWork&) const = default;
};

// Reads one stored work document: a JSON object whose keys m, d, r and c
// each appear exactly once (other keys are ignored), with white space
// around it and nothing else. Integers must be non-negative and without a
// fraction or exponent; class words one of the seven; member entries three
// values, ledger entries four; a draft needs a, f and v (t, m and x may be
// null or absent); the counts need all eleven counters. Nothing when any
// of that does not hold.
std::optional<StoredOut> parse_stored_out(std::string_view json);

// Deletes the job's rows stored under any other fingerprint, then reads the
// rows of `fingerprint` into a map by cluster number. A row that does not
// parse, or names a ledger outcome outside the seven words, is skipped.
// Fails when a statement fails or a row's cluster is not an integer or its
// work not a blob; the rows already deleted stay deleted.
[[nodiscard]] Result<std::map<std::int64_t, StoredWork>> resume_analysis_work(db::JobDatabase& db,
                                                                              std::int64_t job_id,
                                                                              std::string_view fingerprint);

}  // namespace pm::analysis
