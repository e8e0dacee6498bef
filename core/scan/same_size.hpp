// After a scan: files that got only a light key while their size looked
// unique, but whose size turns out to be shared with another keyed file,
// are read in full once and get their BLAKE3, so equal sizes can be compared
// by content. A file that can no longer be read, or that changed since the
// scan, gets an unreadable verdict and keeps its light key.
// Thread safety: the scan thread with its own connection; files are hashed
// one after another.
#pragma once
#include <cstdint>
#include <string>

#include "core/db/connection.hpp"
#include "core/hash/stream.hpp"
#include "core/base/result.hpp"
#include "core/scan/progress.hpp"

namespace pm::scan {

struct SameSizeRow {
  std::int64_t id = 0;
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string zip_entry;
  std::uint64_t size = 0;
  std::string light_key;
};

[[nodiscard]] Result<SameSizeRow> read_same_size_row(const db::Statement& row);

// Hashes every such file; gives how many were hashed, or the first database
// error (hashes stored before it stay). A set cancel flag ends the call with
// the count so far. `light_key` recomputes a light key to prove a file is
// unchanged; without it only the size is compared.
[[nodiscard]] Result<std::uint64_t> hash_same_size_files(db::JobDatabase& db, std::int64_t job_id,
                                                         const CancelFlag& cancel,
                                                         hashio::LightKeyFormatter light_key = nullptr);

}  // namespace pm::scan
