// Streaming hash and copy: every byte read from a source or from the library
// passes through here once, from start to end, feeding BLAKE3 (and SHA-256
// when asked) and, optionally, a sink, so copying and hashing cost one read.
//
// Reads go through read() into a reused buffer rather than a mapping: page
// faults cost more here than the copy. Unbuffered reads (library read-back)
// use O_DIRECT with an aligned buffer and fall back to buffered reads where
// the file system refuses it.
//
// Errors carry a kind besides their text, because callers decide on it:
// `source_read` marks a failed read of a source (as opposed to a failed sink,
// a name or the database), which `is_unreadable_source` turns into "this one
// file is bad, go on".
//
// Thread safety: no shared state; each call owns its buffer and hashers. A
// ZipArchiveCache belongs to one caller.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/sys.hpp"
#include "core/hash/hash.hpp"
#include "core/archive/zip.hpp"

namespace pm::hashio {

enum class ErrorKind {
  other,
  interrupted,  // never returned: retried
  not_found,
  permission_denied,
  resource_busy,
  invalid_data,
  out_of_memory,
  already_exists,  // a name that was to be new is taken: choose another
  invalid_input,   // the caller's argument was refused (an unsafe path)
};

struct IoError {
  ErrorKind kind = ErrorKind::other;
  std::string text;
  bool source_read = false;  // the source itself failed to read
  int os_errno = 0;          // the system's error number, when it came from one
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The kind and the "(os error N)" text of errno `err`, after `context`
// ("context: text") when it is not empty.
IoError os_error(int err, std::string_view context = {});

// A sequential byte source. read() fills up to out.size() bytes and gives 0
// only at the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Where copied bytes go. write_all() takes every byte or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// An open file read sequentially from its current position; each read is one
// read() call. Owns the descriptor and closes it when dropped.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(io::UniqueFd fd) : fd_(std::move(fd)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  int fd() const { return fd_.get(); }

 private:
  io::UniqueFd fd_;
};

FileReader wrap_file_reader(io::UniqueFd fd);

// The decompressed bytes of one zip member; its failures are invalid data.
class MemberReader final : public ByteReader {
 public:
  explicit MemberReader(zip::MemberStream stream) : stream_(std::move(stream)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  zip::MemberStream stream_;
};

// Appends to a string held by the caller.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  std::string& out_;
};

// Writes to a descriptor through io::Sys (borrowed; not closed here).
class FdSink final : public ByteSink {
 public:
  FdSink(io::Sys& sys, int fd) : sys_(sys), fd_(fd) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;

