// Staged copies of a library: contents a read-once scan wrote into the
// library's staging folder, handed to the build's copies so a source is not
// read twice. Only keys named in a completion list are handed out: files of
// a staging run that never completed are not trusted.
//
// Layout, directly in the library folder:
//   .photo-marmix-staging.pm-scratch/            the staging folder
//     <k2>.pm-scratch/<key>.pm-scratch           one staged file per content
//     complete-<n>.pm-scratch                    keys of one completed run,
//                                                joined by line feeds
// the key being the content's 64-digit lower-case BLAKE3. Every name ends
// with ".pm-scratch", so the scratch remover can clean the folder up and
// nothing else.
//
// The registry is process-wide: one index per library folder, loaded from
// the staging folder on first use and kept; the build forgets it at its
// start (under the registry's lock) so it reads the folder afresh.
// Lives here rather than with the staging writer because the library's
// copies, which sit below the staging, take and give back copies.
// Thread safety: the registry and each index carry their own mutex; copy
// workers take and give back copies at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/roots.hpp"
#include "core/fs/scratch.hpp"

namespace pm {


// library / ".photo-marmix-staging.pm-scratch". Pure.
std::filesystem::path staging_folder(const std::filesystem::path& library_folder);

// "complete-<n>.pm-scratch".
std::string completion_list_name(std::uint64_t n);

// Whether `name` has the form of a completion list's name ("complete-",
// anything, ".pm-scratch").
bool is_completion_list_name(std::string_view name);

// True for exactly 64 hexadecimal digits (either case).
bool is_staging_key(std::string_view key);

// The keys a completion list names: its lines (a last line without a line
// feed counts, a carriage return before a line feed is dropped) of 64
// hexadecimal digits, in order; other lines are passed over.
std::vector<std::string> parse_completion_list(std::string_view text);

// One library's staged copies: key (lower case) -> scratch file path.
struct StagedIndex {
  std::mutex mu;
  std::map<std::string, std::filesystem::path> copies;
};

// Holds the registry's lock; forget_staged_index asks for it.
using StagedRegistryLock = std::unique_lock<std::mutex>;
[[nodiscard]] StagedRegistryLock lock_staged_registry();

// The library's index, loaded on first use: every key of every completion
// list in its staging folder whose staged file is a regular file (not a
// link). What cannot be read is left out; this never fails.
std::shared_ptr<StagedIndex> staged_index_for(const std::filesystem::path& library_folder);

// The staged copy of `key`, taken out of the index of the roots' first root
// (so each copy is handed out once); none without roots, without a staging
// folder (or when it is a link), or when the key is not staged.
std::optional<std::filesystem::path> take_staged_copy(const WritableRoots& roots, std::string_view key);

// Enters a taken copy again (its move into place failed because the name
// was taken). Without roots nothing happens.
void put_staged_copy_back(const WritableRoots& roots, std::string_view key, const std::filesystem::path& path);

// Drops the library's index from the registry; the caller holds its lock.
void forget_staged_index(const StagedRegistryLock& held, const std::filesystem::path& library_folder);

}  // namespace pm
