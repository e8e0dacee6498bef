// A multi-producer, multi-consumer queue between the scan's stages. A
// bounded channel makes senders wait while it is full; the channel closes
// when its last sender is dropped (or close() is called), after which
// receivers drain what is left and then get nothing.
//
// The scan's channels carry batches (vectors of records or items). A
// receiver that has emptied a batch hands the vector back as a spare and a
// sender fills a spare before it makes a new one: a fresh vector of a few
// hundred kilobytes costs a page fault per 4 KiB on its first fill. Spares
// are only vectors that were in flight before, so they add no memory beyond
// what a full channel holds.
//
// The channel also adds up how long senders waited for room and receivers
// for values, so a scan can say which stage held the others up. Waiters are
// woken after the lock is let go, so the one woken does not wait for it.
// Thread safety: every member may be called from any thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace pm::scan {

template <typename T>
class Channel {
 public:
  // `capacity` 0: unbounded.
  explicit Channel(std::size_t capacity = 0, std::size_t senders = 1) : capacity_(capacity), senders_(senders) {}

  // Waits for room; false (the value dropped) once the channel is closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    auto room = [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; };
    if (!room()) {
      const auto start = Clock::now();
      not_full_.wait(lock, room);
      send_wait_ns_.fetch_add(since(start), std::memory_order_relaxed);
    }
    if (closed_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues `value` only when there is room now (and moves from it then);
  // false when the channel is full or closed.
  bool try_send(T& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
      queue_.push_back(std::move(value));
    }
    not_empty_.notify_one();
    return true;
  }

  // The next value when one is queued now; never waits.
  std::optional<T> try_receive() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return value;
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    not_full_.notify_one();
    return value;
  }

  // The next value; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !queue_.empty() || senders_ == 0 || closed_; };
    if (!ready()) {
      const auto start = Clock::now();
      not_empty_.wait(lock, ready);
      receive_wait_ns_.fetch_add(since(start), std::memory_order_relaxed);
    }
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  // Keeps a drained `value` (its elements moved from) for a sender to fill
  // again; dropped when enough spares are kept (see spare_limit). The
  // elements are destroyed by the sender that takes it, not here: the
  // receiver is the scan's busiest thread.
  void give_spare(T value) {
    std::lock_guard lock(mutex_);
    if (spares_.size() < spare_limit()) spares_.push_back(std::move(value));
  }
  // A kept spare, emptied with its room kept, or a new value.
  T take_spare() {
    T value;
    {
      std::lock_guard lock(mutex_);
      if (spares_.empty()) return value;
      value = std::move(spares_.back());
      spares_.pop_back();
    }
    value.clear();
    return value;
  }

  // Values queued now.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  // Total time senders waited for room and receivers waited for values.
  std::chrono::nanoseconds send_waited() const { return std::chrono::nanoseconds(send_wait_ns_.load()); }
  std::chrono::nanoseconds receive_waited() const { return std::chrono::nanoseconds(receive_wait_ns_.load()); }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  // One sender is done; the last one closes the receiving side.
  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
  }
  // Refuses further sends (receivers still drain what is queued).
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    senders_ = 0;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static std::int64_t since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  // As many as a full channel holds, and at least one per worker of a
  // scan's pool, which each hold a batch besides the queued ones.
  std::size_t spare_limit() const { return capacity_ == 0 ? 64 : std::max<std::size_t>(capacity_, 32); }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  std::size_t senders_;
  bool closed_ = false;
  std::vector<T> spares_;
  std::atomic<std::int64_t> send_wait_ns_{0};
  std::atomic<std::int64_t> receive_wait_ns_{0};
};

}  // namespace pm::scan