 private:
  io::Sys& sys_;
  int fd_;
};

// The one read-and-hash loop. Every BLAKE3 of a whole source file or member
// is computed here: the scan's reads (read::read_and_hash_file), same-size
// hashing and the copies' checks (hash_stream). Duplicates are found by
// comparing these digests, so the bytes must be fed the same way whichever
// caller read them; a second loop could drift and silently miss them.
// `read(span)` fills up to the span and gives the count, 0 only at the end,
// or an error; `on_bytes(chunk)`, given each chunk after it is hashed, may
// fail with the same error type. Gives the number of bytes hashed; the
// first error ends the loop. `buffer` is the caller's (reused) read buffer.
template <typename Read, typename OnBytes>
[[nodiscard]] auto read_and_hash(Read&& read, std::span<std::uint8_t> buffer, hash::Blake3& hasher,
                                 OnBytes&& on_bytes)
    -> std::expected<std::uint64_t,
                     typename std::invoke_result_t<Read&, std::span<std::uint8_t>>::error_type> {
  std::uint64_t total = 0;
  for (;;) {
    auto n = read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return total;
    const std::span<const std::uint8_t> got(buffer.data(), *n);
    hasher.update(got);
    total += *n;
    if (auto r = on_bytes(got); !r) return std::unexpected(std::move(r.error()));
  }
}

struct FileDigests {
  std::string blake3;                 // 64 lower-case hex digits
  std::optional<std::string> sha256;  // only when asked for
  std::uint64_t bytes = 0;
};

// Reads `reader` to its end, hashing every byte and handing it to `sink`
// when one is given (neither flushed nor closed here). The first error ends
// the call; nothing partial is returned.
[[nodiscard]] IoResult<FileDigests> hash_stream(ByteReader& reader, ByteSink* sink, bool with_sha256);

// Hashes the whole file at `path`. `unbuffered` bypasses the page cache
// (O_DIRECT) where the file system allows it; where it refuses (EINVAL) the
// read falls back to hash_file_from_disk.
[[nodiscard]] IoResult<FileDigests> hash_file(const std::filesystem::path& path, bool unbuffered,
                                              bool with_sha256);

// A buffered read that still reads the disk: the file is synced and its
// cached pages dropped (POSIX_FADV_DONTNEED) before it is read, so a copy
// whose bytes never reached the disk cannot pass from the page cache.
[[nodiscard]] IoResult<FileDigests> hash_file_from_disk(const std::filesystem::path& path, bool with_sha256);

// Opens a regular file for reading the way every source is opened
// (srcio::open_with_retry: retried while busy, then "file is in use by
// another program (tried 6 times): ..."; anything but a regular file is
// refused with "not a regular file", so a FIFO never blocks a reader). A
// final link is followed only with `follow_link` (a root the user named).
// A failed open is not a failed read: `source_read` stays clear.
[[nodiscard]] IoResult<io::UniqueFd> open_for_reading(const std::filesystem::path& path, int extra_flags = 0,
                                                      bool follow_link = false, io::Sys& sys = io::posix_sys());

// A plain reader for `path`, no retry.
[[nodiscard]] IoResult<FileReader> open_long_path_file(const std::filesystem::path& path);

// How the scan identified a source: its full BLAKE3 hex, or its light key
// ("h" or "t" followed by 64 hex digits).
struct ScanIdentity {
  enum class Kind { blake3, light };
  Kind kind = Kind::blake3;
  std::string text;
  static ScanIdentity blake3(std::string hex) { return {Kind::blake3, std::move(hex)}; }
  static ScanIdentity light(std::string key) { return {Kind::light, std::move(key)}; }
};

// Computes a light key from a file's size, its head sample and, for "t"
// keys, its tail sample. The light-key module supplies it; read_verified
// cannot check a light identity without one.
using LightKeyFormatter = std::string (*)(std::uint64_t size, std::span<const std::uint8_t> head,
                                          std::optional<std::span<const std::uint8_t>> tail);

inline constexpr std::uint64_t kLightHeadBytes = 262'144;
inline constexpr std::uint64_t kLightTailBytes = 65'536;

// Hashes `reader` (BLAKE3 only) into `sink` and proves the bytes are still
// what the scan saw: the same BLAKE3, or for a light identity the same size
// and light key. On a mismatch the sink has already received every byte and
// a copying caller must discard its copy. Read errors come back with
// `source_read` set.
[[nodiscard]] IoResult<FileDigests> read_verified(ByteReader& reader, ByteSink* sink, const ScanIdentity& identity,
                                                  std::uint64_t size, LightKeyFormatter light_key = nullptr);

// One source file (or zip member) to read and check.
struct SourceItem {
  ScanIdentity identity;
  std::filesystem::path path;  // the file; for a zip member the zip file
  std::string zip_entry;       // the member's name; empty for a plain file
  std::uint64_t size = 0;      // as the scan recorded it
};

// The one archive a worker has open, reused while its members come in a row.
struct ZipArchiveCache {
  std::optional<std::filesystem::path> path;
  std::optional<zip::Archive> archive;
  std::uint64_t opens = 0;  // archives opened so far
};

// The cached archive for `path`, opening it (and dropping the previous one)
// when the cache holds another. On failure the cache is unchanged.
[[nodiscard]] IoResult<const zip::Archive*> cached_zip_archive(ZipArchiveCache& cache,
                                                               const std::filesystem::path& path);

// Opens the item (a file, or a member through the cache) and verifies it
// with read_verified; gives its BLAKE3 hex.
[[nodiscard]] IoResult<std::string> hash_source_item(const SourceItem& item, ZipArchiveCache& zip_cache,
                                                     LightKeyFormatter light_key = nullptr);

// True only when the error is a failed source read, the source's root is
// given and still there, and the file itself is still there as a file (not
// a link, not a folder): the file is bad while its disk is present, so the
// caller records it and goes on. False means stop: the disk or folder is
// gone, or the failure was not a source read.
bool is_unreadable_source(const IoError& error, const std::filesystem::path& file_path,
                          const std::optional<std::filesystem::path>& source_root);

// The buffer alignment for unbuffered reads from a device's logical sector
// size: that size when it is a power of two from 4,096 to 65,536, else 4,096.
std::size_t alignment_for_sector_size(std::optional<std::uint32_t> sector_size);

}  // namespace pm::hashio
