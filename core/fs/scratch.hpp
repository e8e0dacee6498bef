// Scratch files: files written now and moved into their final place later
// (a staged copy of a photo read once from its source, the side store's
// files). Their names end with ".pm-scratch", so they can be told apart and
// removed safely: every operation here refuses a file without the suffix.
// Keyed scratch files live at base/<shard>.pm-scratch/<key>.pm-scratch, the
// shard being the key's first two bytes ("00" when they are not two whole
// characters).
// Texts: "not a scratch file: {}", "staged file is not {} bytes: {}", plus
// the refusals of the roots, the in-use text and system errors.
// Thread safety: safe from any thread; a commit holds the roots' write_lock
// (when set) around its rename only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/fs/roots.hpp"
#include "core/base/sys.hpp"
#include "core/base/result.hpp"

namespace pm {

// The library's read-once staging folder. The staging writes it and the
// build's copies take from it; a source below it is the build's own scratch
// file and is opened as it is, without the source retries.
inline constexpr std::string_view kStagingFolderName = ".photo-marmix-staging.pm-scratch";

inline constexpr std::string_view kScratchSuffix = ".pm-scratch";

// base / shard / key + ".pm-scratch". Pure: touches nothing.
std::filesystem::path scratch_path(const std::filesystem::path& base, std::string_view key);

// Checks `path` against the roots and that its name is valid UTF-8 of at
// least 12 characters ending with ".pm-scratch". Returns the checked path.
[[nodiscard]] Result<std::filesystem::path> check_scratch_file(const WritableRoots& roots,
                                                               const std::filesystem::path& path);

// Moves the scratch file to `target` without replacing, after checking that
// it is a regular file of exactly `expected_size` bytes. A failed commit
// changes nothing: the scratch file stays where it was.
[[nodiscard]] Result<void> commit_scratch_file(const WritableRoots& roots,
                                               const std::filesystem::path& scratch,
                                               const std::filesystem::path& target,
                                               std::uint64_t expected_size,
                                               io::Sys& sys = io::posix_sys());

// Removes a scratch file, or an empty scratch folder (a shard). True when
// something was removed, false when nothing was there.
[[nodiscard]] Result<bool> remove_scratch_file(const WritableRoots& roots,
                                               const std::filesystem::path& path,
                                               io::Sys& sys = io::posix_sys());

}  // namespace pm
