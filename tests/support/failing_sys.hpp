// A Sys that fails one chosen call. Every call but `pause` is counted from 1;
// call number `fail_call` returns -1 with errno `err`, the others go to the
// real system. Pauses are recorded and skipped, so retry schedules run at once.
// FailingOpenSys fails every open of one path instead.
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/sys.hpp"

namespace pm::test {

class FailingSys : public io::SysWrapper {
 public:
  // `fail_call` 0 fails nothing (a counter only). With `every_after` set, every
  // call from `fail_call` on fails, not just that one.
  FailingSys(int fail_call, int err, bool every_after = false)
      : SysWrapper(io::posix_sys()), fail_call_(fail_call), err_(err), every_after_(every_after) {}

  bool hit() const { return hit_; }
  int calls() const { return calls_; }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    return fails() ? -1 : SysWrapper::openat(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return fails() ? -1 : SysWrapper::write(fd, data, size);
  }
  int fsync(int fd) override { return fails() ? -1 : SysWrapper::fsync(fd); }
  int close(int fd) override {
    // A failed close still releases the descriptor, as on Linux.
    if (fails()) {
      SysWrapper::close(fd);
      errno = err_;
      return -1;
    }
    return SysWrapper::close(fd);
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return fails() ? -1 : SysWrapper::mkdirat(dir, name, mode);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    return fails() ? -1 : SysWrapper::renameat2(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return fails() ? -1 : SysWrapper::linkat(from_dir, from, to_dir, to, flags);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return fails() ? -1 : SysWrapper::unlinkat(dir, name, flags);
  }
  void pause(std::chrono::milliseconds how_long) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(how_long);
  }

 private:
  bool fails() {
    const int n = ++calls_;
    if (fail_call_ > 0 && (n == fail_call_ || (every_after_ && n > fail_call_))) {
      hit_ = true;
      errno = err_;
      return true;
    }
    return false;
  }

  const int fail_call_;
  const int err_;
  const bool every_after_;
  std::atomic<int> calls_{0};
  std::atomic<bool> hit_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// A Sys whose every open of `path` (as the caller names it) fails with errno
// `err`; other calls go to the real system. Pauses are counted and skipped.
class FailingOpenSys : public io::SysWrapper {
 public:
  FailingOpenSys(std::string path, int err) : SysWrapper(io::posix_sys()), path_(std::move(path)), err_(err) {}

  int refused() const { return refused_; }
  int pauses() const { return pauses_; }

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (path_ == name) {
      ++refused_;
      errno = err_;
      return -1;
    }
    return SysWrapper::openat(dir, name, flags, mode);
  }
  void pause(std::chrono::milliseconds) override { ++pauses_; }

 private:
  const std::string path_;
  const int err_;
  std::atomic<int> refused_{0}, pauses_{0};
};

}  // namespace pm::test
