// The memory-pressure gate every heavy worker passes before it takes its
// next work item. While memory is low a worker waits in 100 ms steps, except
// that a worker with no other active worker in its pool always runs, so a
// pool never stops completely.
//
// The verdict is shared by every pool of the process and refreshed at most
// every 250 ms however many workers ask; between refreshes the gate costs
// two loads. Each pool keeps its own count of active workers.
// Thread safety: everything here may be used from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace pm {

struct MemoryStatus {
  std::uint64_t total = 0;      // memory the process may commit (physical plus swap, bounded by its cgroup)
  std::uint64_t available = 0;  // of it, what is still free
};

inline constexpr std::uint64_t kMemoryLowFloor = 1ull << 30;  // 1 GiB
inline constexpr std::uint64_t kMemoryRefreshMs = 250;
inline constexpr std::chrono::milliseconds kGateWait{100};

// Low while available is below the larger of 5% of total and 1 GiB.
bool is_memory_low(const MemoryStatus& status);

// The system's answer, or none when it cannot be had.
using MemoryQuery = std::function<std::optional<MemoryStatus>()>;

class MemoryMonitor {
 public:
  // `now_ms` gives milliseconds since a reference instant; the default is
  // the steady clock since the first call.
  explicit MemoryMonitor(MemoryQuery query = {}, std::function<std::uint64_t()> now_ms = {});

  // The verdict, refreshed first when 250 ms have passed since the last
  // refresh. A failed query counts as not low until the next refresh.
  bool memory_low();

  // Replaces the query (start-up installs the system's); the next call
  // refreshes.
  void set_query(MemoryQuery query);

  // The one monitor the worker pools of the process share.
  static MemoryMonitor& process();

 private:
  std::mutex query_mu_;  // held only while refreshing
  MemoryQuery query_;
  std::function<std::uint64_t()> now_ms_;
  std::atomic<std::uint64_t> last_check_ms_{0};  // 0: never refreshed
  std::atomic<bool> low_{false};
};

// One per pool, shared by its workers.
struct GateRecord {
  std::atomic<std::uint64_t> active_workers{0};
};

// Called at the top of each worker iteration. Answers false when
// `stopped()` is true (the worker leaves its loop); that is also checked
// after every wait, so a cancel releases waiting workers within 100 ms.
// Answers true when the worker may take its next item; it is then counted
// active and must call gate_leave after the item (or after finding none).
bool gate_enter(GateRecord& pool, const std::function<bool()>& stopped,
                MemoryMonitor& monitor = MemoryMonitor::process());
void gate_leave(GateRecord& pool);

}  // namespace pm
