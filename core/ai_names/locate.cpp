/*
 * Maps client errors to words and classes, finds the client's executable, and makes and removes
 * the private folders it runs in. A request first opens the per-user home, whose checked roots
 * fresh_temp_dir needs to create a folder inside it. The ScratchDir returned holds a handle to the
 * parent folder and deletes its own entry through that handle, by remove or at destruction.
 * remove_entry and remove_contents call each other to walk the tree. The only state shared between
 * calls is the atomic counter used in folder names.
 */
#include "core/ai_names/locate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <fmt/format.h>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace pm::ai_names {

namespace {

// The position of a word is the value of its enumerator: code_word indexes by it and
// code_from_word casts the index back. A change to AiErrorCode must change this table at the same
// place, as code_word does no range check.
constexpr std::array<std::string_view, 7> kCodeWords = {
    "cli_missing", "not_signed_in", "rate_limited", "timeout",
    "invalid_output", "cli_failed", "cancelled"};

// Compared with lower-cased text, so an entry with a capital could not match. Entries may be
// stems: "authenticat" finds both "authenticate" and "authentication".
constexpr std::string_view kSignInWords[] = {
    "not logged in", "please run /login", "/login",       "log in",
    "login",         "sign in",           "signed in",    "authenticat",
    "unauthorized",  "invalid api key",   "oauth",        "401"};
constexpr std::string_view kRateLimitWords[] = {
    "429",        "rate limit",    "rate_limit",         "ratelimit",
    "usage limit", "limit reached", "too many requests", "quota"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The text is copied because a later change of the environment may invalidate the pointer from
// getenv. A variable set to nothing gives an empty string, not none.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The process-wide attempt counter: the request and the status probe may make
// scratch folders at the same time and still get distinct names.
std::atomic<std::uint64_t> g_scratch_counter{0};

// A clock set before the epoch counts as 0 instead of wrapping to a huge number. Names stay
// distinct within the process even then, since the counter is part of them.
std::uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// A client may leave deep trees behind; the clean-up stops at this depth
// rather than exhausting the stack.
constexpr int kMaxRemoveDepth = 256;

// Declared ahead because the two removers are mutually recursive.
Result<void> remove_entry(int parent, const std::string& name, int depth);

// Empties the folder open at `dir` (owned; closed here).
Result<void> remove_contents(int dir, int depth) {
  // On success the stream takes over the descriptor and closedir closes it; on failure it is still
  // ours to close.
  DIR* stream = ::fdopendir(dir);
  if (!stream) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(dir);
    return std::unexpected(io::os_error_text(err));
  }
  // All names are copied before anything is removed: readdir may reuse its buffer, and which
  // entries it still returns after a folder changes is unspecified.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(stream)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Result<void> outcome;
  for (const auto& n : names) {
    // One failure does not end the loop, so as much as possible is removed, and the first error is
    // the one reported. The stream must stay open until the loop ends, since dirfd borrows its
    // descriptor.
    auto removed = remove_entry(::dirfd(stream), n, depth);
    if (!removed && outcome) outcome = std::move(removed);
  }
  ::closedir(stream);
  return outcome;
}

// Removes `name` in `parent`: a link or file is unlinked as it is, a folder
// is opened without following links, emptied and removed.
Result<void> remove_entry(int parent, const std::string& name, int depth) {
  // Unlinking is tried before the type is known, so a link goes as a link without a separate check
  // that could be outdated by the time of removal. An entry that is already gone counts as
  // removed.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Linux answers EISDIR for a folder and POSIX names EPERM. EPERM can also concern a plain file,
  // in which case the folder-only open below fails and reports it.
  if (errno != EISDIR && errno != EPERM) return std::unexpected(io::os_error_text(errno));
  // The scratch folder itself has depth 0 and its entries depth 1; a folder met at depth 256 is
  // refused, while files there are still unlinked above.
  if (depth >= kMaxRemoveDepth) return std::unexpected("scratch folder too deep to remove");
  const int dir =
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(io::os_error_text(errno));
  auto emptied = remove_contents(dir, depth + 1);
  // Tried even when emptying failed. If the folder then cannot be removed, the earlier error is
  // returned, as it tells more than "not empty".
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(emptied ? io::os_error_text(errno) : emptied.error());
  return emptied;
}

}  // namespace

