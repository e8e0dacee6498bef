/*
 * Opens a file in a loop of at most six tries and returns either an owning SourceFile or an error
 * with its text ready. Each try opens without blocking, checks the type on the open descriptor
 * and, unless told otherwise, restores blocking reads. Only a failed open with an in-use error
 * leads to another try; each other path leaves the loop and closes the descriptor if it is not
 * handed on. The byte counter at the end is separate: callers must add to it themselves.
 */
#include "core/sources/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace pm::srcio {
namespace {

// Relaxed order is enough because no other data is published through this counter.
std::atomic<std::uint64_t> g_bytes_read{0};

bool is_in_use_error(int err) { return err == EBUSY || err == ETXTBSY || err == EAGAIN; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

// Closes the file held so far, then leaves -1 in the source so that one descriptor is not closed
// twice. The move constructor relies on this too: its members start with fd_ = -1, so there is
// nothing to close.
SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    mtime_ = other.mtime_;
    other.fd_ = -1;
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenResult<SourceFile> open_with_retry(const std::string& path, const OpenOptions& options) {
  return open_with_retry_at(AT_FDCWD, path.c_str(), options);
}

OpenResult<SourceFile> open_with_retry_at(int folder_fd, const char* path, const OpenOptions& options) {
  // One wait before each try but the first, 1550 ms in all when every try finds the file busy.
  static constexpr int kWaitMs[kOpenTries - 1] = {50, 100, 200, 400, 800};
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (options.follow_link ? 0 : O_NOFOLLOW) |
                    options.extra_flags;
  int err = 0;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    if (attempt > 0) {
      const auto wait = std::chrono::milliseconds(kWaitMs[attempt - 1]);
      if (options.sleep) options.sleep(wait);
      else if (options.sys) options.sys->pause(wait);
      else std::this_thread::sleep_for(wait);
    }
    const int fd = options.sys ? options.sys->openat(folder_fd, path, flags, 0) : ::openat(folder_fd, path, flags);
    if (fd < 0) {
      // Saved at once, as later calls may overwrite errno; the fstat branch below does the same
      // before its close.
      err = errno;
      if (is_in_use_error(err)) continue;
      // With O_NOFOLLOW a final symbolic link makes the open fail with ELOOP, so it is reported as
      // the wrong type of file.
      if (err == ELOOP && !options.follow_link)
        return std::unexpected(OpenError{OpenFailure::not_regular, err, "symlink (not followed)"});
      return std::unexpected(OpenError{OpenFailure::other, err, os_error_text(err)});
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      err = errno;
      ::close(fd);
      return std::unexpected(OpenError{OpenFailure::other, err, os_error_text(err)});
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(OpenError{OpenFailure::not_regular, 0, std::string(kNotRegular)});
    }
    // Non-blocking was only for the open itself; reads of a regular file
    // must wait for the disk like any other. The status flags are the ones
    // just opened with, so they need not be asked for first.
    if (!options.keep_nonblocking) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Size and time come from the descriptor, so they describe the file really opened even if the
    // path was replaced meanwhile.
    return SourceFile(fd, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec));
  }
  // Reached after the last busy try; `err` still holds that try's error.
  return std::unexpected(OpenError{
      OpenFailure::busy, err,
      fmt::format("{} (tried {} times): {}", "file is in use by another program", kOpenTries, os_error_text(err))});
}

// Must ask for the current flags, since F_SETFL replaces the whole set and would otherwise drop
// others such as O_DIRECT.
bool make_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void add_source_bytes_read(std::uint64_t bytes) { g_bytes_read.fetch_add(bytes, std::memory_order_relaxed); }
std::uint64_t source_bytes_read() { return g_bytes_read.load(std::memory_order_relaxed); }

}  // namespace pm::srcio
