/*
 * Names keyed scratch files, and commits or removes them once their paths are checked. Apart from
 * the pure scratch_path, the operations start at check_scratch, which joins the root check with
 * the name test and yields a folder handle. The later stat, rename and unlink calls work relative
 * to that handle instead of walking the path again.
 */
#include "core/fs/scratch.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/fs/write.hpp"
#include "core/base/text.hpp"

namespace pm {
namespace {

// The suffix has 11 characters, so "a.pm-scratch" passes and the bare suffix does not. A name that
// is invalid UTF-8 keeps a count of 0 and is refused.
Result<CheckedTarget> check_scratch(const WritableRoots& roots,
                                    const std::filesystem::path& path) {
  auto t = check_target(roots, path);
  if (!t) return t;
  const std::string& name = t->name();
  std::size_t chars = 0;
  if (text::is_valid_utf8(name))
    for (std::size_t i = 0; i < name.size();) {
      text::next_code_point(name, i);
      ++chars;
    }
  if (chars < kScratchSuffix.size() + 1 || !name.ends_with(kScratchSuffix))
    return fail("not a scratch file: " + t->path.native());
  return t;
}

}  // namespace

std::filesystem::path scratch_path(const std::filesystem::path& base, std::string_view key) {
  std::string shard = "00";
  // Key "ab12" gives base/ab.pm-scratch/ab12.pm-scratch. A one-byte key, or one starting with a
  // three-byte character, goes under "00".
  if (key.size() >= 2 && text::floor_char_boundary(key, 2) == 2 &&
      text::is_valid_utf8(key.substr(0, 2)))
    shard = key.substr(0, 2);
  return base / (shard + std::string(kScratchSuffix)) / (std::string(key) + std::string(kScratchSuffix));
}

Result<std::filesystem::path> check_scratch_file(const WritableRoots& roots,
                                                 const std::filesystem::path& path) {
  auto t = check_scratch(roots, path);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::move(t->path);
}

Result<void> commit_scratch_file(const WritableRoots& roots, const std::filesystem::path& scratch,
                                 const std::filesystem::path& target, std::uint64_t expected_size,
                                 io::Sys& sys) {
  auto s = check_scratch(roots, scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!s->in_folder()) return fail(missing_folder_error(*s));
  struct stat st;
  if (::fstatat(s->folder.get(), s->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(io::os_error_text(errno));
  // The stat did not follow links, so a link put there after the check fails as not regular.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected_size)
    return fail(fmt::format("staged file is not {} bytes: {}", expected_size, s->path.native()));
  auto t = check_target(roots, target);
  if (!t) return std::unexpected(std::move(t.error()));
  // Only "/" has no components; tested first, since in_folder() is false for it too.
  if (t->rest.empty()) return fail("no file name");
  if (!t->in_folder()) return fail(missing_folder_error(*t));
  // Declared outside the `if` so that it stays held through the rename; without a write_lock it
  // holds nothing.
  std::unique_lock<std::mutex> lock;
  if (roots.write_lock) lock = std::unique_lock(*roots.write_lock);
  return rename_no_replace_at(sys, s->folder.get(), s->name(), t->folder.get(), t->name());
}

Result<bool> remove_scratch_file(const WritableRoots& roots, const std::filesystem::path& path,
                                 io::Sys& sys) {
  auto t = check_scratch(roots, path);
  if (!t) return std::unexpected(std::move(t.error()));
  // With the parent folder missing there is nothing to remove, which is no error.
  if (!t->in_folder()) return false;
  const int dir = t->folder.get();
  const std::string& name = t->name();
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(io::os_error_text(errno));
  }
  // check_target already refused a link, so this catches one that appeared since.
  if (S_ISLNK(st.st_mode)) return fail("not a scratch file: " + t->path.native());
  if (S_ISDIR(st.st_mode)) {
    // An emptied shard folder; a folder still holding files stays.
    if (sys.unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(io::os_error_text(errno));
    return true;
  }
  auto removed = retry_in_use(sys, [&] { return sys.unlinkat(dir, name.c_str(), 0); });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return true;
}

}  // namespace pm