std::string_view code_word(AiErrorCode code) {
  return kCodeWords[static_cast<std::size_t>(code)];
}

std::optional<AiErrorCode> code_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kCodeWords.size(); ++i)
    if (kCodeWords[i] == word) return static_cast<AiErrorCode>(i);
  return std::nullopt;
}

Json ai_error_json(const AiNamesError& error) {
  Json j = Json::object();
  j["code"] = std::string(code_word(error.code));
  j["message"] = error.message;
  return j;
}

std::string ai_error_text(const AiNamesError& error) {
  return fmt::format("{}: {}", code_word(error.code), error.message);
}

std::optional<AiErrorCode> classify_ai_error(std::string_view text,
                                             std::optional<std::int64_t> status) {
  // Any other status, such as 500, decides nothing and leaves the choice to the words.
  if (status) {
    if (*status == 401 || *status == 403) return AiErrorCode::not_signed_in;
    if (*status == 429) return AiErrorCode::rate_limited;
  }
  const std::string lower = text::to_lower(text);
  // The order matters when both lists match: "429: please log in" without a status is
  // not_signed_in, but with status 429 it has already returned rate_limited.
  if (contains_any(lower, kSignInWords)) return AiErrorCode::not_signed_in;
  if (contains_any(lower, kRateLimitWords)) return AiErrorCode::rate_limited;
  return std::nullopt;
}

ClientSearch client_search_from_environment() {
  return ClientSearch{env_value("PATH"), env_value("HOME"), "/"};
}

