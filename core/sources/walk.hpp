// Walking one source: every entry below a root, classified, handed in a
// fixed order to a step chosen by the caller. Only folder listings and entry
// metadata are read; no file is opened.
//
// Safety: no link inside the tree is followed and no mount point is crossed
// (both come out as "symlink (not followed)"); every folder is opened
// relative to the root with symlink and mount crossings refused, so a link
// swapped in after listing cannot lead the walk elsewhere. Only a root that
// is itself a link is followed. Names are bytes: paths and rel_paths keep
// them exactly; classification works on their lossy text.
//
// Order: depth first; inside a folder its entries come in byte order of
// their names, then its subfolders, each completely before the next. With
// listing workers the output is identical: workers list and classify ahead
// of the driver (at most kPrefetchWindow folders), the driver hands the
// folders on in walk order, and the step always runs on the caller's
// thread. So whether and when workers start changes only speed.
//
// The application's own folders (its data, cache and log folders) are
// reported, never entered, wherever they lie below a root: their files are
// never the person's. They are recognised by identity (device and inode,
// which every listed entry carries at no cost), resolved from their paths
// when the walk starts, so a folder reached by any spelling of its path, or
// through a root that is a link, is still recognised, and a folder of the
// same name elsewhere is not.
//
// A caller with much to do per entry may instead have it done per folder on
// the thread that listed the folder (walk_source_folders): only handing the
// finished folders on stays on its own thread, so a large listing is not
// bound by one thread's work per entry.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/sources/names.hpp"

namespace pm::sources {

inline constexpr std::size_t kPrefetchWindow = 512;
inline constexpr std::string_view kLinkReason = "symlink (not followed)";
inline constexpr std::string_view kSystemFolderReason = "system or preview folder (not opened)";
inline constexpr std::string_view kNotRegularReason = "not a regular file";
inline constexpr std::string_view kOwnFolderReason = "Photo Marmix's own folder (not opened)";

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One entry of a folder listing.
struct ListedEntry {
  std::string name;  // raw bytes
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds, towards negative infinity
  std::uint64_t attributes = 0;  // statx attributes as the system gives them
  FileIdentity identity;
  bool is_dir = false;      // a folder on the same mount, not a link
  bool is_link = false;     // a symbolic link or a mount point
  bool is_regular = false;  // a regular file
};

struct WalkEntry {
  std::optional<FileIdentity> identity;
  std::string rel_path;  // bytes below the root joined with "/"; empty for the root folder
  std::string path;      // full path: the folder's path, "/", the name; a file root as passed
  std::string ext;       // lower-case extension, or empty
  EntryClass cls;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

enum class WalkStep : std::uint8_t { go_on, stop };

// The application's own folders, by path (links in a path are followed).
// A path that does not name a folder when a walk starts is passed over.
struct OwnFolders {
  std::vector<std::string> paths;
};

// Tells a cloud placeholder from its full path and listing. Called on the
// listing workers: it must be safe to call from several threads at once.
using PlaceholderTest = std::function<bool(std::string_view path, const ListedEntry&)>;
// The step may take the entry by reference and move its strings out: the
// walk no longer uses them.
using EntryStep = std::function<WalkStep(WalkEntry&)>;

// What the walk's own listings cost so far: folders listed and entries they
// held, and the time spent listing them.
struct ListingTiming {
  std::uint64_t folders = 0;
  std::uint64_t entries = 0;
  std::chrono::nanoseconds spent{0};
};
// Answers whether the listings came back at memory speed (the folder
// metadata is cached, so listing in parallel cannot cost seeks).
using WarmTest = std::function<bool(const ListingTiming&)>;

// Folders plus entries the walk's own thread lists before it asks whether
// the metadata is warm; a cold answer waits for the next as many.
inline constexpr std::uint64_t kWarmSampleItems = 256;
// A cached folder costs a few microseconds per entry (a statx each); a cold
// one on a spinning disk costs seeks, hundreds of microseconds per entry.
inline constexpr std::chrono::nanoseconds kWarmMaxPerItem = std::chrono::microseconds(40);

// At most kWarmMaxPerItem per folder and entry listed.
bool listed_at_memory_speed(const ListingTiming& timing);

// How a walk lists its folders. `workers` >= 2 start that many listing
// threads at once. Otherwise, with `when_warm` >= 2, the walk's own thread
// lists alone and starts that many workers as soon as a sample of its
// listings (at least `sample` folders and entries) passes `warm` (empty:
// listed_at_memory_speed). Below 2 of both, everything runs on the
// caller's thread.
struct ListingPlan {
  unsigned workers = 0;
  unsigned when_warm = 0;
  WarmTest warm;
  std::uint64_t sample = kWarmSampleItems;
};

// Walks the root. `workers` >= 2 starts that many listing threads; below 2
// everything runs on the caller's thread. The step runs on the caller's
// thread only and a stop ends the walk at once (still a success). Fails only
// when the root's own metadata cannot be read; any other problem becomes an
// entry (a folder that cannot be listed gives a `failed` entry). Each of
// the `own` folders met gives one skip entry (kOwnFolderReason) and is not
// entered; a root that is one of them gives that entry alone.
[[nodiscard]] Result<void> walk_source(std::string_view root, const PlaceholderTest& placeholder,
                                       unsigned workers, const EntryStep& step, const OwnFolders& own = {});
// The same under a listing plan; gives the number of listing workers that
// ran (0 when the walk's own thread listed every folder).
[[nodiscard]] Result<unsigned> walk_source(std::string_view root, const PlaceholderTest& placeholder,
                                           const ListingPlan& plan, const EntryStep& step,
                                           const OwnFolders& own = {});

// What a caller makes of one folder's entries on the thread that listed
// the folder, handed to the caller's own thread in walk order.
class FolderWork {
 public:
  virtual ~FolderWork() = default;
};

// Runs on whichever thread listed the folder (a listing worker or the
// walk's own), possibly on several at once: gets the folder's entries as a
// step would get them, in walk order (a folder that cannot be listed: its
// one failed entry; a file root or an unreadable root: that one entry), and
// may move out of them. Never null in the result.
using FolderPrepare = std::function<std::unique_ptr<FolderWork>(std::vector<WalkEntry>& entries)>;
// Runs on the caller's thread once per prepared folder, in walk order; a
// stop ends the walk at once (still a success).
using FolderTake = std::function<WalkStep(std::unique_ptr<FolderWork> work)>;

// Walks the root as walk_source does under `plan`, but by folders: every
// listed folder (and a file root's one entry) goes through `prepare` where
// it was listed, then `take` in walk order. Fails only when the root's own
// metadata cannot be read; gives the number of listing workers that ran.
[[nodiscard]] Result<unsigned> walk_source_folders(std::string_view root, const PlaceholderTest& placeholder,
                                                   const ListingPlan& plan, const FolderPrepare& prepare,
                                                   const FolderTake& take, const OwnFolders& own = {});

// Linux file systems carry no offline or recall-on-access marks, so no
// listed entry is a placeholder by its attributes; iCloud's ".icloud" stubs
// are recognised by name in the walk.
bool is_cloud_placeholder(std::string_view path, const ListedEntry& entry);

// Lists the open folder `dir_fd` (borrowed): every entry but "." and "..",
// in the order the system gives them. Fails with the system's text.
[[nodiscard]] Result<std::vector<ListedEntry>> list_folder(int dir_fd);

// Lower-case name of a Linux or foreign system, trash or preview folder that
// is reported but never opened.
bool is_system_folder_name(std::string_view lower_name);

}  // namespace pm::sources
