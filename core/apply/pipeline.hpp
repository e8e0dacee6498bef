// The copy pipeline the build runs for its copy phase and for the recovery
// folder: the items are sorted into one disk group per source volume, a
// fixed number of writer threads is shared out among the groups (a
// seek-bound disk gets at most two, sharing one lock, so it never serves
// parallel streams), one read-back thread reads finished copies back from
// the library disk, and the calling thread (the only one that touches the
// database) records every result in item order.
//
// What one item's copy is and how it is recorded belong to the caller: the
// pipeline hands each writer an item index and takes back, on the main
// thread and in item order, the read-back request of a recorded copy. A
// failure to record is fatal: the abort flag stops the writers after their
// current item and the reader at its next turn, later results are dropped
// and the first error is the result.
//
// Thread safety: run_pipeline owns every thread it starts and joins them
// before it returns. `copy` hooks run on writer threads, several at once,
// each with its own WriterContext; every other hook runs on the calling
// thread.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/apply/readback.hpp"
#include "core/base/cancel.hpp"
#include "core/base/memgate.hpp"
#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/base/volume_key.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/hash/stream.hpp"
#include "core/library/records.hpp"

namespace pm::apply {

// How many writers the build runs and how they are capped per disk.
struct CopyOptions {
  enum class Mode {
    automatic,  // a group on a seek-bound disk gets at most 2 writers
    uncapped,   // no group is capped
    fixed,      // every group is capped at per_group
  };
  std::uint64_t workers = 4;  // 0 counts as 1
  Mode mode = Mode::automatic;
  std::uint64_t per_group = 1;  // 0 counts as 1
};

// A source's root folder, shared by every item of the source: a plan of a
// million items keeps one copy per source, not one per item.
using SharedRoot = std::shared_ptr<const std::filesystem::path>;

// What the pipeline needs of one item to place it on a disk.
struct PipelineItem {
  std::int64_t source_id = 0;
  SharedRoot source_root;  // none: the source is unknown
  std::uint64_t size = 0;  // plan size, the group's weight
};

// The planned items of one source volume.
struct DiskGroup {
  std::uint64_t volume_key = 0;
  std::vector<std::size_t> items;  // indexes into the item list, in item order
  std::optional<std::uint64_t> cap;
  std::uint64_t bytes = 0;
  std::atomic<std::uint64_t> next{0};  // position of the next item to claim
  std::uint64_t workers = 0;
  std::shared_ptr<std::mutex> lock;  // held by the group's writers while they read a source
};

// One group as split_workers_across_disks sees it.
struct GroupDemand {
  std::optional<std::uint64_t> cap;
  std::uint64_t pending = 0;  // items
  std::uint64_t weight = 0;   // bytes
};

// One writer count per group, in the given order: every group with items
// gets one, whatever `total`; the rest go out in passes, heaviest group
// first, each pass giving one more to every group below its cap (below
// `total` without one) and below its number of items.
std::vector<std::uint64_t> split_workers_across_disks(std::span<const GroupDemand> groups, std::uint64_t total);

// Groups the items by the volume key of their source root (an empty path
// for items without one), ascending by key, with caps, locks and writer
// counts: seek-bound sources (`seek_bound`, by source id; absent means not)
// cap their group at 2 in the automatic mode and give it a lock of its own;
// the group on the library's volume, when that volume is a seek-bound disk
// shared with a source, is capped at 1 and uses the roots' write lock.
std::vector<std::unique_ptr<DiskGroup>> plan_disk_groups(std::span<const PipelineItem> items,
                                                         const std::map<std::int64_t, bool>& seek_bound,
                                                         const CopyOptions& options, const LibraryVolume& volume,
                                                         const WritableRoots& roots, const VolumeKeyFn& volume_key);

// One copy to read back from the library.
struct ReadBackRequest {
  std::uint64_t key = 0;  // write-completion number: read in this order
  std::int64_t file_id = 0;
  std::string dest_path;
  std::string expected_blake3;
  std::uint64_t size = 0;
};

// How far the read-back thread lags behind the writers, and its batches.
struct ReaderLimits {
  std::uint64_t lag_bytes = 268'435'456;          // kept queued while writers run
  std::uint64_t serial_batch_bytes = 268'435'456;  // one file after another (shared seek-bound disk)
  std::uint64_t parallel_batch_bytes = 67'108'864;
};

// What a writer thread owns: its archive cache (members of one archive in a
// row open it once), its group's disk lock and the build's system calls.
struct WriterContext {
  hashio::ZipArchiveCache zip_cache;
  std::mutex* disk_lock = nullptr;
  io::Sys* sys = nullptr;
};

struct PipelineHooks {
  // Writer thread: copies item `index` and keeps its result where the
  // caller's `finish` finds it. Never fails otherwise.
  std::function<void(std::size_t index, WriterContext& writer)> copy;
  // Main thread, item order: records item `index`. A read-back request
  // (its key filled in by the pipeline) for a copy to read back, none when
  // nothing is to be read back, or an error that stops the pipeline.
  std::function<Result<std::optional<ReadBackRequest>>(std::size_t index)> finish;
  // Main thread: records a read-back outcome; true when the copy read back
  // good. An error stops the pipeline.
  std::function<Result<bool>(const ReadBackRequest& request, const ReadBackOutcome& outcome)> record_read_back;
  // Main thread, optional: an item was written (in arrival order), a
  // read-back was recorded.
  std::function<void(std::size_t index)> on_written;
  std::function<void(const ReadBackRequest& request, bool ok)> on_read_back;
};

struct PipelineSetup {
  std::span<const PipelineItem> items;
  CopyOptions options;
  LibraryVolume library_volume;
  const WritableRoots* roots = nullptr;  // required
  std::filesystem::path library_root;
  std::map<std::int64_t, bool> seek_bound;  // by source id
  VolumeKeyFn volume_key;                   // empty: the text rule
  const CancelFlag* pause = nullptr;
  MemoryMonitor* memory = nullptr;  // none: the process's
  io::Sys* sys = nullptr;           // none: the real system
  ReaderLimits reader;
  // Test hook: runs on the writer thread before each item is copied (a
  // delay drives the order in which items finish).
  std::function<void(std::size_t index)> before_item;
  // Test hook: runs on the read-back thread for each batch, while it holds
  // the roots' write lock (when there is one).
  std::function<void(std::size_t files)> on_read_batch;
};

// Runs the pipeline over every item. Gives the number of items whose copy
// was written (fewer than planned after a pause), or the first fatal
// error. An empty item list starts no thread.
[[nodiscard]] Result<std::uint64_t> run_pipeline(const PipelineSetup& setup, const PipelineHooks& hooks);

// One planned copy of the copy phase, as the planner hands it to the
// writers. Items keep the order of their rows.
struct CopyPlanItem {
  std::uint64_t row_index = 0;
  std::int64_t file_id = 0;
  std::int64_t source_id = 0;
  hashio::ScanIdentity identity;
  // Paths are kept as text: a std::filesystem::path also stores each of its
  // components, several times the text for a plan of a million items.
  std::string source_path;  // for a zip member the zip file
  std::string zip_entry;    // empty for a plain file
  std::uint64_t size = 0;   // as scanned
  std::string dest_path;    // library-relative, '/'-separated
  std::string target;       // the library root joined with dest_path
  std::optional<std::string> expected_blake3;
  SharedRoot source_root;  // none: the source is unknown
  bool healthy = true;
  bool enrich_in_place = false;
  bool already_present = false;
};

// A copy the main thread recorded with a library_files row.
using RecordedCopy = library::RecordedCopy;

// Progress of the copy phase, told on the main thread.
struct CopyProgress {
  std::function<void(const CopyPlanItem& item)> written;
  std::function<void(const ReadBackRequest& request, bool ok)> read_back;
};

// The copy one item and record one result steps of the copy phase; `R` is
// what a writer makes of one item.
template <typename R>
struct CopyHooks {
  // Writer thread.
  std::function<R(const CopyPlanItem& item, WriterContext& writer)> copy;
  // Main thread, plan order: a library_files row written (its digest and
  // size), none when the result was recorded otherwise, or a database
  // error, which stops the phase.
  std::function<Result<std::optional<RecordedCopy>>(const CopyPlanItem& item, R&& result)> record;
};

struct CopyWorkersSetup {
  const WritableRoots* roots = nullptr;  // required
  std::filesystem::path library_root;
  CopyOptions options;
  LibraryVolume library_volume;
  VolumeKeyFn volume_key;
  const CancelFlag* pause = nullptr;
  MemoryMonitor* memory = nullptr;
  io::Sys* sys = nullptr;
  ReaderLimits reader;
  std::function<void(std::size_t index)> before_item;  // test hook
};

// The copy phase's pipeline without the result type: `copy` keeps item
// i's result, `record` records it. Loads the sources' disk kinds first (a
// failure ends the call before any thread starts); read-backs are stored
// with record_library_verified.
[[nodiscard]] Result<std::uint64_t> run_copy_pipeline(
    db::JobDatabase& conn, std::int64_t job_id, const CopyWorkersSetup& setup, std::span<const CopyPlanItem> items,
    const std::function<void(std::size_t index, WriterContext& writer)>& copy,
    const std::function<Result<std::optional<RecordedCopy>>(std::size_t index)>& record,
    const CopyProgress& progress);

// Copies the planned items on per-disk writers and records each result in
// plan order. Gives the number of items written (a short count after a
// pause) or the first database error's text.
template <typename R>
[[nodiscard]] Result<std::uint64_t> run_copy_workers(db::JobDatabase& conn, std::int64_t job_id,
                                                     const CopyWorkersSetup& setup,
                                                     std::span<const CopyPlanItem> items, const CopyHooks<R>& hooks,
                                                     const CopyProgress& progress = {}) {
  // One slot per item, written by the one writer that claimed it and read
  // by the main thread after the item-written message (the channel's lock
  // orders the two).
  std::vector<std::optional<R>> slots(items.size());
  return run_copy_pipeline(
      conn, job_id, setup, items,
      [&](std::size_t i, WriterContext& writer) { slots[i].emplace(hooks.copy(items[i], writer)); },
      [&](std::size_t i) -> Result<std::optional<RecordedCopy>> {
        auto recorded = hooks.record(items[i], std::move(*slots[i]));
        slots[i].reset();
        return recorded;
      },
      progress);
}

}  // namespace pm::apply