std::vector<std::filesystem::path> ai_client_candidates(const ClientSearch& search) {
  std::vector<std::filesystem::path> out;
  if (search.path_var) {
    std::string_view rest = *search.path_var;
    while (true) {
      const auto colon = rest.find(':');
      // Without a colon the count is npos, so the last entry is the whole remainder.
      // "/usr/bin::bin:/opt" splits into "/usr/bin", "", "bin" and "/opt", and only the first and
      // last become candidates.
      const std::string_view entry = rest.substr(0, colon);
      // A relative entry ("", ".") would run whatever lies in the current folder.
      if (is_absolute(entry)) out.push_back(std::filesystem::path(std::string(entry)) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (search.home_var && is_absolute(*search.home_var))
    out.push_back(std::filesystem::path(*search.home_var) / ".local/bin/claude");
  out.push_back(search.root / "usr/local/bin/claude");
  return out;
}

bool is_usable_client_file(const std::filesystem::path& path) {
  struct stat st {};
  // A NUL inside the path would end the C string early, and stat would then judge a different,
  // shorter path.
  if (path.empty() || has_nul(path.native())) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> locate_ai_client(const std::optional<std::string>& configured,
                                                      const ClientSearch& search) {
  // A configured path that is not usable gives none rather than falling back to a client found
  // elsewhere.
  if (configured) {
    std::filesystem::path p(*configured);
    if (is_usable_client_file(p)) return p;
    return std::nullopt;
  }
  for (auto& c : ai_client_candidates(search))
    if (is_usable_client_file(c)) return c;
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_ai_client(const std::optional<std::string>& configured) {
  return locate_ai_client(configured, client_search_from_environment());
}

// A relative value is treated like a missing one. With none of the three variables usable the
// result is "/.cache/photo-marmix-ai".
std::filesystem::path ai_scratch_home_path() {
  const auto runtime = env_value("XDG_RUNTIME_DIR");
  if (runtime && is_absolute(*runtime)) return std::filesystem::path(*runtime) / kAiScratchHomeName;
  const auto cache = env_value("XDG_CACHE_HOME");
  if (cache && is_absolute(*cache)) return std::filesystem::path(*cache) / kAiScratchHomeName;
  const auto home = env_value("HOME");
  return std::filesystem::path(home && is_absolute(*home) ? *home : "/") / ".cache" /
         kAiScratchHomeName;
}

std::string scratch_dir_name(pid_t pid, std::uint64_t ns, std::uint64_t n) {
  return fmt::format("pm-ai-{}-{}-{}", pid, ns, n);
}

Result<AiScratchHome> open_ai_scratch_home(const std::filesystem::path& path, io::Sys& sys) {
  auto roots = new_writable_roots(path, sys);
  if (!roots) return std::unexpected("AI scratch folder: " + roots.error());
  const auto& folder = roots->roots.front();
  // The checks below and the mode change act on this handle, so they concern one and the same
  // folder even if the path is replaced meanwhile. A link as the last component makes the open
  // fail.
  io::UniqueFd fd(sys.openat(AT_FDCWD, folder.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd.valid())
    return std::unexpected(fmt::format("AI scratch folder {}: {}", display_path(folder.native()),
                                       io::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(fmt::format("AI scratch folder {}: {}", display_path(folder.native()),
                                       io::os_error_text(errno)));
  // Another user's folder in our place could read or swap what the client
  // is given; it is refused rather than used.
  if (st.st_uid != ::geteuid())
    return std::unexpected("AI scratch folder is not ours: " + display_path(folder.native()));
  // The mask picks the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and is not touched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return std::unexpected(fmt::format("AI scratch folder {}: {}", display_path(folder.native()),
                                       io::os_error_text(errno)));
  // Members of a braced list are initialized left to right, so the path is copied from the roots
  // before the roots are moved away.
  return AiScratchHome{folder, std::move(*roots)};
}

ScratchDir::ScratchDir(std::filesystem::path path, io::UniqueFd parent, std::string name)
    : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)) {}

// The folder held so far is deleted before the other's is taken over, or it would lose its owner.
// Without the self-check, moving an object to itself would delete its own folder.
ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::move(other.path_);
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
  }
  return *this;
}

// A destructor has no way to return a failure; a caller that needs the outcome calls remove first.
ScratchDir::~ScratchDir() { (void)remove(); }

Result<void> ScratchDir::remove() {
  // A valid parent handle means there is still a folder to remove. It is reset below even after a
  // failed removal, so a second call or the destructor does not try again.
  if (!parent_.valid()) return {};
  auto removed = remove_entry(parent_.get(), name_, 0);
  parent_.reset();
  if (!removed)
    return std::unexpected(
        fmt::format("removing {}: {}", display_path(path_.native()), removed.error()));
  return {};
}

Result<ScratchDir> fresh_temp_dir(const AiScratchHome& home, io::Sys& sys) {
  const pid_t pid = ::getpid();
  // The target check is made once and its folder handle reused, since later attempts differ only
  // in the last name.
  std::optional<CheckedTarget> checked;
  for (int attempt = 0; attempt < kScratchAttempts; ++attempt) {
    // The process id separates processes and the counter separates threads. If "pm-ai-812-5000-0"
    // exists, the next attempt reads the clock again and takes a higher counter value.
    const std::string name = scratch_dir_name(pid, now_ns(), g_scratch_counter.fetch_add(1));
    if (!checked) {
      auto t = check_target(home.roots, home.path / name);
      if (!t) return std::unexpected(std::move(t.error()));
      if (!t->in_folder()) return std::unexpected("no AI scratch folder: " + display_path(home.path.native()));
      checked = std::move(*t);
    }
    if (sys.mkdirat(checked->folder.get(), name.c_str(), 0700) != 0) {
      // mkdirat never adopts an existing folder, so a success means the folder is new and empty.
      if (errno == EEXIST) continue;
      return std::unexpected(io::os_error_text(errno));
    }
    // The ScratchDir gets a descriptor of its own to keep for the removal. The close-on-exec form
    // keeps it out of programs started later, the client among them.
    const int parent = ::fcntl(checked->folder.get(), F_DUPFD_CLOEXEC, 0);
    if (parent < 0) {
      // Kept before the clean-up call, which may change errno. The new folder is removed here
      // because no ScratchDir owns it yet.
      const int err = errno;
      (void)::unlinkat(checked->folder.get(), name.c_str(), AT_REMOVEDIR);
      return std::unexpected(io::os_error_text(err));
    }
    return ScratchDir(checked->folder_path / name, io::UniqueFd(parent), name);
  }
  return std::unexpected("no fresh temp dir");
}

}  // namespace pm::ai_names
