// The reading, fingerprinting and writing stages of a scan, running at once:
// one reading thread per disk group listing and deciding every entry, a
// pool that reads, hashes and fingerprints the files handed to it through
// a channel of read jobs in batches (64 jobs waiting at most), and the
// batch writer on the caller's thread writing 10,000 records per
// transaction. Two byte budgets bound the bytes
// held between reading and fingerprinting (the scan's own) and the memory of
// decodes (the process-wide one thumbnail renders share). With a side store,
// the pool's near-duplicate index keeps the contents of likely partners.
// Every thread started here has ended when run_pipeline returns.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "core/db/connection.hpp"
#include "core/scan/source_entries.hpp"

namespace pm::scan {

inline constexpr std::size_t kBatchRows = 10'000;

// Writes one batch; the scan's is store_scanned_files. The records are
// borrowed for the call (pointers into the batches the pool sent): a writer
// may move from them, they are dropped afterwards.
using BatchWriter = std::function<Result<void>(std::span<ScannedFile* const> batch)>;

struct PipelineInput {
  const std::vector<DiskGroup>* groups = nullptr;
  const RootListings* listings = nullptr;  // null: each group walks its sources
  const std::map<std::int64_t, StoredDiskProfile>* stored_profiles = nullptr;
};

struct PipelineResult {
  std::optional<std::string> write_error;  // the first failed batch
  std::map<std::int64_t, DiskProfile> measured_profiles;
  bool stopped = false;  // the per-entry step met the cancel flag or the file limit
};

// Half the pool, rounded down, at least 1.
std::size_t adaptive_threshold(std::size_t pool_threads);

// Whether the reads of a group take turns on its disk: unless the system
// says the disk has no seek penalty or, without its answer, every source
// of the group was last found on a solid-state disk.
bool reads_take_turns(const std::optional<OsDiskInfo>& os, const DiskGroup& group,
                      const std::map<std::int64_t, StoredDiskProfile>* stored);

// Runs the three stages until every record is written. A failing batch keeps
// its error (the first one only), drops its records and sets the token's
// cancel flag so the readers stop; writing goes on. Fails only when a thread
// cannot be started (after the started ones have ended).
[[nodiscard]] Result<PipelineResult> run_pipeline(ScanContext& ctx, const PipelineInput& input,
                                                  const BatchWriter& write_batch);

}  // namespace pm::scan
