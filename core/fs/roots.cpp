#include "core/fs/roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include <fmt/core.h>

#include "core/base/paths.hpp"

namespace pm {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own walk

Error os_fail(int err) { return fail(io::os_error_text(err)); }

std::string shown(const std::filesystem::path& p) {
  // The caller's bytes, except that a NUL would end the text early elsewhere.
  std::string out;
  for (char c : p.native()) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

Result<std::string> read_link(int dir, const std::string& name) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return os_fail(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() > (1u << 20)) return os_fail(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

std::filesystem::path join(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto* list : {&a, &b})
    for (const auto& c : *list) {
      out += '/';
      out += c;
    }
  return out.empty() ? std::string("/") : out;
}

struct Pending {
  std::string name;
  bool from_link;  // came from a link's text, not from the caller
};

}  // namespace

Result<void> create_rest_folders(CheckedTarget& t, io::Sys& sys) {
  std::filesystem::path level = t.folder_path;
  for (const auto& c : t.rest) {
    level /= c;
    int fd = ::openat(t.folder.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (sys.mkdirat(t.folder.get(), c.c_str(), 0777) != 0 && errno != EEXIST)
        return os_fail(errno);
      // Another thread or program may have made it meanwhile; either way it
      // must now be a real folder.
      fd = ::openat(t.folder.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        // The new entry must survive a crash as well as the file put in it.
        const io::UniqueFd dir(sys.openat(t.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dir.valid() || sys.fsync(dir.get()) != 0) {
          const int err = errno;
          ::close(fd);
          return os_fail(err);
        }
      }
    }
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return fail("not a folder: " + shown(level));
      return os_fail(errno);
    }
    t.folder.reset(fd);
    t.folder_path = level;
  }
  t.rest.clear();
  t.exists = true;
  t.type = S_IFDIR;
  return {};
}

const std::string& CheckedTarget::name() const {
  static const std::string kNone;
  return rest.empty() ? kNone : rest.back();
}

Result<CheckedTarget> resolve_path(const std::filesystem::path& absolute, bool follow_last) {
  const std::string& text = absolute.native();
  if (text.empty() || text[0] != '/') return fail("not an absolute path: " + shown(absolute));
  if (has_nul(text)) return fail("path holds a NUL byte: " + shown(absolute));

  std::deque<Pending> pending;
  for (auto& c : path_key_components(text)) pending.push_back({std::move(c), false});

  CheckedTarget t;
  t.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!t.folder.valid()) return os_fail(errno);
  std::vector<std::string> resolved;
  int links = 0;
  while (!pending.empty()) {
    Pending c = std::move(pending.front());
    pending.pop_front();
    if (c.name == "..") {  // only from a link's text; the caller's are refused
      if (!resolved.empty()) {
        const int up = ::openat(t.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0) return os_fail(errno);
        t.folder.reset(up);
        resolved.pop_back();
      }
      continue;
    }
    const int fd = ::openat(t.folder.get(), c.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // A link that leads nowhere is an error, not a place to create things.
      if (err != ENOENT || c.from_link) return os_fail(err);
      t.rest.push_back(std::move(c.name));
      for (auto& p : pending) t.rest.push_back(std::move(p.name));
      break;
    }
    io::UniqueFd entry(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    const bool last = pending.empty();
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++links > kMaxLinks) return os_fail(ELOOP);
      auto target = read_link(t.folder.get(), c.name);
      if (!target) return std::unexpected(std::move(target.error()));
      if (target->empty()) return os_fail(ENOENT);
      if ((*target)[0] == '/') {
        t.folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!t.folder.valid()) return os_fail(errno);
        resolved.clear();
      }
      auto parts = path_key_components(*target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        pending.push_front({std::move(*it), true});
      continue;
    }
    if (S_ISDIR(st.st_mode) && !last) {
      t.folder = std::move(entry);
      resolved.push_back(std::move(c.name));
      continue;
    }
    // The target itself, or a non-folder standing in the way of the rest.
    t.rest.push_back(std::move(c.name));
    for (auto& p : pending) t.rest.push_back(std::move(p.name));
    t.exists = t.rest.size() == 1;
    if (t.exists) t.type = st.st_mode & S_IFMT;
    break;
  }
  if (pending.empty() && t.rest.empty()) {  // "/" itself
    t.exists = true;
    t.type = S_IFDIR;
  }
  t.folder_path = join(resolved, {});
  t.path = join(resolved, t.rest);
  return t;
}

