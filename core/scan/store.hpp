// Writing scanned files: one `files` row per ScannedFile, its ledger verdict
// and, for a Takeout JSON file, its `sidecars` row. A file scanned again
// replaces its old row (and what hangs on the old id).
// Thread safety: runs on the batch writer's thread with that thread's own
// connection.
#pragma once
#include <cstdint>
#include <vector>

#include "core/db/connection.hpp"
#include "core/result.hpp"
#include "core/scan/record.hpp"

namespace pm::scan {

inline constexpr std::size_t kStoreChunk = 10'000;

// Writes `files` in chunks of at most 10,000 records, one transaction each.
// The first failing statement rolls its chunk back and is returned; chunks
// committed before stay. An empty list opens no transaction.
[[nodiscard]] Result<void> store_scanned_files(db::JobDatabase& db, std::int64_t job_id,
                                               std::vector<ScannedFile>& files);

}  // namespace pm::scan
