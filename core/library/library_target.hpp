// Whether a folder may become a job's library, and the path tests behind it
// that the backup checks share.
//
// Paths are bytes: components are compared byte for byte, never folded. A
// volume root ("/" or any mount point) is never a library: the library's
// recovery folder sits beside it and a whole volume would hold the
// application's other folders. Which paths are mount points, and which
// device a path lives on, come from the caller (`VolumeQueries`), so that
// core stays free of the platform layer and tests can see fresh mounts.
// Thread safety: plain functions on the caller's thread and connection.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::library {

// Refusal codes of check_library_target, as the interface shows them.
inline constexpr std::string_view kNotAbsolute = "not_absolute";
inline constexpr std::string_view kNotWritable = "not_writable";
inline constexpr std::string_view kCloudSync = "cloud_sync";
inline constexpr std::string_view kInsideSource = "inside_source";
inline constexpr std::string_view kContainsSource = "contains_source";
inline constexpr std::string_view kNotAFolder = "not_a_folder";
// Refusals of set_library for the application's own data folder, which the
// library would otherwise be written into or over.
inline constexpr std::string_view kInsideAppData = "inside_app_data";
inline constexpr std::string_view kContainsAppData = "contains_app_data";

// What the system's mount table says about canonical paths.
struct VolumeQueries {
  // Whether the path is a mount point ("/" needs no asking).
  std::function<bool(const std::string& path)> is_mount_point;
  // The volume identity of the mount holding the path ("major:minor" of its
  // device), none when it cannot be told: two paths share a disk only when
  // both have one and they are equal.
  std::function<std::optional<std::string>(const std::string& path)> volume_identity;
};

// The resolved path's exact bytes (links, "." and ".." resolved), or the
// system's failure text. The path must exist.
[[nodiscard]] Result<std::string> canonical_path(std::string_view path);

struct ExistingAncestor {
  std::string resolved;  // `ancestor` with the missing components appended
  std::string ancestor;  // canonical form of the nearest existing path
  bool operator==(const ExistingAncestor&) const = default;
};

// Walks up from `path` to the first path that exists (links not followed
// at the tested name) and resolves it. "." components below it are
// dropped. Fails with "no existing ancestor" when it runs out of parents,
// or with canonical_path's failure.
[[nodiscard]] Result<ExistingAncestor> nearest_existing_ancestor(std::string_view path);

// Whether `a` equals `b` or lies below it, component by component, bytes
// compared exactly. "/" holds every absolute path; an empty `b` holds none.
bool path_within(std::string_view a, std::string_view b);

// Whether the folder at `path` accepts new entries from this process: write
// and search access as the effective user, on a mount that is not
// read-only (root ignores modes but not a read-only mount).
bool is_writable_folder(const std::string& path);

// Checks `folder` (text as the person gave it) against the job's sources
// and the file system. Answers the resolved folder: the nearest existing
// ancestor in canonical form with the missing folders appended. Fails with
// one of the refusal codes above, first failing test wins, or with the
// database's text when the sources cannot be read. A folder still to be
// made under a name longer than its file system takes is not writable.
[[nodiscard]] Result<std::string> check_library_target(db::JobDatabase& db, std::int64_t job_id,
                                                       std::string_view folder, const VolumeQueries& volumes);

}  // namespace pm::library
