#include "core/library/library_target.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/base/paths.hpp"
#include "core/sources/open.hpp"
#include "core/sources/source.hpp"

namespace pm::library {
namespace {

// `path` without trailing slashes; "/" stays itself.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether a component of `resolved` below its existing `ancestor` is longer
// than the longest name the ancestor's file system takes.
bool has_overlong_name(std::string_view resolved, const std::string& ancestor) {
  struct statvfs vfs {};
  const std::size_t limit =
      ::statvfs(ancestor.c_str(), &vfs) == 0 && vfs.f_namemax > 0 ? vfs.f_namemax : std::size_t{NAME_MAX};
  std::string_view rest = resolved.substr(std::min(ancestor.size(), resolved.size()));
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash).size() > limit) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

Result<std::string> canonical_path(std::string_view path) {
  // realpath would stop at a NUL and name another place.
  if (path.empty() || has_nul(path)) return fail(srcio::os_error_text(ENOENT));
  const std::string bytes(path);
  char* resolved = ::realpath(bytes.c_str(), nullptr);
  if (resolved == nullptr) return fail(srcio::os_error_text(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<ExistingAncestor> nearest_existing_ancestor(std::string_view path) {
  if (has_nul(path)) return fail("no existing ancestor");
  std::string current(without_trailing_slashes(path));
  std::vector<std::string> missing;  // deepest first
  for (;;) {
    struct stat st {};
    // Any failure (missing, no access) moves up: what is below an existing
    // folder the process cannot enter would be refused as not writable.
    if (!current.empty() && ::lstat(current.c_str(), &st) == 0) break;
    const auto slash = current.rfind('/');
    if (current.empty() || current == "/" || slash == std::string::npos) return fail("no existing ancestor");
    std::string last = current.substr(slash + 1);
    if (!last.empty() && last != ".") missing.push_back(std::move(last));
    current = std::string(without_trailing_slashes(slash == 0 ? std::string_view("/") : std::string_view(current).substr(0, slash)));
  }
  auto ancestor = canonical_path(current);
  if (!ancestor) return fail(std::move(ancestor.error()));
  std::string resolved = *ancestor;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (resolved.back() != '/') resolved += '/';
    resolved += *it;
  }
  return ExistingAncestor{std::move(resolved), std::move(*ancestor)};
}

bool path_within(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const bool a_absolute = a.front() == '/';
  if (a_absolute != (b.front() == '/')) return false;
  const auto ca = path_key_components(a);
  const auto cb = path_key_components(b);
  // "/" is the whole-disk source: everything absolute lies in it.
  if (cb.empty()) return a_absolute;
  if (cb.size() > ca.size()) return false;
  return std::equal(cb.begin(), cb.end(), ca.begin());
}

bool is_writable_folder(const std::string& path) {
  if (has_nul(path)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  return (vfs.f_flag & ST_RDONLY) == 0;
}

Result<std::string> check_library_target(db::JobDatabase& db, std::int64_t job_id, std::string_view folder,
                                         const VolumeQueries& volumes) {
  if (folder.empty() || folder.front() != '/' || has_dot_dot(folder) || has_nul(folder))
    return fail(std::string(kNotAbsolute));
  auto found = nearest_existing_ancestor(folder);
  if (!found) return fail(std::string(kNotWritable));
  const std::string& resolved = found->resolved;
  // A folder still to be made under a name longer than its file system
  // holds could never be created: the build would fail only at its start.
  if (has_overlong_name(resolved, found->ancestor)) return fail(std::string(kNotWritable));
  if (resolved == "/" || (volumes.is_mount_point && volumes.is_mount_point(resolved)))
    return fail(std::string(kNotWritable));
  if (onedrive_roots(std::filesystem::path(std::string(folder))) || onedrive_roots(std::filesystem::path(resolved)))
    return fail(std::string(kCloudSync));
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  for (const auto& src : *sources) {
    auto root = canonical_path(src.path.native());
    const std::string source = root ? std::move(*root) : src.path.native();
    if (path_within(resolved, source)) return fail(std::string(kInsideSource));
    if (path_within(source, resolved)) return fail(std::string(kContainsSource));
  }
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return fail(std::string(kNotAFolder));
  if (::stat(found->ancestor.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !is_writable_folder(found->ancestor))
    return fail(std::string(kNotWritable));
  return resolved;
}

}  // namespace pm::library
