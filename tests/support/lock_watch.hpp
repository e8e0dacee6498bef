// Whether a lock is held at the moment a file is created or moved. A test
// that holds a lock and sleeps proves nothing on a loaded machine; this asks
// the lock itself at the very call the lock must cover, so a lock never taken
// fails at once and a taken one never fails.
#pragma once
#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/sys.hpp"

namespace pm::test {

// Whether some thread holds `m` now. Asked from a thread of its own, since
// the holder may be the caller (std::mutex may not be tried by its owner).
inline bool lock_held(std::mutex& m) {
  bool got = false;
  std::thread([&] {
    got = m.try_lock();
    if (got) m.unlock();
  }).join();
  return !got;
}

// Forwards to the real system and records, for every file created
// (openat with O_CREAT) and every rename or link, whether the watched lock
// was held at that call. Nothing is recorded before watch().
class LockWatch : public io::SysWrapper {
 public:
  LockWatch() : SysWrapper(io::posix_sys()) {}

  // `m` is borrowed: it must outlive the calls made through this Sys.
  void watch(std::mutex& m) { watched_.store(&m); }
  std::vector<bool> creates() const { return read(creates_); }
  std::vector<bool> moves() const { return read(moves_); }

  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (flags & O_CREAT) note(creates_);
    return SysWrapper::openat(dir, name, flags, mode);
  }
  int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    note(moves_);
    return SysWrapper::renameat2(from_dir, from, to_dir, to, flags);
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) override {
    note(moves_);
    return SysWrapper::linkat(from_dir, from, to_dir, to, flags);
  }

 private:
  void note(std::vector<bool>& into) {
    std::mutex* m = watched_.load();
    if (!m) return;
    const bool held = lock_held(*m);
    std::lock_guard lock(mutex_);
    into.push_back(held);
  }
  std::vector<bool> read(const std::vector<bool>& v) const {
    std::lock_guard lock(mutex_);
    return v;
  }

  std::atomic<std::mutex*> watched_{nullptr};
  mutable std::mutex mutex_;
  std::vector<bool> creates_, moves_;
};

}  // namespace pm::test
