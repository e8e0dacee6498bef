#include "core/base/memgate.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pm {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(MemoryLow, ThresholdIsFivePercentButAtLeastOneGiB) {
  const struct {
    const char* name;
    MemoryStatus status;
    bool low;
  } cases[] = {
      {"16 GiB total, 1 GiB free: floor is 1 GiB", {16 * kGiB, kGiB}, false},
      {"16 GiB total, just under 1 GiB", {16 * kGiB, kGiB - 1}, true},
      {"64 GiB total: threshold 3.2 GiB", {64 * kGiB, 3 * kGiB + kGiB / 5}, false},
      {"64 GiB total, one byte under 3.2 GiB", {64 * kGiB, 64 * kGiB / 20 - 1}, true},
      {"tiny machine below the floor", {kGiB / 2, kGiB / 2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_memory_low(c.status), c.low);
  }
}

TEST(MemoryMonitor, RefreshesAtMostEvery250ms) {
  std::uint64_t now = 1000;
  int queries = 0;
  std::optional<MemoryStatus> answer = MemoryStatus{16 * kGiB, 0};
  MemoryMonitor monitor(
      [&] {
        ++queries;
        return answer;
      },
      [&] { return now; });
  EXPECT_TRUE(monitor.memory_low());
  answer = MemoryStatus{16 * kGiB, 8 * kGiB};
  now += 249;
  EXPECT_TRUE(monitor.memory_low());  // stale verdict reused
  EXPECT_EQ(queries, 1);
  now += 1;
  EXPECT_FALSE(monitor.memory_low());
  EXPECT_EQ(queries, 2);
  answer = std::nullopt;  // a failed query never holds anyone back
  now += 250;
  EXPECT_FALSE(monitor.memory_low());
  now -= 100;  // a clock going back counts as no time passed
  answer = MemoryStatus{16 * kGiB, 0};
  EXPECT_FALSE(monitor.memory_low());
  EXPECT_EQ(queries, 3);
}

TEST(MemoryGate, OnlyOneOfFourWorkersRunsWhileMemoryIsLow) {
  MemoryMonitor monitor([] { return std::optional<MemoryStatus>(MemoryStatus{16 * kGiB, 0}); });
  GateRecord pool;
  std::atomic<int> running{0}, most{0}, done{0}, next_item{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (;;) {
        if (!gate_enter(pool, {}, monitor)) return;
        const int item = next_item.fetch_add(1);
        if (item >= 8) {
          gate_leave(pool);
          return;
        }
        const int now = running.fetch_add(1) + 1;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running.fetch_sub(1);
        done.fetch_add(1);
        gate_leave(pool);
      }
    });
  workers.clear();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(pool.active_workers.load(), 0u);
}

TEST(MemoryGate, AllRunWhenMemoryIsFineAndCancelReleasesWaiters) {
  MemoryMonitor fine([] { return std::optional<MemoryStatus>(MemoryStatus{16 * kGiB, 8 * kGiB}); });
  GateRecord pool;
  ASSERT_TRUE(gate_enter(pool, {}, fine));
  ASSERT_TRUE(gate_enter(pool, {}, fine));
  EXPECT_EQ(pool.active_workers.load(), 2u);

  MemoryMonitor low([] { return std::optional<MemoryStatus>(MemoryStatus{16 * kGiB, 0}); });
  std::atomic<bool> cancel{false};
  std::atomic<int> looks{0};            // stopped() asked before the cancel
  std::atomic<int> looks_cancelled{0};  // and after it
  const auto stopped = [&] {
    const bool c = cancel.load();
    ++(c ? looks_cancelled : looks);
    return c;
  };
  std::atomic<int> answer{-1};
  std::jthread waiter([&] { answer = gate_enter(pool, stopped, low) ? 1 : 0; });
  // Two looks before the cancel: the waiter has slept at least one step.
  while (looks.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(answer.load(), -1);  // two others are active: it waits
  const auto t0 = std::chrono::steady_clock::now();
  cancel = true;
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  // Released at its first look after the cancel, so within one wait step
  // whatever the clock says; the time bound only allows for a loaded
  // machine oversleeping that step.
  EXPECT_EQ(looks_cancelled.load(), 1);
  EXPECT_LE(std::chrono::steady_clock::now() - t0, kGateWait + std::chrono::seconds(2));
  gate_leave(pool);
  gate_leave(pool);
  EXPECT_EQ(pool.active_workers.load(), 0u);
}

}  // namespace
}  // namespace pm
