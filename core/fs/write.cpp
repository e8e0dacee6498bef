#include "core/fs/write.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/core.h>

#include "core/base/paths.hpp"

namespace pm {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kWaits[kInUseAttempts - 1] = {milliseconds(50), milliseconds(100),
                                                     milliseconds(200), milliseconds(400),
                                                     milliseconds(800)};

bool in_use(int err) { return err == EBUSY || err == ETXTBSY || err == EAGAIN; }

Error os_fail(int err) { return fail(io::os_error_text(err)); }

// Syncs folder `dir` (an O_PATH handle is fine): its entries must be on disk.
Result<void> sync_folder(io::Sys& sys, int dir) {
  const io::UniqueFd fd(sys.openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd.valid() || sys.fsync(fd.get()) != 0) return os_fail(errno);
  return {};
}

int move_once(io::Sys& sys, int from_dir, const char* from, int to_dir, const char* to) {
  if (sys.renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // The file system cannot refuse to replace on rename: a hard link fails on
  // an existing name just as well. Once linked the move has happened; an old
  // name that cannot be dropped only lingers as a second name.
  if (sys.linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  (void)sys.unlinkat(from_dir, from, 0);
  return 0;
}

Result<void> move_no_replace(io::Sys& sys, int from_dir, const std::string& from, int to_dir,
                             const std::string& to) {
  auto moved = retry_in_use(
      sys, [&] { return move_once(sys, from_dir, from.c_str(), to_dir, to.c_str()); });
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

// The folder handle of a target that must sit in an existing folder.
Result<void> require_folder(const CheckedTarget& t) {
  if (t.rest.empty()) return fail("no file name");
  if (!t.in_folder()) return fail(missing_folder_error(t));
  return {};
}

}  // namespace

std::string missing_folder_error(const CheckedTarget& t) {
  if (t.rest.empty()) return "no file name";
  const int fd = ::openat(t.folder.get(), t.rest.front().c_str(),
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int err = fd < 0 ? errno : ENOENT;
  if (fd >= 0) ::close(fd);
  return io::os_error_text(err == ELOOP ? ENOTDIR : err);
}

Result<int> retry_in_use(io::Sys& sys, const std::function<int()>& call) {
  for (int attempt = 1;; ++attempt) {
    const int r = call();
    if (r >= 0) return r;
    const int err = errno;
    if (!in_use(err)) return os_fail(err);
    if (attempt == kInUseAttempts)
      return fail(fmt::format("file is in use by another program (tried {} times): {}",
                              kInUseAttempts, io::os_error_text(err)));
    sys.pause(kWaits[attempt - 1]);
  }
}

Result<std::filesystem::path> create_folders(const WritableRoots& roots,
                                             const std::filesystem::path& folder, io::Sys& sys) {
  auto t = check_target(roots, folder);
  if (!t) return std::unexpected(std::move(t.error()));
  std::filesystem::path checked = t->path;
  if (auto made = create_rest_folders(*t, sys); !made)
    return std::unexpected(std::move(made.error()));
  return checked;
}

Result<io::UniqueFd> create_new_file(const WritableRoots& roots,
                                     const std::filesystem::path& path, io::Sys& sys) {
  auto t = check_target(roots, path);
  if (!t) return std::unexpected(std::move(t.error()));
  if (auto ok = require_folder(*t); !ok) return std::unexpected(std::move(ok.error()));
  auto fd = retry_in_use(sys, [&] {
    return sys.openat(t->folder.get(), t->name().c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  });
  if (!fd) return std::unexpected(std::move(fd.error()));
  return io::UniqueFd(*fd);
}

Result<void> rename_no_replace_at(io::Sys& sys, int from_dir, const std::string& from_name,
                                  int to_dir, const std::string& to_name) {
  if (auto moved = move_no_replace(sys, from_dir, from_name, to_dir, to_name); !moved)
    return moved;
  // Write-through: the move is on disk when this returns.
  if (auto s = sync_folder(sys, to_dir); !s) return s;
  if (from_dir != to_dir)
    if (auto s = sync_folder(sys, from_dir); !s) return s;
  return {};
}

Result<io::UniqueFd> open_folder(const std::filesystem::path& folder) {
  auto t = resolve_path(folder, /*follow_last=*/true);
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->rest.empty()) return std::move(t->folder);  // "/"
  if (!t->exists) return fail(missing_folder_error(*t));
  const int fd =
      ::openat(t->folder.get(), t->name().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_fail(errno == ELOOP ? ENOTDIR : errno);
  return io::UniqueFd(fd);
}

Result<void> rename_no_replace(const std::filesystem::path& from,
                               const std::filesystem::path& to, io::Sys& sys) {
  const std::string from_name = from.filename().native(), to_name = to.filename().native();
  if (from_name.empty() || to_name.empty()) return fail("no file name");
  auto a = open_folder(from.parent_path());
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = open_folder(to.parent_path());
  if (!b) return std::unexpected(std::move(b.error()));
  return rename_no_replace_at(sys, a->get(), from_name, b->get(), to_name);
}

Result<std::filesystem::path> write_file_via_partial(const WritableRoots& roots,
                                                     const std::filesystem::path& target,
                                                     std::string_view bytes, io::Sys& sys) {
  auto t = check_target(roots, target);
  if (!t) return std::unexpected(std::move(t.error()));
  if (auto ok = require_folder(*t); !ok) return std::unexpected(std::move(ok.error()));
  const int dir = t->folder.get();
  const std::string partial = t->name() + std::string(kPartialSuffix);

  // A leftover partial makes this fail with "File exists": it may be another
  // writer's file in progress, so nothing is cleaned up here.
  auto created = retry_in_use(sys, [&] {
    return sys.openat(dir, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  int fd = *created;
  bool moved = false;

  const auto finish = [&]() -> Result<void> {
    if (auto w = io::write_all(sys, fd, bytes); !w) return w;
    std::unique_lock<std::mutex> lock;
    if (roots.write_lock) lock = std::unique_lock(*roots.write_lock);
    // Sync before the rename: after a crash the name must never point at
    // missing bytes.
    if (sys.fsync(fd) != 0) return os_fail(errno);
    const int closed = sys.close(fd);
    fd = -1;  // released even when close reports an error
    if (closed != 0) return os_fail(errno);
    if (auto m = move_no_replace(sys, dir, partial, dir, t->name()); !m) return m;
    moved = true;
    // Write-through: the new name is on disk when this returns.
    return sync_folder(sys, dir);
  };
  auto done = finish();
  if (done) return std::move(t->path);
  if (fd >= 0) sys.close(fd);
  // Once moved, the partial's name may already belong to another writer.
  if (!moved) (void)sys.unlinkat(dir, partial.c_str(), 0);
  return std::unexpected(std::move(done.error()));
}

Result<std::filesystem::path> write_new_file(const std::filesystem::path& target,
                                             std::string_view bytes, io::Sys& sys) {
  const std::filesystem::path folder = target.parent_path();
  if (folder.empty()) return fail("no folder in the path");
  // The user picked the folder: links to it are followed, as the dialog did.
  auto dir = resolve_path(folder, /*follow_last=*/true);
  if (!dir || !dir->exists || dir->type != S_IFDIR) {
    if (dir || folder.is_absolute()) return fail("no such folder");
    // A relative folder is refused by the roots below, with their text.
  } else {
    auto at = resolve_path(target, /*follow_last=*/false);
    if (at && at->exists) return fail("already exists");
  }
  auto roots = new_writable_roots(folder, sys);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return write_file_via_partial(*roots, target, bytes, sys);
}

Result<bool> remove_partial_file(const WritableRoots& roots,
                                 const std::filesystem::path& target, io::Sys& sys) {
  auto t = check_target(roots, target);
  if (!t) return std::unexpected(std::move(t.error()));
  if (t->rest.empty()) return fail("no file name");
  if (!t->in_folder()) return false;  // no folder, so no partial either
  const int dir = t->folder.get();
  const std::string partial = t->name() + std::string(kPartialSuffix);
  struct stat st;
  if (::fstatat(dir, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return os_fail(errno);
  }
  if (!S_ISREG(st.st_mode))
    return fail("not a partial file: " + (t->folder_path / partial).native());
  auto removed = retry_in_use(sys, [&] { return sys.unlinkat(dir, partial.c_str(), 0); });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return true;
}

}  // namespace pm
