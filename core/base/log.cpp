#include "core/base/log.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "core/base/scrub.hpp"
#include "core/base/text.hpp"

namespace pm {
namespace {

std::atomic<Logger*> g_log{nullptr};

}  // namespace

Logger::Logger(LogConfig config, io::Sys& sys) : config_(std::move(config)), sys_(sys) {}

Logger::~Logger() {
  std::lock_guard lock(mutex_);
  close_locked();
}

bool Logger::open_locked() noexcept {
  // O_NOFOLLOW: a link planted under the log's name must not redirect lines.
  const std::string path = (config_.folder / kLogFileName).native();
  fd_ = sys_.openat(AT_FDCWD, path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0;
}

void Logger::close_locked() noexcept {
  if (fd_ >= 0) sys_.close(fd_);
  fd_ = -1;
}

void Logger::write(std::string_view level, std::string_view message) noexcept {
  try {
    const std::string line =
        format_log_line(utc_timestamp(), level, scrub_text(message, config_.home));
    std::lock_guard lock(mutex_);
    if (fd_ < 0 && !open_locked()) return;
    struct stat st;
    if (fstat(fd_, &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) + line.size() > config_.max_bytes) {
      close_locked();
      const std::string cur = (config_.folder / kLogFileName).native();
      const std::string old = (config_.folder / kLogOldFileName).native();
      // A failed rename leaves the current file growing; the next line tries again.
      (void)sys_.renameat2(AT_FDCWD, cur.c_str(), AT_FDCWD, old.c_str(), 0);
      if (!open_locked()) return;
    }
    if (!io::write_all(sys_, fd_, line)) return;
    if (level == "ERROR" || level == "PANIC") (void)sys_.fsync(fd_);
  } catch (...) {
    // Out of memory while formatting: the line is dropped, the caller goes on.
  }
}

bool install_log_config(LogConfig config) {
  auto* fresh = new Logger(std::move(config));
  Logger* expected = nullptr;
  // Never deleted: threads and exit handlers may log until the process ends.
  if (g_log.compare_exchange_strong(expected, fresh)) return true;
  delete fresh;
  return false;
}

Logger* process_log() noexcept { return g_log.load(); }

Logger* exchange_process_log(Logger* log) noexcept { return g_log.exchange(log); }

void log_line(std::string_view level, std::string_view message) noexcept {
  if (Logger* log = g_log.load()) log->write(level, message);
}

std::string format_log_line(std::string_view time, std::string_view level,
                            std::string_view scrubbed_message) {
  return fmt::format("{} {:<5} {}\n", time, level, scrubbed_message);
}

std::string utc_timestamp() { return utc_timestamp_at(std::chrono::system_clock::now()); }

std::string utc_timestamp_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secs = duration_cast<seconds>(when.time_since_epoch()).count();
  const time_t t = secs < 0 ? 0 : static_cast<time_t>(secs);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return {};
  char buf[64];
  const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::string text = text::lossy_utf8(home);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  if (text.size() < 2) return std::nullopt;
  return text;
}

Result<std::filesystem::path> log_folder(std::string_view app_id) {
  std::filesystem::path base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') return fail("no home folder for the log");
    base = std::filesystem::path(home) / ".local" / "state";
  }
  return base / app_id / "logs";
}

}  // namespace pm
