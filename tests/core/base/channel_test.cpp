#include "core/base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace pm::scan {
namespace {

using namespace std::chrono_literals;

// A drained batch handed back is filled again with its room kept and none
// of its old elements; no more spares are kept than the limit.
TEST(ScanChannel, SpareBatchesComeBackEmptyWithTheirRoom) {
  Channel<std::vector<int>> ch(2);
  EXPECT_EQ(ch.take_spare().capacity(), 0u) << "nothing kept yet";
  std::vector<int> drained(100, 7);
  const int* room = drained.data();
  ch.give_spare(std::move(drained));
  auto again = ch.take_spare();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), room);
  EXPECT_GE(again.capacity(), 100u);

  for (int i = 0; i < 100; ++i) ch.give_spare(std::vector<int>(1, i));
  std::size_t kept = 0;
  while (ch.take_spare().capacity() != 0) ++kept;
  EXPECT_EQ(kept, 32u) << "at least one per pool worker, bounded";
}

// Time spent waiting is counted on the side that waited, and only there.
TEST(ScanChannel, WaitsAreCountedWhereTheyHappen) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.send(1));
  EXPECT_EQ(ch.send_waited().count(), 0) << "room at once";
  {
    std::jthread taker([&] {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(ch.receive(), 1);
    });
    ASSERT_TRUE(ch.send(2));  // full: waits for the taker
  }
  EXPECT_GT(ch.send_waited().count(), 0);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive_waited().count(), 0) << "a value was waiting";
  {
    std::jthread giver([&] {
      std::this_thread::sleep_for(30ms);
      EXPECT_TRUE(ch.send(3));
    });
    EXPECT_EQ(ch.receive(), 3);
  }
  EXPECT_GT(ch.receive_waited().count(), 0);
}

}  // namespace
}  // namespace pm::scan
