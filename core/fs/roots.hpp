// Writable roots: the short list of folders an operation may change. Sources
// are only ever read; every file the application creates, writes, renames or
// deletes lies inside the roots of its owner (the data folder, a library, a
// backup target, a folder the user chose).
//
// A target is checked once and bound to a handle. The check walks the path
// from "/" one component at a time with openat (so paths longer than
// PATH_MAX work), following links above the target and judging them by where
// they lead, refusing a target that is itself a link. The walk ends holding
// the folder that contains the target; writers then create, write and
// rename relative to that handle with O_NOFOLLOW, so a folder swapped for a
// link after the check cannot redirect a write (into a source, say).
//
// Refusal texts (callers match some of them): "no writable roots",
// "writable root must be an absolute path without '..': {}", "a volume root
// cannot be writable: {}", "not an absolute path: {}", "'..' is not allowed:
// {}", "no existing ancestor: {}", "target is a symlink: {}", "outside the
// writable roots: {}", "path holds a NUL byte: {}", "writable root is a
// symlink: {}". System errors come as io::os_error_text.
//
// Thread safety: a WritableRoots is immutable once built and may be shared
// between threads; its write_lock serialises the final step of writers that
// share it.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sys.hpp"
#include "core/base/result.hpp"

namespace pm {

struct WritableRoots {
  // Absolute, canonical (no link, no "." or ".."), existing when built and
  // never "/" or a mount point.
  std::vector<std::filesystem::path> roots;
  // When set, writers sharing these roots take it around their final flush
  // and rename (write_file_via_partial, commit_scratch_file).
  std::shared_ptr<std::mutex> write_lock;
};

// Roots holding `folder`, made with its missing parents. Fails with "no
// writable roots" when given nothing; a relative folder or one holding ".."
// and "/" or a mount point are refused; a folder that exists as something
// else fails with "not a folder: {}".
[[nodiscard]] Result<WritableRoots> new_writable_roots(
    const std::optional<std::filesystem::path>& folder, io::Sys& sys = io::posix_sys());

// The recovery folder's name, directly inside a library.
inline constexpr std::string_view kRecoveryFolderName = "_Recovery";

// Roots [library, library/_Recovery], both made when missing (the library
// with its missing parents). The library path is refused as by
// new_writable_roots; a link at either name is refused, not followed
// ("writable root is a symlink: {}"), links above the library are followed;
// a non-folder at either name fails with "not a folder: {}".
[[nodiscard]] Result<WritableRoots> library_writable_roots(const std::filesystem::path& library,
                                                           io::Sys& sys = io::posix_sys());

// A target checked against roots and bound to the folder that holds it.
struct CheckedTarget {
  // The canonical path of the deepest existing folder on the way, then the
  // remaining components as the caller spelled them.
  std::filesystem::path path;
  // O_PATH handle of the deepest existing folder reached (`folder_path`).
  io::UniqueFd folder;
  std::filesystem::path folder_path;
  // Components below `folder`: the first may exist (the target itself, or a
  // non-folder that blocks the way), the others do not. Empty only for "/".
  std::vector<std::string> rest;
  bool exists = false;  // the target itself exists (rest has one component)
  unsigned type = 0;     // its S_IFMT bits (not following a final link)

  // The target's own name (the last component); empty for "/".
  const std::string& name() const;
  // True when the target's folder exists: `folder` holds the target.
  bool in_folder() const { return rest.size() == 1; }
};

// Checks `target` against `roots` (see the file comment). Creates nothing.
[[nodiscard]] Result<CheckedTarget> check_target(const WritableRoots& roots,
                                                 const std::filesystem::path& target);

// check_target, for callers that only need the checked path.
[[nodiscard]] Result<std::filesystem::path> check_writable_target(
    const WritableRoots& roots, const std::filesystem::path& target);

// The walk behind check_target, without roots: resolves `absolute` from "/"
// by handles. Links above the last component are followed; the last one is
// followed only with `follow_last` (else it is reported as existing, type
// S_IFLNK). A link that leads nowhere, more than 40 links, or an unreadable
// folder fail with the system's text. Nothing is refused as outside.
[[nodiscard]] Result<CheckedTarget> resolve_path(const std::filesystem::path& absolute,
                                                 bool follow_last);

// Makes every component of `t.rest` a real folder (never through a link),
// creating what is missing and syncing each new entry's parent. On success
// `t.folder` holds the last level and `t.rest` is empty. A level that exists
// as anything but a folder fails with "not a folder: {}" naming that level;
// folders made meanwhile by another thread or program are accepted.
[[nodiscard]] Result<void> create_rest_folders(CheckedTarget& t, io::Sys& sys);

// True when `folder` (an open handle of a folder) is "/" or a mount point.
bool is_volume_root(int folder);

}  // namespace pm
