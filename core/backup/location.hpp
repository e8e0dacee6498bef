// Which library may be backed up and which folder may take its backup.
//
// A backup must be a second, independent copy: never inside the library or
// a source, never holding one, never on the library's own volume, never a
// volume root or a cloud-synced folder. Paths compare byte for byte per
// component. Mount points and device identities come from the caller
// (library::VolumeQueries), as for the library target check.
// Thread safety: plain functions on the caller's thread and connection.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/library/library_target.hpp"

namespace pm::backup {

// Failures of finished_library_root.
inline constexpr std::string_view kNoLibrary = "no_library";
inline constexpr std::string_view kLibraryNotFinished = "library_not_finished";

// Refusal codes of check_backup_location besides library::kNotAbsolute,
// kNotWritable, kCloudSync, kInsideSource, kContainsSource and kNotAFolder.
inline constexpr std::string_view kVolumeRoot = "volume_root";
inline constexpr std::string_view kInsideLibrary = "inside_library";
inline constexpr std::string_view kContainsLibrary = "contains_library";
inline constexpr std::string_view kSameVolume = "same_volume";

// The job's library folder once its manifests are written (canonical when
// it resolves), or "no_library", "library_not_finished" or the database's
// text.
[[nodiscard]] Result<std::filesystem::path> finished_library_root(db::JobDatabase& db, std::int64_t job_id);

enum class SameVolume : std::uint8_t { same, different, unknown };

// Whether two paths (existing or not) lie on one volume, judged at their
// nearest existing ancestors.
SameVolume on_same_volume(std::string_view a, std::string_view b, const library::VolumeQueries& volumes);

// The resolved backup folder for `folder`, or the first refusal code (or
// the database's text).
[[nodiscard]] Result<std::string> check_backup_location(db::JobDatabase& db, std::int64_t job_id,
                                                        std::string_view folder,
                                                        const library::VolumeQueries& volumes);

// Whether `folder` holds a marker file of this application with the role
// "backup", as read_folder_marker reads it (a small regular file, opened
// without blocking or following a link); anything else is no marker.
bool holds_backup_marker(const std::filesystem::path& folder);

// The folder a backup chosen at `chosen` would go to: the chosen folder
// itself when it holds a library's or a backup's manifest-sha256.txt, a
// backup marker, does not exist or is empty; else its subfolder "{name}
// Backup" after the library folder's last component ("Photo Library"
// without one).
std::filesystem::path propose_backup_folder(const std::filesystem::path& chosen,
                                            const std::filesystem::path& library);

}  // namespace pm::backup
