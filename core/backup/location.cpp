/*
 * Decides which folder a backup may use. finished_library_root yields the library only if its
 * SHA-256 manifest is there, check_backup_location turns a chosen folder into a resolved path or a
 * fixed refusal text, and propose_backup_folder suggests a folder from the one picked. Paths are
 * compared in canonical form where possible, so links do not hide an overlap. A folder that passes
 * need not exist yet.
 */
#include "core/backup/location.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/paths.hpp"
#include "core/base/sys.hpp"
#include "core/base/text.hpp"
#include "core/library/marker.hpp"
#include "core/library/run.hpp"
#include "core/sources/source.hpp"

namespace pm::backup {
namespace {

// The canonical form of `path`, or the text itself when it cannot resolve.
std::string canonical_or_same(const std::string& path) {
  // The fallback keeps a library or source that is not mounted in the overlap tests, by its stored
  // text.
  auto c = library::canonical_path(path);
  return c ? std::move(*c) : path;
}

bool is_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether a folder yields no entry at all (false when it cannot be listed).
bool is_empty_folder(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool empty = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // One entry settles it, hidden files included.
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

Result<std::filesystem::path> finished_library_root(db::JobDatabase& db, std::int64_t job_id) {
  auto root = library::library_root(db, job_id);
  if (!root) return fail(std::move(root.error()));
  if (!*root) return fail(std::string(kNoLibrary));
  const std::filesystem::path folder(**root);
  struct stat st {};
  // The manifest serves as the sign of a finished library. A library whose folder cannot be
  // reached fails this stat too and gets the same text.
  if (::stat((folder / "manifest-sha256.txt").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(kLibraryNotFinished));
  return std::filesystem::path(canonical_or_same(**root));
}

// Compares the nearest existing ancestors, because the backup folder may not exist yet. Whatever
// cannot be determined gives `unknown`; callers act only on `same`, so `unknown` never refuses a
// folder.
SameVolume on_same_volume(std::string_view a, std::string_view b, const library::VolumeQueries& volumes) {
  if (!volumes.volume_identity) return SameVolume::unknown;
  auto ea = library::nearest_existing_ancestor(a);
  auto eb = library::nearest_existing_ancestor(b);
  if (!ea || !eb) return SameVolume::unknown;
  auto ia = volumes.volume_identity(ea->ancestor);
  auto ib = volumes.volume_identity(eb->ancestor);
  if (!ia || !ib) return SameVolume::unknown;
  return *ia == *ib ? SameVolume::same : SameVolume::different;
}

// The first failing test decides the text, and the path's form is checked before the disk is
// touched.
Result<std::string> check_backup_location(db::JobDatabase& db, std::int64_t job_id, std::string_view folder,
                                          const library::VolumeQueries& volumes) {
  // A NUL byte would end the path early in every system call that takes a C string.
  if (folder.empty() || folder.front() != '/' || has_dot_dot(folder) || has_nul(folder))
    return fail(std::string(library::kNotAbsolute));
  auto found = library::nearest_existing_ancestor(folder);
  if (!found) return fail(std::string(library::kNotWritable));
  const std::string& resolved = found->resolved;
  if (resolved == "/" || (volumes.is_mount_point && volumes.is_mount_point(resolved)))
    return fail(std::string(kVolumeRoot));
  // Tests the typed and the resolved path, since a link can lead from an ordinary path into a
  // synced folder.
  if (onedrive_roots(std::filesystem::path(std::string(folder))) || onedrive_roots(std::filesystem::path(resolved)))
    return fail(std::string(library::kCloudSync));

  auto stored = library::library_root(db, job_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return fail(std::string(kNoLibrary));
  const std::string lib = canonical_or_same(**stored);
  // Overlap is refused both ways. For a library at /data/lib, /data/lib/bak lies inside it and
  // /data contains it.
  if (library::path_within(resolved, lib)) return fail(std::string(kInsideLibrary));
  if (library::path_within(lib, resolved)) return fail(std::string(kContainsLibrary));

  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  for (const auto& src : *sources) {
    const std::string source = canonical_or_same(src.path.native());
    if (library::path_within(resolved, source)) return fail(std::string(library::kInsideSource));
    if (library::path_within(source, resolved)) return fail(std::string(library::kContainsSource));
  }
  struct stat st {};
  // lstat does not follow links, so a link is refused as well; a path that does not exist passes.
  if (::lstat(resolved.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return fail(std::string(library::kNotAFolder));
  if (::stat(found->ancestor.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !library::is_writable_folder(found->ancestor))
    return fail(std::string(library::kNotWritable));
  if (on_same_volume(found->ancestor, lib, volumes) == SameVolume::same) return fail(std::string(kSameVolume));
  return resolved;
}

// App and role must both match, so a folder marked for another role does not count as a backup.
bool holds_backup_marker(const std::filesystem::path& folder) {
  const auto marker = read_folder_marker(folder);
  return marker && marker->app == "photo-marmix" && marker->role == MarkerRole::backup;
}

// The result is only a suggestion and has not been through check_backup_location.
std::filesystem::path propose_backup_folder(const std::filesystem::path& chosen,
                                            const std::filesystem::path& library) {
  if (is_file_at(chosen / "manifest-sha256.txt")) return chosen;
  if (holds_backup_marker(chosen)) return chosen;
  struct stat st {};
  if (::lstat(chosen.c_str(), &st) != 0 && errno == ENOENT) return chosen;
  // If lstat failed for another reason, `st` is still all zero, so this test is false and a
  // subfolder is proposed.
  if (S_ISDIR(st.st_mode) && is_empty_folder(chosen)) return chosen;
  // A trailing slash leaves the file name empty, so "/data/Photos/" is first cut to
  // "/data/Photos". With a non-empty /mnt/disk chosen, the proposal is then "/mnt/disk/Photos
  // Backup". A library at "/" has no name and takes the default.
  std::filesystem::path lib = library;
  while (lib.has_relative_path() && !lib.has_filename()) lib = lib.parent_path();
  const std::string name = lib.has_filename() ? text::lossy_utf8(lib.filename().native()) : "Photo Library";
  return chosen / (name + " Backup");
}

}  // namespace pm::backup
