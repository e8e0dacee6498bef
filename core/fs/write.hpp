// Safe file writing. Every target is checked against the writable roots and
// bound to its folder's handle first (core/fs/roots.hpp); files and folders
// are then made relative to that handle. An existing file is never replaced:
// bytes go to "<name>.partial" (created exclusively, never through a link),
// are synced, and the partial is renamed into place without replacing, then
// the folder is synced. The finished name therefore never shows half a file,
// and after a crash at most a ".partial" is left, which blocks that target
// until remove_partial_file clears it.
//
// Files held by another program for a moment: an operation failing with
// EBUSY, ETXTBSY or EAGAIN is tried again after 50, 100, 200, 400 and 800 ms
// (six attempts), then fails with "file is in use by another program (tried
// 6 times): {system text}". Permission errors fail at once: on Linux they do
// not pass.
//
// Texts: "not a folder: {}", "no file name", "no folder in the path", "no
// such folder", "already exists", "not a partial file: {}", "failed to write
// whole buffer", the in-use text, refusals of the roots, and system errors as
// io::os_error_text (an existing target gives "File exists (os error 17)";
// io::is_os_error(error, EEXIST) tells that outcome apart).
// Thread safety: every operation may run on any thread; they share only the
// roots' write_lock. Retry waits block the calling thread.
#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/fs/roots.hpp"
#include "core/base/sys.hpp"
#include "core/base/result.hpp"

namespace pm {

inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr int kInUseAttempts = 6;

// Runs `call` (which returns -1 and sets errno on failure) by the in-use
// schedule; returns its first non-negative result.
[[nodiscard]] Result<int> retry_in_use(io::Sys& sys, const std::function<int()>& call);

// Checks `folder` and makes it and its missing parents; returns the checked
// path. Levels that already exist as folders are left alone.
[[nodiscard]] Result<std::filesystem::path> create_folders(const WritableRoots& roots,
                                                           const std::filesystem::path& folder,
                                                           io::Sys& sys = io::posix_sys());

// Checks `path` and creates it as a new empty file open for writing (fails
// when anything exists there). The caller owns the descriptor.
[[nodiscard]] Result<io::UniqueFd> create_new_file(const WritableRoots& roots,
                                                   const std::filesystem::path& path,
                                                   io::Sys& sys = io::posix_sys());

// Moves `from_name` in folder `from_dir` to `to_name` in `to_dir` without
// ever replacing (renameat2 RENAME_NOREPLACE, else linkat + unlinkat where
// the file system lacks it), then syncs both folders. Never copies across
// file systems. Retried by the in-use schedule. The names are not checked:
// the caller checked the folders.
[[nodiscard]] Result<void> rename_no_replace_at(io::Sys& sys, int from_dir,
                                                const std::string& from_name, int to_dir,
                                                const std::string& to_name);

// The same for two paths the caller has checked.
[[nodiscard]] Result<void> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to,
                                             io::Sys& sys = io::posix_sys());

// Writes `bytes` to `target` through its partial file; returns the checked
// target. The target's folder must exist. On failure nothing is left but
// what was there before (unless removing the partial itself failed).
[[nodiscard]] Result<std::filesystem::path> write_file_via_partial(
    const WritableRoots& roots, const std::filesystem::path& target, std::string_view bytes,
    io::Sys& sys = io::posix_sys());

// For a file the user named (a save dialog): the folder must exist, nothing
// may be at `target`; the folder becomes the only root (so "/" and mount
// points are refused) and the bytes are written via the partial file.
[[nodiscard]] Result<std::filesystem::path> write_new_file(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           io::Sys& sys = io::posix_sys());

// Removes the partial file of `target` left by an interrupted write. True
// when one was removed, false when there was none.
[[nodiscard]] Result<bool> remove_partial_file(const WritableRoots& roots,
                                               const std::filesystem::path& target,
                                               io::Sys& sys = io::posix_sys());

// The error of a target whose folder is missing or blocked by a non-folder
// (`t.rest` longer than one): the system's text for that.
[[nodiscard]] std::string missing_folder_error(const CheckedTarget& t);

}  // namespace pm
