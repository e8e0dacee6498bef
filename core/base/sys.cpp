/*
 * Connects the Sys interface to the real system calls and adds the helpers around them. write_all
 * goes through the Sys it is given, so a test double can make it fail, while UniqueFd and
 * read_regular_file call the system directly. Failures travel as text built by os_error_text,
 * which is_os_error can later recognise by its ending.
 */
#include "core/base/sys.hpp"

#include <fcntl.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

namespace pm::io {
namespace {

// The leading "::" in each body is essential: without it the call would find the member of the
// same name and recurse.
class PosixSys final : public Sys {
 public:
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return ::mkdirat(dir, name, mode);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    return ::renameat2(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return ::linkat(from_dir, from, to_dir, to, flags);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return ::unlinkat(dir, name, flags);
  }
  void pause(std::chrono::milliseconds how_long) override {
    std::this_thread::sleep_for(how_long);
  }
};

}  // namespace

Sys& posix_sys() {
  // Created on the first call, which the language makes thread-safe, and shared by all callers.
  static PosixSys sys;
  return sys;
}

// `fd` must not be the descriptor already held, since that one is closed first. A negative value
// leaves the object owning nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf); thread-safe.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

bool is_os_error(std::string_view error, int err) {
  // The " (" before the words and the ")" after the number make the match exact: error 2 does not
  // match a text ending in "(os error 12)".
  return error.ends_with(fmt::format(" (os error {})", err));
}

std::optional<std::string> read_regular_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file tested is the one read even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failure midway discards what was read; callers get the whole content or none.
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> write_all(Sys& sys, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write is normal: if 4 of 10 bytes are taken, the next turn offers the remaining 6.
    // Empty input succeeds without a call.
    const ssize_t n = sys.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Zero is no error and sets no errno, so without this check the loop could spin forever.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace pm::io
