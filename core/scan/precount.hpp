// The pre-count: before a scan reads any file it walks every source once to
// learn the work ahead (totals for the progress display), which file sizes
// occur more than once (only those need a full hash) and the complete
// classified listing of every root, Takeout zip archives with their members,
// so the scan proper never lists a folder twice. Zip archives are read
// through their central directory only.
// Thread safety: one pre-count thread per disk group, each owning its
// tally; they share only the scan's cancel flag (read) and the options. A
// group's folders are classified, kept and tallied by its listing workers
// (the placeholder test runs there); the group's thread only joins them in
// walk order and asks the cancel flag. The merge runs on the driver's
// thread after every pre-count thread ended.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db/connection.hpp"
#include "core/scan/kept_entries.hpp"
#include "core/scan/options.hpp"
#include "core/scan/progress.hpp"
#include "core/sources/source.hpp"
#include "core/sources/walk.hpp"

namespace pm::scan {

// File size -> 1 (seen once) or 2 (seen twice or more).
using SizeCounts = std::unordered_map<std::uint64_t, std::uint32_t>;

// Adds one sighting of `size`; gives the new count (1 or 2).
std::uint32_t count_size(SizeCounts& counts, std::uint64_t size);

// Adds `from` into `into`, each count kept at most 2.
void merge_size_counts(SizeCounts& into, const SizeCounts& from);

// a + b, held at 2^64-1 instead of wrapping: declared sizes of archives are
// not to be trusted to add up.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  void add(std::uint64_t more_files, std::uint64_t more_bytes) {
    files = saturating_add(files, more_files);
    bytes = saturating_add(bytes, more_bytes);
  }
};

// Whether a member (by its full name) is media or a sidecar, whose sizes
// enter the size counts.
using CountsForSize = std::function<bool(std::string_view full_name)>;

// Lists the archive at `path` through its central directory; nothing is
// decompressed. Folder members (names ending in "/" or "\") are skipped;
// every other member adds 1 file and its size to `totals`, and its size to
// `counts` when `counts_for_size` says so. An archive that cannot be opened
// or read adds 1 file and 0 bytes and gives nothing (the error is met again
// when the scan opens it).
std::optional<std::vector<ZipMember>> list_zip_members(const std::filesystem::path& path,
                                                       const CountsForSize& counts_for_size, Totals& totals,
                                                       SizeCounts& counts);

// ---- walking sources (the pre-count proper) ------------------------------

// The kept listing of one source root.
struct RootListing {
  std::int64_t source_id = 0;
  // The root when it is a folder, a link or unreadable; else (a file root,
  // such as a Takeout zip) its parent folder, empty when it has none.
  std::filesystem::path base_folder;
  KeptEntries entries;
  std::optional<std::string> error;  // the root's metadata could not be read
};

struct SourceTally {
  SizeCounts size_counts;
  Totals totals;
  std::vector<RootListing> roots;
  bool cancelled = false;  // then nothing else counts
};

// Whether a zip member, by its full name, is media or a sidecar under the
// name rules (JSON only inside a Takeout Google Photos folder).
bool member_counts_for_size(std::string_view full_name);

// Pre-counts `roots` in order (only their ids and paths are used): one walk
// each under the listing plan decided once from the first root's disk
// (`warm` as in listing_plan),
// Takeout archives listed with their members. `cancelled` is looked at on
// the calling thread once per entry (as each listed folder joins the
// listing) and after every root; a cancelled result carries
// nothing. Never fails as a whole. With `keep_entries` false the listings
// hold no entries (the counts are the same). The `own` folders are skipped
// as the walk says.
SourceTally walk_sources(const std::vector<Source>& roots, const sources::PlaceholderTest& placeholder,
                         const std::function<bool()>& cancelled, const DiskQuery& disk_query,
                         bool keep_entries = true, const sources::WarmTest& warm = {},
                         const sources::OwnFolders& own = {});

// What the pre-count hands the scan: absent counts and totals when it was
// skipped or cancelled.
struct Precount {
  std::optional<SizeCounts> size_counts;
  std::unordered_map<std::int64_t, RootListing> listings;
  std::optional<Totals> totals;
};

// Pre-counts every disk group on a thread of its own, merges the tallies in
// group order, sets the token's totals and adds the sizes other sources of
// the job have keyed. `meanwhile`, when given, runs on the calling thread
// while the groups are listed (it may use `db`; the listing never does), and
// also when the pre-count is skipped. Fails only with a database error.
[[nodiscard]] Result<Precount> run_precount(db::JobDatabase& db, std::int64_t job_id,
                                            const std::vector<DiskGroup>& groups, const ScanOptions& options,
                                            ScanToken& token, const std::function<void()>& meanwhile = {});

}  // namespace pm::scan
