// A multi-producer, multi-consumer queue between the scan's stages. A
// bounded channel makes senders wait while it is full; the channel closes
// when its last sender is dropped (or close() is called), after which
// receivers drain what is left and then get nothing.
// Thread safety: every member may be called from any thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace pm::scan {

template <typename T>
class Channel {
 public:
  // `capacity` 0: unbounded.
  explicit Channel(std::size_t capacity = 0, std::size_t senders = 1) : capacity_(capacity), senders_(senders) {}

  // Waits for room; false (the value dropped) once the channel is closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Queues `value` only when there is room now (and moves from it then);
  // false when the channel is full or closed.
  bool try_send(T& value) {
    std::lock_guard lock(mutex_);
    if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The next value when one is queued now; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

  // The next value; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0 || closed_; });
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return value;
  }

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
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  std::size_t senders_;
  bool closed_ = false;
};

}  // namespace pm::scan
