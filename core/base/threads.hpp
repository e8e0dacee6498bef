// Threads the application starts: named (so a stack dump or `top -H` tells
// them apart), joined on shutdown, and fed through bounded queues so a fast
// producer cannot grow memory without limit.
// Thread safety: BoundedChannel and ThreadPool may be used from any thread;
// a pool must not be destroyed from one of its own workers.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pm {

// Names the calling thread. The kernel keeps 15 bytes; a longer name is cut
// at a character boundary.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel holds it (empty on failure).
std::string current_thread_name();

// Starts `fn` on a new std::jthread named `name`. `fn` takes a std::stop_token
// first when it wants one (as std::jthread does), then `args`.
template <typename F, typename... Args>
std::jthread start_named_thread(std::string name, F&& fn, Args&&... args) {
  return std::jthread(
      [name = std::move(name)](std::stop_token stop, auto&& f, auto&&... a) {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<decltype(f), std::stop_token, decltype(a)...>)
          std::invoke(std::forward<decltype(f)>(f), std::move(stop), std::forward<decltype(a)>(a)...);
        else
          std::invoke(std::forward<decltype(f)>(f), std::forward<decltype(a)>(a)...);
      },
      std::forward<F>(fn), std::forward<Args>(args)...);
}

// A FIFO queue of at most `capacity` items between threads. `send` blocks
// while the queue is full; `receive` blocks while it is empty. After `close`
// sends fail at once and receivers drain what is left, then get nothing.
template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `value`; false (and `value` dropped) when the channel is closed.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Queues `value` only when there is room now; false otherwise.
  bool try_send(T& value) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // The oldest item; nothing once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A fixed set of named worker threads ("name-0", "name-1", …) running queued
// tasks in submission order. Each task gets the pool's stop token so long
// work can end early on `cancel`.
class ThreadPool {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;

  // `threads` workers (at least one); at most `queue_capacity` tasks wait.
  ThreadPool(std::string name, std::size_t threads, std::size_t queue_capacity = 256);
  // Runs every queued task, then joins the workers (as `shutdown`).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`, blocking while the queue is full. False once the pool is
  // shutting down: the task is not run.
  bool submit(Task task);

  // Asks running tasks to stop (their token); tasks not yet started, and any
  // submitted later, are dropped unrun.
  void cancel();

  // Stops taking tasks, lets the queued ones finish and joins every worker.
  // Idempotent.
  void shutdown();

  std::size_t size() const { return size_; }

 private:
  void run(std::stop_token stop);

  std::size_t size_;
  BoundedChannel<Task> queue_;
  std::stop_source stop_;
  std::vector<std::jthread> workers_;
  std::mutex shutdown_mutex_;
};

}  // namespace pm
