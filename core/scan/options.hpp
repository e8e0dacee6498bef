// The settings of one scan run, and the disk groups a scan reads in: all
// sources on one volume are listed, read and probed by one thread, so no
// two threads of a scan work on one disk at once.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/scan/diskprofile.hpp"
#include "core/sources/source.hpp"
#include "core/sources/walk.hpp"
#include "core/base/volume_key.hpp"

namespace pm {
struct StagingFeed;  // read-once staging: core/scan/staging_feed.hpp
}  // namespace pm

namespace pm::db {
class JobDatabase;
}  // namespace pm::db

namespace pm::sidestore {
struct SideStoreHandle;  // the scan's near-duplicate blob store and its candidates
}  // namespace pm::sidestore

namespace pm::scan {

enum class DecodeCheck : std::uint8_t { never, adaptive, always };

inline constexpr std::uint64_t kDefaultReadBudget = 256ull << 20;
inline constexpr std::uint64_t kDefaultDecodeLimit = 256ull << 20;
inline constexpr std::uint64_t kDefaultLightKeyMin = 1ull << 20;
// Listing workers of a walk on a solid-state disk, and on any other disk
// once the walk finds its folder metadata in memory; a spinning or unknown
// disk with cold metadata is listed by the walk's own thread alone.
inline constexpr unsigned kSsdListingWorkers = 8;

struct ScanOptions {
  std::optional<std::uint64_t> file_limit;  // stop after this many entries were handed on
  std::optional<unsigned> pool_threads;     // none or 0: the pool's default
  sources::PlaceholderTest placeholder_test = sources::is_cloud_placeholder;
  // The application's own folders: every walk of the scan reports them
  // and never enters them, wherever they lie inside a source.
  sources::OwnFolders own_folders;
  DiskQuery disk_query;                     // the system's answer about a volume
  // Whether a walk's listings came back at memory speed; empty:
  // sources::listed_at_memory_speed. Called on every group's pre-count
  // thread, possibly at once.
  sources::WarmTest warm_listing;
  // The volume of a path (on Linux its mount point); empty falls back on
  // the text rule, which puts every absolute path in one group.
  VolumeKeyFn volume_key;
  std::uint64_t read_budget = kDefaultReadBudget;    // 0 counts as 1
  // The most memory one decode check may need; the decode budget itself is
  // the process-wide one shared with thumbnail renders.
  std::uint64_t decode_limit = kDefaultDecodeLimit;
  std::uint64_t light_key_min = kDefaultLightKeyMin;
  std::shared_ptr<sidestore::SideStoreHandle> side_store;  // none: scan without a side store
  // Read-once mode: whole contents go to the library's staging writer, and
  // the scan finishes the staging run at its end. None: nothing is staged.
  std::shared_ptr<StagingFeed> staging;
  bool skip_precount = false;
  bool keep_listings = true;
  bool load_side_candidates = true;
  DecodeCheck decode_check = DecodeCheck::adaptive;
  // Whether the files are walked for the best dates and totals on another
  // thread while the BLAKE3 index is rebuilt (only when it was set aside);
  // off, they are walked afterwards. The results are the same.
  bool walk_ahead = true;
};

struct DiskGroup {
  std::uint64_t key = 0;
  std::vector<Source> sources;  // in the order the scan was given them
};

// Groups the sources by the volume key of their paths, keeping their order
// inside a group; the groups come in ascending key order.
std::vector<DiskGroup> build_disk_groups(const std::vector<Source>& sources, const VolumeKeyFn& volume_key);

// 8 listing workers for a solid-state disk, none otherwise.
unsigned listing_workers(const std::optional<OsDiskInfo>& disk);

// How to list a disk: a solid-state disk with its workers from the start;
// any other on the walk's own thread, with the same workers once `warm`
// finds the metadata cached (a cached listing costs no seek).
sources::ListingPlan listing_plan(const std::optional<OsDiskInfo>& disk, const sources::WarmTest& warm = {});

}  // namespace pm::scan
