// A Sys that fails one chosen call. Every call but `pause` is counted from 1;
// call number `fail_call` returns -1 with errno `err`, the others go to the
// real system. Pauses are recorded and skipped, so retry schedules run at once.
// FailingOpenSys fails every open of one path instead.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
  // The failed call as "fsync /path/of/fd" (the last one with `every_after`);
  // empty before any failed.
  std::string failed_call() const {
    std::lock_guard lock(mutex_);
    return failed_call_;
  }
  int calls() const { return calls_; }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    return fails("openat", name) ? -1 : SysWrapper::openat(dir, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return fails("write", fd) ? -1 : SysWrapper::write(fd, data, size);
  }
  int fsync(int fd) override { return fails("fsync", fd) ? -1 : SysWrapper::fsync(fd); }
  int close(int fd) override {
    // A failed close still releases the descriptor, as on Linux.
    if (fails("close", fd)) {
      SysWrapper::close(fd);
      errno = err_;
      return -1;
    }
    return SysWrapper::close(fd);
  }
  int mkdirat(int dir, const char* name, mode_t mode) override {
    return fails("mkdirat", name) ? -1 : SysWrapper::mkdirat(dir, name, mode);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                unsigned flags) override {
    return fails("renameat2", from) ? -1 : SysWrapper::renameat2(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    return fails("linkat", from) ? -1 : SysWrapper::linkat(from_dir, from, to_dir, to, flags);
  }
  int unlinkat(int dir, const char* name, int flags) override {
    return fails("unlinkat", name) ? -1 : SysWrapper::unlinkat(dir, name, flags);
  }
  void pause(std::chrono::milliseconds how_long) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(how_long);
  }

 private:
  // `fd` names the file in failed_call(); read only for the call that fails.
  bool fails(const char* call, int fd) { return fails(call, nullptr, fd); }
  bool fails(const char* call, const char* name, int fd = -1) {
    const int n = ++calls_;
    if (fail_call_ > 0 && (n == fail_call_ || (every_after_ && n > fail_call_))) {
      std::string what = std::string(call) + " ";
      if (name) {
        what += name;
      } else {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t len = ::readlink(link, path, sizeof path);
        if (len > 0) what.append(path, static_cast<std::size_t>(len));
      }
      {
        std::lock_guard lock(mutex_);
        failed_call_ = std::move(what);
      }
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
  std::string failed_call_;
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
