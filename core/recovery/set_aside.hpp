// Where a file goes in the recovery folder: "_Recovery/" then the mirror of
// its place in its source (label, folders, name, a zip's members below the
// archive's name), numbered when the name is taken in this phase, in the
// job's records or on disk. A file an interrupted run already left there
// with the same BLAKE3 is taken over instead of copied again.
// apply_file turns one set-aside primary into a step per member of its
// asset, refusing an asset that holds a kept copy of other files.
//
// Thread safety: the pass's main thread only (the Planner is unlocked).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/recovery/steps.hpp"

namespace pm::recovery {

// Fills `copy`'s dest_path, destination and existing_blake3 with a free
// name (or an identical earlier copy) and reserves it. A free name gets its
// folders made and a leftover partial file removed. `avoid` is never
// chosen. Errors: "file {} has no BLAKE3 from the scan", "unsafe recovery
// path {}", "no free name for {}", the database's and the system's texts;
// a failed read of the source (while hashing a light-keyed source against
// a same-sized file) keeps its source_read mark.
[[nodiscard]] hashio::IoResult<void> choose_recovery_path(Planner& planner, db::JobDatabase& conn,
                                                          std::int64_t job_id, const WritableRoots& roots,
                                                          RecoveryCopy& copy,
                                                          std::optional<std::string_view> avoid = std::nullopt);

// The copy step of one file, or a read-failed step for a light-keyed
// set-aside member whose source is unreadable while its disk is present.
[[nodiscard]] Result<RecoveryStep> plan_recovery_copy(Planner& planner, db::JobDatabase& conn, std::int64_t job_id,
                                                      const WritableRoots& roots, const FileRow& file,
                                                      bool merged_copy, std::optional<std::int64_t> target);

// One step per member of the primary's asset (the primary first, then by
// rel_path and zip member).
[[nodiscard]] Result<std::vector<RecoveryStep>> apply_file(Planner& planner, db::JobDatabase& conn,
                                                           std::int64_t job_id, const WritableRoots& roots,
                                                           std::int64_t primary_id);

}  // namespace pm::recovery
