// The storage receipt of a finished library build: what went in, what the
// library and its recovery folder keep, what the sources no longer need,
// whether every file is accounted for and read back, and the latest check
// of the library against its manifests. Stored as compact JSON in the run
// row once the build is done; a later check stores it again.
// Thread safety: plain reads on the caller's connection.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::apply {

struct VerifyCheck {
  std::uint64_t files = 0;     // entries the manifests list
  std::uint64_t ok = 0;        // entries found good
  std::uint64_t problems = 0;  // entries that failed the check
  std::int64_t at = 0;         // Unix seconds when the check finished
  bool operator==(const VerifyCheck&) const = default;
};

struct Receipt {
  std::string library;  // the folder as the build was given it
  std::uint64_t files_in = 0;
  std::uint64_t kept = 0;
  std::uint64_t set_aside = 0;
  std::uint64_t proven_copies = 0;  // duplicate_of and merged_into
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_library = 0;
  std::uint64_t bytes_recovery = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t accounted = 0;
  std::uint64_t lost = 0;
  bool verified = false;
  std::string manifest_path;
  std::optional<VerifyCheck> last_check;
  bool operator==(const Receipt&) const = default;
};

// The job's library copies, and how many of them lack a passing read-back.
struct VerifyCounts {
  std::uint64_t copies = 0;
  std::uint64_t unverified = 0;
  // True when there is something in the library and all of it read back.
  bool verified() const { return copies > 0 && unverified == 0; }
};
[[nodiscard]] Result<VerifyCounts> verify_counts(db::JobDatabase& db, std::int64_t job_id);

// The receipt of the job as its records stand, without a check; or the
// first database error. Nothing is written.
[[nodiscard]] Result<Receipt> build_receipt(db::JobDatabase& db, std::int64_t job_id,
                                            const std::filesystem::path& library);

// The stored receipt; none without a run row, without a receipt, or when
// the stored text does not read as one. Only reading the row can fail.
[[nodiscard]] Result<std::optional<Receipt>> load_receipt(db::JobDatabase& db, std::int64_t job_id);

// Stores a check of the library against its manifests in the job's stored
// receipt: `last_check` becomes `check`, and `verified` is false when the
// check found problems, else whether every library copy read back. Every
// other field stays. Answers whether a receipt was there to update (a job
// without a run row or with an unreadable receipt has none); or the first
// database error, after which the stored receipt is unchanged.
[[nodiscard]] Result<bool> record_verify_check(db::JobDatabase& db, std::int64_t job_id, const VerifyCheck& check);

// Compact JSON, keys in field order.
std::string serialize_receipt(const Receipt& receipt);

// Reads a receipt's JSON: keys in any order, unknown keys ignored,
// `last_check` may be absent; every other key must be there with its type.
std::optional<Receipt> parse_receipt(std::string_view text);

}  // namespace pm::apply
