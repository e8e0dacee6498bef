// Around the AI command-line client: its error record and classes, where the
// client is found, and the scratch folders it runs in.
//
// The client is an outside program, so every path to it is judged by what
// the file is (a regular file, links followed) and never run from a relative
// place: search-path entries and HOME count only when absolute, because a
// relative one would run whatever "claude" lies in the current folder.
//
// Scratch folders are "pm-ai-{pid}-{ns}-{n}" inside a per-user folder
// "photo-marmix-ai" beside the cards folder. That folder is made 0700, must
// belong to us and is the writable root of every scratch folder; a scratch
// folder is made 0700 and removed through its folder handle, never following
// a link, so a link the client leaves in its working folder cannot lead the
// clean-up outside.
//
// Thread safety: every function may be called from any thread; the attempt
// counter of fresh_temp_dir is one atomic for the process.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/sys.hpp"
#include "core/fs/roots.hpp"

namespace pm::ai_names {

// The codes in the order of the enumeration.
enum class AiErrorCode {
  cli_missing,
  not_signed_in,
  rate_limited,
  timeout,
  invalid_output,
  cli_failed,
  cancelled,
};

// "cli_missing", "not_signed_in", …
std::string_view code_word(AiErrorCode code);
// The code a word names; none for any other text.
std::optional<AiErrorCode> code_from_word(std::string_view word);

// The error of one client request, and the reason a naming run stopped.
struct AiNamesError {
  AiErrorCode code = AiErrorCode::cli_failed;
  std::string message;
  friend bool operator==(const AiNamesError&, const AiNamesError&) = default;
};

template <typename T>
using AiResult = std::expected<T, AiNamesError>;

inline std::unexpected<AiNamesError> ai_error(AiErrorCode code, std::string message) {
  return std::unexpected(AiNamesError{code, std::move(message)});
}

// {"code": word, "message": message}, keys in that order.
Json ai_error_json(const AiNamesError& error);
// "word: message", the form a command's error text takes.
std::string ai_error_text(const AiNamesError& error);

// not_signed_in or rate_limited from a failure text and the service's status
// code, or none when neither applies. Status 401/403 and 429 decide first;
// then the sign-in words, then the rate-limit words, as plain substrings of
// the fully lower-cased text ("401" inside a longer number counts).
std::optional<AiErrorCode> classify_ai_error(std::string_view text,
                                             std::optional<std::int64_t> status);

// What the client search reads. The environment's values are taken as they
// are; `root` prefixes the fixed install folders so a test can stand in for
// the machine's own.
struct ClientSearch {
  std::optional<std::string> path_var;  // PATH
  std::optional<std::string> home_var;  // HOME
  std::filesystem::path root = "/";
};

// PATH and HOME of the process environment now, root "/".
ClientSearch client_search_from_environment();

// The candidates in the order tried: "claude" in every absolute PATH entry
// (split at ':'), HOME/.local/bin/claude when HOME is absolute, then
// root/usr/local/bin/claude. Pure.
std::vector<std::filesystem::path> ai_client_candidates(const ClientSearch& search);

// A usable client file: its metadata can be read with links followed and it
// is a regular file (so neither a folder nor a dangling link).
bool is_usable_client_file(const std::filesystem::path& path);

// The configured path when given (usable or none, no search), else the first
// usable candidate of `search`, else none. Never fails.
std::optional<std::filesystem::path> locate_ai_client(
    const std::optional<std::string>& configured, const ClientSearch& search);
// The same over the process environment.
std::optional<std::filesystem::path> locate_ai_client(const std::optional<std::string>& configured);

// --- Scratch folders ---------------------------------------------------

inline constexpr std::string_view kAiScratchHomeName = "photo-marmix-ai";
inline constexpr int kScratchAttempts = 16;

// "photo-marmix-ai" beside the cards folder: in $XDG_RUNTIME_DIR when it is
// absolute, else in the cache folder ($XDG_CACHE_HOME when absolute, else
// HOME/.cache). Only computes the path.
std::filesystem::path ai_scratch_home_path();

// "pm-ai-{pid}-{ns}-{n}".
std::string scratch_dir_name(pid_t pid, std::uint64_t ns, std::uint64_t n);

// The per-user folder that holds scratch folders, made (with its missing
// parents) and checked: a real folder, owned by this user, mode 0700 (looser
// bits of our own folder are tightened). Its roots admit nothing else.
struct AiScratchHome {
  std::filesystem::path path;
  WritableRoots roots;
};
[[nodiscard]] Result<AiScratchHome> open_ai_scratch_home(const std::filesystem::path& path,
                                                         io::Sys& sys = io::posix_sys());

// A scratch folder owned by its creator. remove() deletes it with everything
// in it through the parent's handle, never following a link; the destructor
// does so when remove() was not called.
class ScratchDir {
 public:
  ScratchDir() = default;
  ScratchDir(std::filesystem::path path, io::UniqueFd parent, std::string name);
  ScratchDir(ScratchDir&&) noexcept = default;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and its contents. Links inside are removed as links;
  // their targets are never touched. Calling it again does nothing.
  [[nodiscard]] Result<void> remove();

 private:
  std::filesystem::path path_;
  io::UniqueFd parent_;
  std::string name_;
};

// A new empty folder "pm-ai-…" (mode 0700) directly inside `home`. A name
// that exists already takes the next counter value, 16 attempts in all, then
// fails with "no fresh temp dir"; any other failure is returned at once.
[[nodiscard]] Result<ScratchDir> fresh_temp_dir(const AiScratchHome& home,
                                                io::Sys& sys = io::posix_sys());

}  // namespace pm::ai_names
