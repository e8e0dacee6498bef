// What a job's library build will write, and whether it fits on the chosen
// folder's volume.
//
// The counts come from the ledger and the set-aside plan; the space figure
// subtracts what the build already wrote (library_files) and what the
// read-once staging already put on the target's disk. A margin of 1 %, at
// least 256 MiB, keeps a build from filling a volume to its last byte. When
// sources lie on the library's disk the build reads and writes one device,
// and the plan says how much longer that takes.
// Thread safety: plain functions on the caller's thread and connection.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/library/library_target.hpp"

namespace pm::library {

struct OutcomeTotal {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const OutcomeTotal&) const = default;
};
// By ledger outcome text; an outcome without rows is absent.
using OutcomeTotals = std::map<std::string, OutcomeTotal, std::less<>>;

struct ApplySummary {
  std::optional<std::string> library;  // library_root, none when none is chosen
  std::uint64_t files_in = 0;
  std::uint64_t kept = 0;
  std::uint64_t kept_bytes = 0;
  std::uint64_t set_aside = 0;
  std::uint64_t set_aside_bytes = 0;
  std::uint64_t proven_copies = 0;  // duplicate_of and merged_into
  std::uint64_t proven_bytes = 0;
  std::uint64_t merged_copies = 0;
  std::uint64_t merged_bytes = 0;
  std::uint64_t unresolved_groups = 0;
  bool operator==(const ApplySummary&) const = default;
};

struct SharedDisk {
  std::string source;  // label of the source with the most bytes still to copy
  bool hard_disk = false;
  std::uint64_t extra_secs = 0;
  bool operator==(const SharedDisk&) const = default;
};

struct SpacePlan {
  std::optional<std::string> library;  // as passed or stored
  bool library_ok = false;
  std::optional<std::string> library_error;  // a check_library_target refusal
  std::uint64_t output_bytes = 0;
  std::uint64_t recovery_bytes = 0;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t peak_bytes = 0;  // still to write
  std::optional<std::uint64_t> free_bytes;
  bool enough = false;
  std::uint64_t files_in = 0;
  std::uint64_t files_kept = 0;
  std::uint64_t files_set_aside = 0;
  std::uint64_t files_proven = 0;
  std::uint64_t proven_bytes = 0;
  std::uint64_t unresolved_groups = 0;
  std::optional<SharedDisk> shared_disk;
  bool operator==(const SpacePlan&) const = default;
};

// The staging folder's name inside a library folder.
inline constexpr std::string_view kStagingFolderName = ".photo-marmix-staging.pm-scratch";
// Bytes per manifest line of a library file, and per ledger line of a file in.
inline constexpr std::uint64_t kManifestBytesPerFile = 288;
inline constexpr std::uint64_t kLedgerBytesPerFile = 260;
inline constexpr std::uint64_t kMinMarginBytes = 256ull << 20;

[[nodiscard]] Result<OutcomeTotals> ledger_outcome_totals(db::JobDatabase& db, std::int64_t job_id);

// Counts of what the build writes. Planned set-aside members the ledger
// still shows as kept count as set aside.
[[nodiscard]] Result<ApplySummary> build_apply_summary(db::JobDatabase& db, std::int64_t job_id);

// The plan for `candidate`, else for the job's library folder. A refusal of
// the folder is part of the plan (library_error), not a failure; database
// errors fail the whole plan.
[[nodiscard]] Result<SpacePlan> build_space_plan(db::JobDatabase& db, std::int64_t job_id,
                                                 const std::optional<std::string>& candidate,
                                                 const VolumeQueries& volumes);

// Bytes already in the staging folder of `target`: the sizes of the entries
// directly inside each of its sub-folders (links not followed). Anything
// that cannot be listed counts 0.
std::uint64_t staging_bytes(const std::string& target);

// Bytes available to this user on the volume holding `path`, 0 when the
// system cannot tell.
std::uint64_t free_bytes_at(const std::string& path);

// The sources sharing a disk with `folder` (an existing canonical folder):
// none when no source does, or when the folder's disk is unknown; fails
// with the database's text.
[[nodiscard]] Result<std::optional<SharedDisk>> shared_disk_estimate(db::JobDatabase& db, std::int64_t job_id,
                                                                    const std::string& folder,
                                                                    const VolumeQueries& volumes);

}  // namespace pm::library
