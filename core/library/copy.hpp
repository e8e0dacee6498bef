// Verified copies into the library. Bytes go to "<name>.partial" in the
// destination's folder while BLAKE3 is computed on the way and compared with
// what the scan recorded for the source (its full BLAKE3, or its size and
// light key); only a copy that matched, was synced and closed without error
// is renamed to its final name, and never over an existing file, after which
// the folder is synced too. A failed copy leaves neither the destination
// nor its partial file. Every call that changes a file goes through the
// io::Sys handed in.
//
// Thread safety: many workers copy at once to different destinations. The
// caller's disk lock is held only while the source is read; the roots'
// write lock only around the flush, close and rename, so writes to a disk
// that also holds a source fall between its reads.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/sys.hpp"
#include "core/fs/roots.hpp"
#include "core/hash/stream.hpp"
#include "core/library/files.hpp"

namespace pm::library {

struct CopyResult {
  std::uint64_t bytes = 0;  // written
  std::string blake3;       // of the written content, hex
};

// Streams `reader` into a new file at `destination` (inside `roots`; its
// folder must exist) and checks it against `identity` and `size`. A
// modification time in nanoseconds since 1970 other than 0 and -1 becomes
// the new file's; failing to set it is not an error. Errors: the roots'
// refusals, "no file name", a leftover partial (kind other, naming it), the
// source's read errors (source_read set), a content mismatch (invalid_data),
// a failed write, flush, close or rename; a destination that appeared
// meanwhile is already_exists.
[[nodiscard]] hashio::IoResult<CopyResult> write_via_partial(
    const WritableRoots& roots, const std::filesystem::path& destination, hashio::ByteReader& reader,
    const hashio::ScanIdentity& identity, std::uint64_t size, std::optional<std::int64_t> mtime_ns = std::nullopt,
    std::mutex* disk_lock = nullptr, io::Sys& sys = io::posix_sys());

// Copies one source file or zip member to `destination`. Content with a full
// BLAKE3 is first looked for among the staged copies: one is moved into
// place when it is a scratch file of exactly the scanned size; when the
// destination is taken it is given back and already_exists returned; any
// other failed move drops it and the source is read instead. A light-keyed
// item is always read from its source, opened through `sys`; a failed open
// is not a failed read (source_read clear). Zip archives are opened through
// `zip_cache`, so members of one archive in a row share one open archive.
[[nodiscard]] hashio::IoResult<CopyResult> write_copy(const WritableRoots& roots,
                                                      const std::filesystem::path& destination,
                                                      const hashio::SourceItem& item,
                                                      hashio::ZipArchiveCache& zip_cache,
                                                      std::mutex* disk_lock = nullptr,
                                                      io::Sys& sys = io::posix_sys(),
                                                      const StagedCopies& staged = library_staged_copies());

}  // namespace pm::library
