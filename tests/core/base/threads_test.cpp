/*
 * Exercises named threads, a bounded channel and a worker pool, with emphasis on blocking, closing
 * and stopping. Results written by a thread are read after a join or a pool shutdown, which makes
 * the writes visible; where a check must happen while a thread still runs, an atomic carries the
 * value. The order of close, join and scope exit is part of what is tested.
 */
#include "core/base/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <numeric>
#include <semaphore>
#include <set>
#include <vector>

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(Threads, NamedThreadsCarryTheirNameCutToFifteenBytes) {
  const struct { const char* name; const char* seen; } cases[] = {
      {"scan", "scan"},
      {"scan-progress-ticker", "scan-progress-t"},
      // Cut at a character boundary: "é" would straddle byte 15.
      {"abcdefghijklmné", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    // The temporary thread is joined in the same statement, so seen is complete before it is
    // compared.
    start_named_thread(c.name, [&] { seen = current_thread_name(); }).join();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(Threads, NamedThreadGetsStopTokenAndArguments) {
  int got = 0;
  // The stop token comes first and the caller's arguments follow. The loop ends only on a stop
  // request, so a token that is not wired up would hang the join.
  auto t = start_named_thread("worker", [&](std::stop_token stop, int x) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    got = x;
  }, 7);
  t.request_stop();
  t.join();
  EXPECT_EQ(got, 7);
}

TEST(Threads, ChannelBlocksWhenFullAndDrainsAfterClose) {
  BoundedChannel<int> ch(2);
  ASSERT_TRUE(ch.send(1));
  ASSERT_TRUE(ch.send(2));
  int third = 3;
  EXPECT_FALSE(ch.try_send(third)) << "full";

  std::atomic<bool> sent{false};
  std::jthread producer([&] {
    ch.send(3);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent) << "send must wait for room";
  // Taking one value frees one slot, which lets the waiting producer finish. The join then cannot
  // hang.
  EXPECT_EQ(ch.receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);

  ch.close();
  // Closing refuses new values but keeps queued ones: 2 and 3 still come out in order before the
  // empty result marks the end.
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), 3);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Threads, ChannelCloseWakesBlockedReceiversAndSenders) {
  BoundedChannel<int> empty(1), full(1);
  ASSERT_TRUE(full.send(0));
  // Both results start with the opposite of what is expected, so an unchanged value fails the
  // test.
  std::optional<int> got = 5;
  bool sent = true;
  std::jthread receiver([&] { got = empty.receive(); });
  std::jthread sender([&] { sent = full.send(1); });
  std::this_thread::sleep_for(20ms);
  empty.close();
  full.close();
  receiver.join();
  sender.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
}

TEST(Threads, ManyProducersAndConsumersLoseNothing) {
  BoundedChannel<int> ch(4);
  std::atomic<long> sum{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c)
      consumers.emplace_back([&] {
        while (auto v = ch.receive()) sum += *v;
      });
    {
      // Leaving this inner scope joins the producers before the channel is closed; closing earlier
      // would refuse some of their sends. The consumers end only after the close, and the outer
      // scope joins them before sum is read.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
          for (int i = 1; i <= 1000; ++i) ch.send(p * 1000 + i);
        });
    }
    ch.close();
  }
  // The three producers send 1 to 3000 without overlap, which adds up to 4,501,500.
  EXPECT_EQ(sum, 3000L * 3001 / 2);
}

TEST(Threads, PoolRunsEveryTaskOnNamedWorkersBeforeShutdownReturns) {
  std::atomic<int> ran{0};
  std::mutex m;
  std::set<std::string> names;
  ThreadPool pool("hash", 3, 2);
  EXPECT_EQ(pool.size(), 3u);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(pool.submit([&](std::stop_token) {
      ++ran;
      std::lock_guard lock(m);
      names.insert(current_thread_name());
    }));
  pool.shutdown();
  EXPECT_EQ(ran, 100);
  // Which workers get tasks is up to the scheduler, so the test accepts any subset of the three
  // names.
  for (const auto& n : names) EXPECT_TRUE(n == "hash-0" || n == "hash-1" || n == "hash-2") << n;
  EXPECT_FALSE(pool.submit([](std::stop_token) {}));
}

TEST(Threads, CancelStopsRunningTasksAndSkipsQueuedOnes) {
  // A single worker makes the five later tasks wait behind the first one.
  ThreadPool pool("cancel", 1, 8);
  std::binary_semaphore started{0};
  std::atomic<bool> saw_stop{false};
  std::atomic<int> later{0};
  ASSERT_TRUE(pool.submit([&](std::stop_token stop) {
    started.release();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop = true;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit([&](std::stop_token) { ++later; }));
  // Without this wait the cancel could come before the first task runs, and saw_stop would stay
  // false.
  started.acquire();
  pool.cancel();
  pool.shutdown();
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(later, 0);
}

}  // namespace
}  // namespace pm
