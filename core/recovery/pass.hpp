// The recovery phase of a build: every set-aside primary's asset members
// and every merged copy become steps; the copy steps go through the copy
// pipeline (writers per source disk, a read-back thread), and every step is
// recorded in item order on the calling thread, so a stopped phase leaves
// a clean prefix and the next build makes steps for the rest again.
// Thread safety: the calling thread owns the connection; see pipeline.hpp.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/apply/pipeline.hpp"
#include "core/recovery/steps.hpp"

namespace pm::recovery {

// One unit of the phase: a primary with members still to place (`size`
// their bytes), or a merged copy without a library copy.
struct RecoveryItem {
  std::int64_t file_id = 0;
  std::uint64_t size = 0;
  bool merged = false;
};

struct RecoveryProgress {
  std::uint64_t total_files = 0, done_files = 0, verified_files = 0;
  std::uint64_t total_bytes = 0, done_bytes = 0;
};

struct RecoveryPassSetup {
  const WritableRoots* roots = nullptr;  // the library's: [library, library/_Recovery]
  std::filesystem::path library_root;
  apply::CopyOptions options;
  apply::LibraryVolume library_volume;
  VolumeKeyFn volume_key;
  const CancelFlag* pause = nullptr;
  MemoryMonitor* memory = nullptr;
  io::Sys* sys = nullptr;
  apply::ReaderLimits reader;
  std::function<void(const RecoveryProgress&)> on_progress;
  // Test hooks, as in apply::PipelineSetup.
  std::function<void(std::size_t index)> before_item;
  std::function<void(std::size_t files)> on_read_batch;
};

enum class PassEnd { finished, paused };

// Writes the recovery folder's marker, turns the items into steps, copies
// and records them. A step that cannot be made stops the making of steps;
// the steps made before it are still carried out and recorded, then the
// error is the result (a pause or a later error takes its place).
[[nodiscard]] Result<PassEnd> run_recovery_pass(db::JobDatabase& conn, std::int64_t job_id,
                                                const RecoveryPassSetup& setup, std::span<const RecoveryItem> items);

}  // namespace pm::recovery
