#include "core/base/memgate.hpp"

#include <thread>

namespace pm {
namespace {

std::uint64_t steady_ms() {
  static const auto reference = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - reference;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool is_memory_low(const MemoryStatus& status) {
  std::uint64_t threshold = status.total / 20;  // 5%, rounded down
  if (threshold < kMemoryLowFloor) threshold = kMemoryLowFloor;
  return status.available < threshold;
}

MemoryMonitor::MemoryMonitor(MemoryQuery query, std::function<std::uint64_t()> now_ms)
    : query_(std::move(query)), now_ms_(now_ms ? std::move(now_ms) : std::function<std::uint64_t()>(steady_ms)) {}

bool MemoryMonitor::memory_low() {
  // Plus one so that zero keeps meaning "never refreshed".
  const std::uint64_t now = now_ms_() + 1;
  const std::uint64_t last = last_check_ms_.load(std::memory_order_relaxed);
  if (last == 0 || (now > last ? now - last : 0) >= kMemoryRefreshMs) {
    std::optional<MemoryStatus> status;
    {
      std::lock_guard lock(query_mu_);
      if (query_) status = query_();
    }
    low_.store(status && is_memory_low(*status), std::memory_order_relaxed);
    last_check_ms_.store(now, std::memory_order_relaxed);
  }
  return low_.load(std::memory_order_relaxed);
}

void MemoryMonitor::set_query(MemoryQuery query) {
  std::lock_guard lock(query_mu_);
  query_ = std::move(query);
  last_check_ms_.store(0, std::memory_order_relaxed);
}

MemoryMonitor& MemoryMonitor::process() {
  static MemoryMonitor monitor;
  return monitor;
}

bool gate_enter(GateRecord& pool, const std::function<bool()>& stopped, MemoryMonitor& monitor) {
  if (stopped && stopped()) return false;
  for (;;) {
    if (!monitor.memory_low()) break;
    if (stopped && stopped()) return false;
    std::uint64_t idle = 0;
    // Only one waiting worker can turn "none active" into "me": the pool
    // never stalls, and never runs two while memory is low.
    if (pool.active_workers.compare_exchange_strong(idle, 1)) return true;
    std::this_thread::sleep_for(kGateWait);
  }
  pool.active_workers.fetch_add(1);
  return true;
}

void gate_leave(GateRecord& pool) {
  std::uint64_t cur = pool.active_workers.load();
  while (cur > 0 && !pool.active_workers.compare_exchange_weak(cur, cur - 1)) {
  }
}

}  // namespace pm
