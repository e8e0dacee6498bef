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

#include "core/db/connection.hpp"
#include "core/scan/precount.hpp"

namespace pm::scan {

struct PreviousRow {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  bool light_only = false;  // a light key and no BLAKE3
};

// Key of a row within its source: (rel_path, zip_entry), zip_entry empty
// for a plain file. Looked up by views, so a lookup copies no name.
struct RowKey {
  std::string rel_path;
  std::string zip_entry;
  bool operator==(const RowKey&) const = default;
};
struct RowKeyView {
  std::string_view rel_path;
  std::string_view zip_entry;
};
struct RowKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RowKey& k) const { return (*this)(RowKeyView{k.rel_path, k.zip_entry}); }
  std::size_t operator()(const RowKeyView& k) const;
};
struct RowKeyEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::string_view(a.rel_path) == std::string_view(b.rel_path) &&
           std::string_view(a.zip_entry) == std::string_view(b.zip_entry);
  }
};

using SourceRows = std::unordered_map<RowKey, PreviousRow, RowKeyHash, RowKeyEqual>;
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
const PreviousRow* lookup_previous_row(const PreviousRows& rows, std::int64_t source_id, const std::string& rel_path,
                                     const std::string& zip_entry);

}  // namespace pm::scan
