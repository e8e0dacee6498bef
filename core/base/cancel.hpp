// The one cancel type: a flag shared between a running job (and its
// threads) and the commands that steer it. The scan's token is one too.
// Threads started as std::jthread keep their std::stop_token for their own
// shutdown (core/base/threads.hpp); a job's request to stop is this flag.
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
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

using CancelFlagPtr = std::shared_ptr<CancelFlag>;

inline CancelFlagPtr new_cancel_flag() { return std::make_shared<CancelFlag>(); }

}  // namespace pm
