// Loading the job's known photos into a scan's side-store handle, so the
// per-file work can tell which new photos have likely partners whose bytes
// are worth keeping.
#pragma once
#include <cstdint>
#include <filesystem>

#include "core/db/connection.hpp"
#include "core/sidestore/sidestore.hpp"

namespace pm::sidestore {

// The query, fixed text (the job id is ?1).
extern const char* const kCandidateQuery;

// Opens the job's earlier stores in `side_folder` as the handle's reader
// (left absent when there are none), then appends every known photo of the
// job as a candidate and enters it into the 16 band tables. Fails only on
// a database error, which ends the scan.
[[nodiscard]] Result<void> load_candidates(SideStoreHandle& handle, db::JobDatabase& db, std::int64_t job_id,
                                           const std::filesystem::path& side_folder);

}  // namespace pm::sidestore
