// A mutex around a value that remembers a failure inside.
// If an exception leaves a scope while it holds the lock, the value may be
// half-changed: the mutex is then poisoned for the rest of the process and
// every later lock() answers none, so callers answer their fixed texts
// instead of using a value of unknown state.
// Thread safety: lock() may be called from any thread; a Guard belongs to the
// thread that took it.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace pm::app {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  // The locked value, or none when an earlier holder failed inside (the
  // lock is released again at once; the poison is never cleared).
  std::optional<Guard> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_acquire)) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace pm::app
