// What the job database already knows before a scan reads a file: the sizes
// other sources of the job have keyed (they collide with this scan's files
// as much as its own do), and each source's previous rows, so a file whose
// size and modification time are unchanged is not read again.
// Thread safety: built on the driver's thread before reading starts, then
// shared read-only by every reading thread.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/connection.hpp"
#include "core/scan/precount.hpp"

namespace pm::scan {

struct PreviousRow {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool light_only = false;  // a light key and no BLAKE3
};

// The rows of one source by their key (rel_path, zip_entry as stored;
// zip_entry empty for a plain file). Names live in one buffer and the
// table is open addressing over row numbers, so loading 100,000 rows makes
// a few dozen allocations instead of one or more per row, and a lookup
// copies no name.
class SourceRows {
 public:
  // Enters a row; a row already there under the same key is replaced.
  void insert_or_assign(std::string_view rel_path, std::string_view zip_entry, const PreviousRow& row);
  const PreviousRow* find(std::string_view rel_path, std::string_view zip_entry) const;
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }

 private:
  struct Row {
    std::uint64_t hash = 0;
    std::size_t name_at = 0;  // rel_path then zip_entry in names_
    std::uint32_t rel_size = 0;
    std::uint32_t zip_size = 0;
    PreviousRow row;
  };
  std::string_view rel_of(const Row& r) const { return std::string_view(names_).substr(r.name_at, r.rel_size); }
  std::string_view zip_of(const Row& r) const {
    return std::string_view(names_).substr(r.name_at + r.rel_size, r.zip_size);
  }
  // The slot of the key: the one holding it, or the empty one it would go to.
  std::size_t slot_of(std::uint64_t hash, std::string_view rel_path, std::string_view zip_entry) const;
  void grow();

  std::string names_;
  std::vector<Row> rows_;
  std::vector<std::uint32_t> slots_;  // row number + 1; 0 is empty; size a power of two
};

using PreviousRows = std::unordered_map<std::int64_t, SourceRows>;

// Counts the size of every keyed row (BLAKE3 or light key) of the job whose
// source is not one of `scan_sources`. Fails with the database's text.
[[nodiscard]] Result<void> add_known_sizes(db::JobDatabase& db, std::int64_t job_id,
                                           std::span<const std::int64_t> scan_sources, SizeCounts& counts);

// Every row of each source (whatever its outcome), the later of two rows
// with one key winning; a source never scanned gets an empty map. Fails
// with the database's text, also for a column of the wrong type.
[[nodiscard]] Result<PreviousRows> load_previous_rows(db::JobDatabase& db, std::int64_t job_id,
                                                      std::span<const std::int64_t> sources);

// The row for (rel_path, zip_entry) of a source, or null.
const PreviousRow* lookup_previous_row(const PreviousRows& rows, std::int64_t source_id, std::string_view rel_path,
                                       std::string_view zip_entry);

}  // namespace pm::scan
