#include "core/cards/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/fs/write.hpp"

namespace pm::cards {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Each name tried takes a new counter value, so only a folder filled on
// purpose could exhaust this; it keeps such a folder from holding a render
// forever.
constexpr int kPreviewNameAttempts = 1000;

std::atomic<std::uint64_t> card_file_counter{0};

bool is_png(std::string_view bytes) {
  return bytes.size() >= kPngSignature.size() && bytes.substr(0, kPngSignature.size()) == kPngSignature;
}

const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : nullptr;
}

std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::string shown(const std::filesystem::path& path) { return display_path(path.native()); }

}  // namespace

std::filesystem::path cards_folder() {
  if (const char* runtime = absolute_env("XDG_RUNTIME_DIR"))
    return std::filesystem::path(runtime) / kCardsFolderName;
  if (const char* cache = absolute_env("XDG_CACHE_HOME")) return std::filesystem::path(cache) / kCardsFolderName;
  const char* home = absolute_env("HOME");
  return std::filesystem::path(home ? home : "/") / ".cache" / kCardsFolderName;
}

Result<WritableRoots> open_cards_folder(const std::filesystem::path& folder, io::Sys& sys) {
  // A link in our place is refused before anything is made: following it
  // would create or use a folder somebody else chose.
  if (folder.is_absolute()) {
    auto at = resolve_path(folder, /*follow_last=*/false);
    if (at && at->exists && at->in_folder()) {
      if (at->type == S_IFLNK) return std::unexpected("cards folder is a link: " + shown(folder));
      if (at->type != S_IFDIR) return std::unexpected("cards folder is not a folder: " + shown(folder));
    }
  }
  auto roots = new_writable_roots(folder, sys);
  if (!roots) return std::unexpected("cards folder: " + roots.error());
  // Opened by the name we were given, not following a last link, and held to
  // be the very folder the roots resolved: a link swapped in meanwhile fails.
  io::UniqueFd fd(sys.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected("cards folder is a link: " + shown(folder));
    return std::unexpected(fmt::format("cards folder {}: {}", shown(folder), io::os_error_text(errno)));
  }
  struct stat st {};
  struct stat root_st {};
  if (::fstat(fd.get(), &st) != 0 || ::stat(roots->roots.front().c_str(), &root_st) != 0)
    return std::unexpected(fmt::format("cards folder {}: {}", shown(folder), io::os_error_text(errno)));
  if (st.st_dev != root_st.st_dev || st.st_ino != root_st.st_ino)
    return std::unexpected("cards folder is a link: " + shown(folder));
  if (st.st_uid != ::geteuid()) return std::unexpected("cards folder is not ours: " + shown(folder));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(fmt::format("cards folder {}: {}", shown(folder), io::os_error_text(errno)));
  return roots;
}

std::string card_file_name(pid_t pid, std::uint64_t ns, std::uint64_t counter) {
  return fmt::format("card-{}-{}-{}.png", pid, ns, counter);
}

CardResult<CardFile> write_card_preview(const CardPng& card, const std::filesystem::path& folder, io::Sys& sys) {
  if (!is_png(card.png)) return card_fail(CardErrorKind::kInvalidInput, "not a PNG");
  auto roots = open_cards_folder(folder, sys);
  if (!roots) return card_fail(CardErrorKind::kOther, std::move(roots.error()));
  const std::filesystem::path& resolved = roots->roots.front();
  const std::uint64_t ns = now_ns();
  const pid_t pid = ::getpid();
  for (int attempt = 0; attempt < kPreviewNameAttempts; ++attempt) {
    const std::uint64_t n = card_file_counter.fetch_add(1, std::memory_order_relaxed);
    auto written = write_file_via_partial(*roots, resolved / card_file_name(pid, ns, n), card.png, sys);
    if (written) return CardFile{std::move(*written), card.collage_drawn, card.width, card.height};
    // Taken by an older preview or a writer's partial: only the name is lost.
    if (!io::is_os_error(written.error(), EEXIST)) return card_fail(CardErrorKind::kOther, std::move(written.error()));
  }
  return card_fail(CardErrorKind::kOther, "no free card file name in " + shown(resolved));
}

CardResult<std::filesystem::path> save_card_png(std::string_view png, const std::filesystem::path& target,
                                                io::Sys& sys) {
  if (!is_png(png)) return card_fail(CardErrorKind::kInvalidInput, "not a PNG");
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename())
    return card_fail(CardErrorKind::kInvalidInput, "no folder in the path");
  // The user picked the folder in a dialog: a link to it is followed. Only
  // existence is judged here; new_writable_roots checks the folder itself.
  struct stat parent_st {};
  if (!parent.is_absolute() || ::stat(parent.c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode))
    return card_fail(CardErrorKind::kNotFound, "no such folder: " + shown(parent));
  struct stat target_st {};
  if (::lstat(target.c_str(), &target_st) == 0)
    return card_fail(CardErrorKind::kAlreadyExists, "already exists: " + shown(target));
  auto roots = new_writable_roots(parent, sys);
  if (!roots) return card_fail(CardErrorKind::kOther, std::move(roots.error()));
  auto written = write_file_via_partial(*roots, target, png, sys);
  if (written) return std::move(*written);
  // Another program took the name after the check: the final move refused
  // to replace it, which is the same answer. (A left-over partial file also
  // fails with EEXIST, but leaves the name itself free.)
  if (io::is_os_error(written.error(), EEXIST) && ::lstat(target.c_str(), &target_st) == 0)
    return card_fail(CardErrorKind::kAlreadyExists, "already exists: " + shown(target));
  return card_fail(CardErrorKind::kOther, std::move(written.error()));
}

}  // namespace pm::cards
