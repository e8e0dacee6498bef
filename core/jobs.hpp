// Flags shared between a running job and the commands that steer it.
// Thread safety: every member may be used from any thread at any time.
#pragma once
#include <atomic>
#include <memory>

namespace pm {

// A request to stop (cancel or pause) that a job polls. Created false for
// each run, set once by a command and never cleared: a flag is never reused
// for a second run, so a late cancel cannot stop the next job.
class CancelFlag {
 public:
  void set() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool is_set() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

using CancelFlagPtr = std::shared_ptr<CancelFlag>;

inline CancelFlagPtr new_cancel_flag() { return std::make_shared<CancelFlag>(); }

}  // namespace pm
