// Writing scanned files: one `files` row per ScannedFile, its ledger verdict
// and, for a Takeout JSON file, its `sidecars` row. A file scanned again
// replaces its old row (and what hangs on the old id).
// Thread safety: runs on the batch writer's thread with that thread's own
// connection.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"
#include "core/sources/record.hpp"

namespace pm::scan {

inline constexpr std::size_t kStoreChunk = 10'000;

// How a chunk's rows are inserted. `grouped`: many records per statement
// while no record meets a stored row; a chunk that meets one (or fails) is
// rolled back and written `one_by_one`, and so is the rest of the call.
// Both ways store the same rows with the same ids; `one_by_one` is there
// for tests that compare them.
enum class StoreWay { grouped, one_by_one };

// Writes `files` in chunks of at most 10,000 records, one transaction each.
// Rows take ids in the order of the records. The first failing statement
// rolls its chunk back and is returned; chunks committed before stay. An
// empty list opens no transaction. The records are borrowed for the call:
// the scan's writer hands pointers into the batches they arrived in instead
// of moving each record. While it runs the connection checkpoints later
// and, with the index on BLAKE3 set aside, keeps a page cache of 4 MiB; its
// own settings are back when it returns.
[[nodiscard]] Result<void> store_scanned_files(db::JobDatabase& db, std::int64_t job_id,
                                               std::span<const ScannedFile* const> files,
                                               StoreWay way = StoreWay::grouped);
// As above for records held in one list, emptied once every chunk is written.
[[nodiscard]] Result<void> store_scanned_files(db::JobDatabase& db, std::int64_t job_id,
                                               std::vector<ScannedFile>& files, StoreWay way = StoreWay::grouped);

// The `files` index on (job_id, blake3) takes every new row at a random
// place, which costs most of a first scan's writing; building it once over
// the finished table costs about a third. Nothing reads it while the
// pipeline runs (the passes that look rows up by hash come after it).
// Setting it aside pays when the scan brings at least 20,000 new rows and
// more than the table holds already.
inline constexpr std::uint64_t kHashIndexAsideRows = 20'000;
bool hash_index_aside_pays(std::uint64_t new_rows, std::uint64_t table_rows);

// Drops the index for the lifetime of the object and builds it again in
// `restore`, or when dropped without it (a failure there is logged: the
// next opening of the database builds it, as after a crash in between).
//
// Fresh memory costs a page fault per 4 KiB page, and the build needs about
// 350 bytes per row of it: the table's pages read back into the page
// cache, the sorter's records and the new index pages. For 100,000 rows
// that was most of the build. So `drop` also takes memory for
// `expected_rows` (at most 128 MiB) from this thread's heap and has a
// helper thread touch it, from the process and from the kernel, while the
// pipeline runs; the build frees it just before it starts, and its
// allocations land in pages already mapped.
// Only speed depends on this: without the memory or the thread the build
// is the same.
// Thread rules: `drop`, `restore` and the destructor run on the thread of
// the connection that builds the index (their heap is that thread's).
class HashIndexAside {
 public:
  HashIndexAside();  // sets nothing aside
  [[nodiscard]] static Result<HashIndexAside> drop(db::JobDatabase& db, std::uint64_t expected_rows = 0);
  ~HashIndexAside();
  HashIndexAside(HashIndexAside&& other) noexcept;
  HashIndexAside& operator=(HashIndexAside&&) = delete;
  HashIndexAside(const HashIndexAside&) = delete;

  // Builds the index again (nothing when nothing is aside).
  [[nodiscard]] Result<void> restore();
  bool active() const { return db_ != nullptr; }

 private:
  class WarmMemory;
  explicit HashIndexAside(db::JobDatabase* db);
  db::JobDatabase* db_ = nullptr;
  std::unique_ptr<WarmMemory> warm_;
};

}  // namespace pm::scan
