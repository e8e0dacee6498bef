#include "core/base/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pm {
namespace {

using namespace std::chrono_literals;

// True when `done` becomes true within `limit`.
bool becomes_true(const std::atomic<bool>& done, std::chrono::milliseconds limit = 2000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Stays false for a while: a waiter that should block does block.
bool stays_false(const std::atomic<bool>& done) {
  std::this_thread::sleep_for(60ms);
  return !done.load();
}

TEST(DecodeBudget, ReservationArithmetic) {
  DecodeBudget budget(100);
  {
    DecodePermit zero = acquire_decode_permit(budget, 0);
    EXPECT_EQ(zero.bytes(), 0u);
  }
  {
    DecodePermit a = acquire_decode_permit(budget, 30);
    DecodePermit b = acquire_decode_permit(budget, 50);
    a.release();
    DecodePermit c = acquire_decode_permit(budget, 20);
    EXPECT_EQ(budget.in_flight(), 70u);
    EXPECT_EQ(budget.peak(), 80u);
    a.release();  // a second release gives nothing back
    EXPECT_EQ(budget.in_flight(), 70u);
  }
  EXPECT_EQ(budget.in_flight(), 0u);
  // A holder that keeps the count itself gives back more than is left:
  // the count stops at zero.
  DecodePermit d = acquire_decode_permit(budget, 40);
  const std::uint64_t held = d.detach();
  budget.release(10);
  budget.release(held);
  EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(DecodeBudget, OversizedNeedWaitsForEmptyBudgetAndHoldsCapacity) {
  DecodeBudget budget(100);
  DecodePermit first = acquire_decode_permit(budget, 1);
  std::atomic<bool> got{false};
  std::uint64_t bytes = 0;
  std::jthread t([&] {
    DecodePermit big = acquire_decode_permit(budget, 250);
    bytes = big.bytes();
    got = true;
    EXPECT_EQ(budget.in_flight(), 100u);
  });
  EXPECT_TRUE(stays_false(got));
  first.release();
  EXPECT_TRUE(becomes_true(got));
  t.join();
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(DecodeBudget, OneReleaseAdmitsOnlyWhatFits) {
  DecodeBudget budget(100);
  DecodePermit held = acquire_decode_permit(budget, 80);
  std::atomic<int> admitted{0};
  std::atomic<bool> finish{false};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 2; ++i)
      waiters.emplace_back([&] {
        DecodePermit p = acquire_decode_permit(budget, 60);
        ++admitted;
        while (!finish.load()) std::this_thread::sleep_for(1ms);
      });
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(admitted.load(), 0);
    held.release();
    while (admitted.load() < 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(admitted.load(), 1);  // 60 + 60 does not fit in 100
    EXPECT_EQ(budget.in_flight(), 60u);
    finish = true;  // the first gives its 60 back; the second gets in
  }
  EXPECT_EQ(admitted.load(), 2);
  EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(DecodeBudget, InTurnTakersAreServedInArrivalOrder) {
  DecodeBudget budget(100);
  DecodePermit held = acquire_decode_permit(budget, 30);
  std::atomic<bool> big_in{false}, small_in{false};
  std::uint64_t small_saw = 0;
  DecodePermit big, small;
  std::jthread t_big([&] {
    big = take_decode_bytes_in_turn(budget, 80);
    big_in = true;
  });
  std::this_thread::sleep_for(60ms);  // the big taker now waits for its room
  // Ten bytes would fit, but someone waits in turn.
  EXPECT_FALSE(try_take_decode_bytes(budget, 10).has_value());
  std::jthread t_small([&] {
    small = take_decode_bytes_in_turn(budget, 10);
    small_saw = budget.in_flight();  // the big one, served first, still holds its 80
    small_in = true;
  });
  // Room for 10 is there, but its turn is not.
  EXPECT_TRUE(stays_false(small_in));
  held.release();
  EXPECT_TRUE(becomes_true(big_in));
  EXPECT_TRUE(becomes_true(small_in));
  t_big.join();
  t_small.join();
  EXPECT_EQ(small_saw, 90u);
  EXPECT_EQ(budget.in_flight(), 90u);
  big.release();
  small.release();
  // With nobody waiting, a try succeeds again.
  auto again = try_take_decode_bytes(budget, 500);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes(), 100u);
  EXPECT_EQ(decode_budget_peak(budget), 100u);
}

TEST(DecodeBudget, ASplitPermitGivesBackEachShareOnItsOwn) {
  DecodeBudget budget(100);
  DecodePermit both = take_decode_bytes_in_turn(budget, 70);
  DecodePermit share = both.split(30);
  EXPECT_EQ(share.bytes(), 30u);
  EXPECT_EQ(both.bytes(), 40u);
  share.release();
  EXPECT_EQ(budget.in_flight(), 40u);
  DecodePermit rest = both.split(500);  // never more than it holds
  EXPECT_EQ(rest.bytes(), 40u);
  EXPECT_EQ(both.bytes(), 0u);
  both.release();
  EXPECT_EQ(budget.in_flight(), 40u);
  rest.release();
  EXPECT_EQ(budget.in_flight(), 0u);
}

}  // namespace
}  // namespace pm
