// The system calls that change files, behind one small interface so tests
// can fail any one of them (the Nth call, with a chosen errno) and check that
// no failure is reported as success and nothing half-written is left behind.
// Calls keep the POSIX contract: -1 with errno set on failure.
// Thread safety: posix_sys() is stateless and may be used from any thread;
// test doubles say their own rules.
#pragma once
#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"

namespace pm::io {

class Sys {
 public:
  virtual ~Sys() = default;
  virtual int openat(int dir, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int mkdirat(int dir, const char* name, mode_t mode) = 0;
  virtual int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                        unsigned flags) = 0;
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) = 0;
  virtual int unlinkat(int dir, const char* name, int flags) = 0;
  // The waits between retries; a test may skip them.
  virtual void pause(std::chrono::milliseconds how_long) = 0;
};

// The real calls.
Sys& posix_sys();

// Forwards every call to `target` (borrowed; it must outlive the wrapper).
// Test doubles derive from it and override the calls they meddle with.
class SysWrapper : public Sys {
 public:
  explicit SysWrapper(Sys& target) : target_(target) {}
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    return target_.openat(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return target_.write(fd, data, size);
  }
  int fsync(int fd) override { return target_.fsync(fd); }
  int close(int fd) override { return target_.close(fd); }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return target_.mkdirat(dir, name, mode);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    return target_.renameat2(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return target_.linkat(from_dir, from, to_dir, to, flags);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return target_.unlinkat(dir, name, flags);
  }
  void pause(std::chrono::milliseconds how_long) override { target_.pause(how_long); }

 private:
  Sys& target_;
};

// An owned file descriptor, closed (with ::close, errors ignored) on
// destruction. Closing a written file whose close result matters goes
// through Sys::close and `release` instead.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for `err` followed by " (os error N)", the form every
// operating-system failure carries.
std::string os_error_text(int err);

// True when `error` is the text of operating-system error `err` (it ends
// with " (os error N)"), possibly after context added in front.
bool is_os_error(std::string_view error, int err);

// Writes all of `bytes` to `fd`, repeating short writes and retrying
// interrupted ones. A write that takes no byte fails with "failed to write
// whole buffer"; other errors give their os_error_text.
[[nodiscard]] Result<void> write_all(Sys& sys, int fd, std::string_view bytes);

// The whole content of the regular file at `path`, opened without following
// a final link and without blocking on a FIFO; none when it is missing, not
// a regular file or unreadable. For files our own code served or wrote.
std::optional<std::string> read_regular_file(const char* path);

}  // namespace pm::io
