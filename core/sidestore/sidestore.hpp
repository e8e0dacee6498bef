// The side store: a content-addressed blob store beside the job database.
// While a scan reads files it may keep copies of their bytes here, so later
// steps of the same job (the comparison, thumbnails) need not read a slow
// source again. Every blob is keyed by its BLAKE3 and is only handed out
// after its digest was recomputed and found equal to the key: a damaged or
// stale store costs a re-read of the source, never wrong bytes.
//
// Files of store N of job J, in the folder "side" beside the database:
// "side-J-N.pack.pm-scratch" (the blobs back to back, nothing else) and
// "side-J-N.idx.pm-scratch" (one index line per blob, see index.hpp). The
// index line is written after its blob, so a complete line never points at
// bytes that were not written.
//
// Lengths read from an index are never trusted: a get whose range passes
// the data file's end or the per-store limit gives nothing. Appends stop
// while the data folder's file system would keep less than the larger of
// 2 GiB and 5 % of its size free.
//
// Thread safety: a writer is shared by all workers of a scan (one mutex
// around each put); an opened store is immutable and read with positioned
// reads, so any number of threads may get from it at once.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fs/roots.hpp"
#include "core/base/sys.hpp"
#include "core/hash/hash.hpp"

namespace pm::sidestore {

inline constexpr std::uint64_t kStoreLimit = 17'179'869'184;  // 16 GiB of blobs per store
inline constexpr std::uint64_t kMinFreeBytes = 2ull << 30;
inline constexpr std::string_view kScratchSuffix = ".pm-scratch";

// "side-{job}-"
std::string store_prefix(std::int64_t job_id);
// "side-{job}-{n}.pack.pm-scratch" and "side-{job}-{n}.idx.pm-scratch".
std::string data_file_name(std::int64_t job_id, std::uint64_t n);
std::string index_file_name(std::int64_t job_id, std::uint64_t n);
// The database file's folder + "side" ("/side" for a bare file name).
std::filesystem::path side_folder(const std::filesystem::path& database_path);

struct DiskSpace {
  std::uint64_t free_bytes = 0;   // available to this process
  std::uint64_t total_bytes = 0;  // size of the file system
};
// Space of the file system holding `fd`; nothing when it cannot be told.
using DiskSpaceProbe = std::function<std::optional<DiskSpace>(int fd)>;
std::optional<DiskSpace> disk_space_of(int fd);
// The free space an append must leave: max(2 GiB, 5 % of the total).
std::uint64_t free_space_floor(std::uint64_t total_bytes);

// The writing side of one store. put() never fails towards its caller: a
// write error switches the writer off for the rest of the scan, and what
// was written before stays readable.
class SideStoreWriter {
 public:
  // Takes the two files, created new and open for writing; `sys` is
  // borrowed and must outlive the writer.
  SideStoreWriter(io::Sys& sys, io::UniqueFd data, io::UniqueFd index, std::uint64_t size_limit = kStoreLimit,
                  DiskSpaceProbe probe = disk_space_of);

  void put(const hash::Digest& key, std::span<const std::uint8_t> bytes);

  std::uint64_t next_offset() const;
  bool failed() const;
  std::uint64_t refused_for_space() const;  // puts refused for lack of free space

 private:
  io::Sys& sys_;
  io::UniqueFd data_, index_;
  std::uint64_t size_limit_;
  DiskSpaceProbe probe_;
  mutable std::mutex mu_;
  std::uint64_t next_offset_ = 0;
  std::set<hash::Digest> stored_keys_;
  bool failed_ = false;
  std::uint64_t refused_for_space_ = 0;
};

// The stores of one job opened for reading.
class SideStore {
 public:
  struct Entry {
    std::uint32_t file = 0;  // position in the list of data files
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::size_t size() const { return index_.size(); }
  std::size_t file_count() const { return files_.size(); }
  // Whether an index line names `key`; says nothing about the blob's health
  // (side_store_get verifies that), but lets a reader skip a store that
  // cannot have it.
  bool contains(std::string_view key) const { return index_.find(std::string(key)) != index_.end(); }

 private:
  friend std::optional<SideStore> open_side_store(const std::filesystem::path&, std::int64_t, std::uint64_t);
  friend std::optional<std::vector<std::uint8_t>> side_store_get(const SideStore&, std::string_view);
  std::vector<io::UniqueFd> files_;
  std::unordered_map<std::string, Entry> index_;
  std::uint64_t limit_ = kStoreLimit;
};

// Every store of `job_id` in `folder` (stores in ascending number, lines in
// order; the first entry of a key wins). Nothing when the folder cannot be
// listed or no store holds a valid line.
std::optional<SideStore> open_side_store(const std::filesystem::path& folder, std::int64_t job_id,
                                         std::uint64_t size_limit = kStoreLimit);

// The blob stored under `key` (64 lower-case hex digits), verified; nothing
// on any problem (absent, unreadable, out of range, damaged).
std::optional<std::vector<std::uint8_t>> side_store_get(const SideStore& store, std::string_view key);

// A photo the job already knows, as the scan loads them to find partners.
struct Candidate {
  std::string blake3;
  std::string phash;  // 32 bytes
  std::optional<std::string> pixel_digest, make, model, exif_dto;
  std::optional<std::int64_t> width, height, orientation;
};

// One per scan: the writer (absent when the store could not be created),
// the reader of the job's earlier stores (absent when there are none) and
// the candidates with their 16 band tables.
struct SideStoreHandle {
  std::shared_ptr<SideStoreWriter> writer;
  std::filesystem::path folder;  // the side folder, where the job's earlier stores lie
  std::optional<SideStore> reader;
  std::mutex mu;  // guards the candidate index
  std::vector<Candidate> candidates;
  // Table i maps the i-th 16-bit word of a phash (bytes 2i and 2i+1, little
  // endian) to the candidates holding it.
  std::array<std::unordered_map<std::uint16_t, std::vector<std::uint32_t>>, 16> bands;
  std::uint64_t loaded = 0;
};

}  // namespace pm::sidestore

namespace pm::sidestore {

// Creates a new store for `job_id` in the side folder beside the database at
// `database_path` (made when missing), numbered with the first N for which
// neither file exists, both files created new through the writable-roots
// guard. Nothing (no error) when any step fails: the scan then runs without
// a side store. `sys` is borrowed and must outlive the writer.
std::shared_ptr<SideStoreWriter> create_side_store(const WritableRoots& roots,
                                                   const std::filesystem::path& database_path, std::int64_t job_id,
                                                   io::Sys& sys = io::posix_sys());

// Removes every file of the job's stores (names starting "side-{job}-" and
// ending ".pm-scratch") from `folder`, one by one through the scratch-file
// rules; the first failure stops and is returned. A missing folder has
// nothing to remove.
[[nodiscard]] Result<void> remove_side_stores(const WritableRoots& roots, const std::filesystem::path& folder,
                                              std::int64_t job_id, io::Sys& sys = io::posix_sys());

}  // namespace pm::sidestore
