// The per-entry step of a scan: for one walked entry, nothing (unchanged
// since the previous scan), a finished record with a verdict (placeholders,
// packages, non-media, unreadable), or a read job handed on to the pool,
// which reads, hashes and fingerprints the file. Takeout archives are
// opened in place and each member is read here, like a file of its own,
// and handed on with its bytes; the archive itself gets no row.
//
// A ScanContext is the state one reading thread shares with the others and
// with the driver; a GroupContext adds what belongs to that thread alone.
// Thread safety: scan_entry runs on its group's thread; everything shared
// is atomic, behind its own lock, or read-only.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/budget.hpp"
#include "core/scan/reading.hpp"
#include "core/base/channel.hpp"
#include "core/scan/diskprofile.hpp"
#include "core/scan/options.hpp"
#include "core/scan/precount.hpp"
#include "core/scan/previous.hpp"
#include "core/scan/progress.hpp"
#include "core/sources/record.hpp"
#include "core/sources/source.hpp"
#include "core/sources/walk.hpp"

namespace pm::sidestore {
class MatchIndex;
}

namespace pm::scan {

// Read jobs waiting between the reading threads and the pool, counted in
// items; the channel carries them in batches.
inline constexpr std::size_t kItemChannelCapacity = 64;
inline constexpr std::size_t kItemChannelBatches =
    std::max<std::size_t>(kItemChannelCapacity / read::kBatchItems, 1);
// Record batches waiting for the writer. The pool reads faster than one
// database connection writes, so without a bound nearly every record of a
// large scan (over a kilobyte each) would wait in memory; senders wait
// instead, and the writer, which only receives, always drains.
inline constexpr std::size_t kRecordChannelBatches = 64;

// The decode budget is the process-wide one the thumbnail renders take from
// too: a scan and the renders together never hold more decoded pixels than
// it allows. The read budget is the scan's own.
struct ScanContext {
  ScanContext(ScanToken& token, const ScanOptions& options);

  ScanToken& token;
  const ScanOptions& options;
  DecodeBudget read_budget;
  DecodeBudget& decode_budget;
  // submitted: entries handed on, against the file limit; queued: items
  // sent to the pool and not yet taken.
  read::ReadCounters counters;
  // Set when the per-entry step ends the walk early (cancel or file limit).
  CancelFlag stop;
  const PreviousRows* previous = nullptr;
  const SizeCounts* size_counts = nullptr;  // null: no pre-count
  read::ItemQueue items{kItemChannelBatches};
  read::RecordQueue records{kRecordChannelBatches};
  // Replaces the page-cache read of the pool's workers (tests); none: the
  // system's.
  read::CachedRead cached_read = nullptr;
  // The near-duplicate probe index feeding the side store; null without one.
  std::shared_ptr<sidestore::MatchIndex> match_index;
};

// detect_takeout_folder for plain files, working the folder context out
// once per folder: it is read from the folders of the path, never from the
// file's own name, and a reading thread meets a folder's files one after
// another. A name holding a backslash (which the context reads as a
// separator too) is worked out on its own.
class FolderContexts {
 public:
  ScannedFile new_record(std::int64_t source_id, std::string rel_path, std::uint64_t size, std::int64_t mtime,
                         std::string ext);

 private:
  std::string folder_;  // rel_path up to its last "/", with it; empty: none worked out yet
  std::optional<std::string> folder_name_, collection_, takeout_album_, album_;
};

// One reading thread's state. `reads` (the group's way of reading) must
// outlive every item the thread hands on.
struct GroupContext {
  GroupContext(ScanContext& scan, const read::ReadContext& reads)
      : scan(scan), reads(reads), records(&scan.records), items(scan.items, scan.counters, scan.read_budget, &records) {}

  ScanContext& scan;
  const read::ReadContext& reads;
  ProbeCandidates probe_candidates;
  FolderContexts folders;
  read::RecordBatcher records;
  read::ItemBatcher items;
};

// What the reading step needs of the scan: the budget, counters, size
// counts and light-key minimum (the group adds its disk turns and lock).
read::ReadContext read_context(ScanContext& ctx);

// `root` followed by the components of `rel_path` ("/"-separated; empty and
// "." components dropped). An empty rel_path gives the root itself.
std::string join_source_path(std::string_view root, std::string_view rel_path);

// A new record with the folder context of the entry (Takeout album, event
// folder, collection).
ScannedFile detect_takeout_folder(std::int64_t source_id, std::string rel_path, std::string zip_entry,
                                  std::uint64_t size, std::int64_t mtime, std::string ext);

// True when the previous scan's row is still good: same size and mtime, and
// a BLAKE3, or a light key while the size is still unshared.
bool find_previous_row(const ScanContext& ctx, std::int64_t source_id, const std::string& rel_path,
                       const std::string& zip_entry, std::uint64_t size, std::int64_t mtime);

// Handles one entry (with the member list of its root listing, if any);
// answers true when the scan must stop.
bool scan_entry(GroupContext& g, const Source& source, const sources::WalkEntry& entry,
                const std::vector<ZipMember>* members);

}  // namespace pm::scan
