// Verification of a library against its manifests, long after the build:
// every listed file is read back from the disk (not the page cache) and its
// digests compared with what the manifests say. The digest manifests are
// preferred; manifest.csv stands in when neither is there. Problems with
// single files are collected and reading goes on; only an unreadable or
// malformed manifest ends the verification.
//
// Each verification is recorded as a `verify_runs` row, which the
// safe-to-erase gate judges.
// Thread safety: verify_library shares no state and writes nothing; the
// database calls use the caller's connection.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/manifest/verify_runs.hpp"

namespace pm::manifest {

// The expected digests of one library path.
struct ManifestDigests {
  std::optional<std::string> blake3;
  std::optional<std::string> sha256;
};

struct VerifyOutcome {
  // The manifest files used: "manifest-blake3.txt + manifest-sha256.txt",
  // one of them, or "manifest.csv".
  std::string manifest;
  std::vector<std::string> missing;
  std::vector<std::pair<std::string, std::string>> mismatched;  // path, detail
  std::vector<std::pair<std::string, std::string>> unreadable;  // path, detail
  std::uint64_t listed = 0;  // distinct paths
  std::uint64_t ok = 0;
  std::uint64_t bytes = 0;  // read from the files counted in `ok`
};

// Checks every path the manifests of `library_root` list, in byte order. A
// path listed twice is checked once, against its later digest.
[[nodiscard]] Result<VerifyOutcome> verify_library(const std::filesystem::path& library_root);

// Inserts the outcome as a `verify_runs` row (the table is made when
// missing), stamped with the current time.
[[nodiscard]] Result<VerifyRun> record_verify_run(db::JobDatabase& db, std::int64_t job_id,
                                                  const std::filesystem::path& library_root,
                                                  const VerifyOutcome& outcome);

// True when the job has library copies and every one passed its read-back.
[[nodiscard]] Result<bool> verify_counts(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::manifest