Result<CheckedTarget> check_target(const WritableRoots& roots,
                                   const std::filesystem::path& target) {
  const std::string& text = target.native();
  if (has_nul(text)) return fail("path holds a NUL byte: " + shown(target));
  if (text.empty() || text[0] != '/') return fail("not an absolute path: " + shown(target));
  if (has_dot_dot(text)) return fail("'..' is not allowed: " + shown(target));
  auto t = resolve_path(target, /*follow_last=*/false);
  if (!t) return t;
  if (t->exists && t->type == S_IFLNK) return fail("target is a symlink: " + shown(target));
  for (const auto& root : roots.roots)
    if (path_has_prefix(t->path.native(), root.native())) return t;
  return fail("outside the writable roots: " + shown(target));
}

Result<std::filesystem::path> check_writable_target(const WritableRoots& roots,
                                                    const std::filesystem::path& target) {
  auto t = check_target(roots, target);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::move(t->path);
}

bool is_volume_root(int folder) {
  struct statx sx;
  if (::statx(folder, "", AT_EMPTY_PATH, STATX_INO, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  // Older kernels: a mount point sits on another device than its parent, and
  // "/" is its own parent.
  struct stat self, parent;
  if (::fstat(folder, &self) != 0 || ::fstatat(folder, "..", &parent, 0) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

Result<WritableRoots> new_writable_roots(const std::optional<std::filesystem::path>& folder,
                                         io::Sys& sys) {
  if (!folder) return fail("no writable roots");
  const std::string& text = folder->native();
  if (text.empty() || text[0] != '/' || has_dot_dot(text) || has_nul(text))
    return fail("writable root must be an absolute path without '..': " + shown(*folder));
  auto t = resolve_path(*folder, /*follow_last=*/true);
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->exists && t->type != S_IFDIR) return fail("not a folder: " + shown(t->path));
  if (auto made = create_rest_folders(*t, sys); !made) return std::unexpected(std::move(made.error()));
  if (is_volume_root(t->folder.get()))
    return fail("a volume root cannot be writable: " + shown(t->folder_path));
  WritableRoots roots;
  roots.roots.push_back(std::move(t->folder_path));
  return roots;
}

namespace {

// Makes the level `t` names (its last rest component) a real folder and adds
// it to `out`. A link at that very name is refused rather than followed: it
// would make wherever it leads (a source, say) writable.
Result<void> add_library_root(WritableRoots& out, CheckedTarget& t, io::Sys& sys) {
  if (t.exists && t.type == S_IFLNK) return fail("writable root is a symlink: " + shown(t.path));
  if (t.exists && t.type != S_IFDIR) return fail("not a folder: " + shown(t.path));
  if (auto made = create_rest_folders(t, sys); !made) return made;
  if (is_volume_root(t.folder.get())) return fail("a volume root cannot be writable: " + shown(t.folder_path));
  out.roots.push_back(t.folder_path);
  return {};
}

}  // namespace

Result<WritableRoots> library_writable_roots(const std::filesystem::path& library,
                                             io::Sys& sys) {
  const std::string& text = library.native();
  if (text.empty() || text[0] != '/' || has_dot_dot(text) || has_nul(text))
    return fail("writable root must be an absolute path without '..': " + shown(library));
  auto t = resolve_path(library, /*follow_last=*/false);
  if (!t) return std::unexpected(std::move(t.error()));
  WritableRoots out;
  if (auto r = add_library_root(out, *t, sys); !r) return std::unexpected(std::move(r.error()));

  // The recovery folder, found from the library's own handle so that it
  // cannot end up anywhere but inside the library.
  const std::string name(kRecoveryFolderName);
  struct stat st;
  if (::fstatat(t->folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    t->exists = true;
    t->type = st.st_mode & S_IFMT;
  } else if (errno == ENOENT) {
    t->exists = false;
    t->type = 0;
  } else {
    return os_fail(errno);
  }
  t->rest = {name};
  t->path = t->folder_path / name;
  if (auto r = add_library_root(out, *t, sys); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace pm
