// The application log: one text file, "photo-marmix.log", in the log folder,
// and one older generation, "photo-marmix.1.log", beside it. Every message is
// scrubbed (core/base/scrub.hpp) before it reaches the file. A line is
//   2024-05-01T12:34:56Z INFO  message
// (UTC time, the level padded to five characters, the message); the lines of
// a multi-line message after the first carry no time and level.
//
// Logging never fails its caller: a line that cannot be written is dropped
// and the next one tries again. Lines are not buffered in the process (a
// crash loses no line already logged); "ERROR" and "PANIC" lines are also
// flushed to disk. When a line would take the file past 1 MiB the file is
// first renamed to "photo-marmix.1.log", replacing the older generation (the
// only replacing rename the application makes, inside the log folder).
//
// Thread safety: any thread may log. Time and scrub are prepared outside the
// lock; opening, rotating, writing and flushing are serialised, so lines
// never interleave but two lines of one second may appear in lock order.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/sys.hpp"
#include "core/base/result.hpp"

namespace pm {

inline constexpr std::uint64_t kLogMaxBytes = 1048576;
inline constexpr std::string_view kLogFileName = "photo-marmix.log";
inline constexpr std::string_view kLogOldFileName = "photo-marmix.1.log";

struct LogConfig {
  std::filesystem::path folder;     // made by the caller; the logger never creates folders
  std::optional<std::string> home;  // hidden as "~" by the scrub
  std::uint64_t max_bytes = kLogMaxBytes;
};

// One log. The process-wide one is set once with install_log_config; tests
// make their own, or point the process-wide one at theirs with
// exchange_process_log.
class Logger {
 public:
  // `sys` is borrowed and must outlive the logger.
  explicit Logger(LogConfig config, io::Sys& sys = io::posix_sys());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void write(std::string_view level, std::string_view message) noexcept;

  // The open log file's descriptor, or -1: for a fatal-signal handler that
  // must write its one line without locks or allocation.
  int fd_for_crash() const noexcept { return fd_.load(std::memory_order_relaxed); }

 private:
  bool open_locked() noexcept;
  void close_locked() noexcept;

  const LogConfig config_;
  io::Sys& sys_;
  std::mutex mutex_;
  std::atomic<int> fd_{-1};  // atomic only for fd_for_crash; guarded by mutex_
};

// Installs the process-wide log. Only the first call wins: later ones return
// false and change nothing. Until then log_line writes nothing.
bool install_log_config(LogConfig config);

// The process-wide log, or nullptr before install_log_config.
Logger* process_log() noexcept;

// Makes `log` (nullptr: none) the process-wide log and returns the one it
// replaces. For tests that read what one case logged; the caller keeps every
// logger it passes here alive until the process ends, since another thread
// may still be writing to it.
Logger* exchange_process_log(Logger* log) noexcept;

// Writes `message` at `level` ("INFO", "ERROR", "PANIC", or any text) to the
// process-wide log. Never fails and never throws.
void log_line(std::string_view level, std::string_view message) noexcept;

// The whole text of one log line: time, blank, level padded to five, blank,
// the (already scrubbed) message and a line feed.
std::string format_log_line(std::string_view time, std::string_view level,
                            std::string_view scrubbed_message);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ"; see utc_timestamp_at.
std::string utc_timestamp();
// `when` as "%Y-%m-%dT%H:%M:%SZ". Times before 1970 give
// "1970-01-01T00:00:00Z"; a time the calendar cannot hold gives "".
std::string utc_timestamp_at(std::chrono::system_clock::time_point when);

// The home folder the scrub hides: $HOME as display text with trailing '/'
// and '\' removed; nothing when unset or shorter than two bytes.
std::optional<std::string> home_folder();

// The log folder: $XDG_STATE_HOME/`app_id`/logs, with XDG_STATE_HOME
// defaulting to ~/.local/state when unset, empty or relative. Not created.
[[nodiscard]] Result<std::filesystem::path> log_folder(std::string_view app_id);

}  // namespace pm
