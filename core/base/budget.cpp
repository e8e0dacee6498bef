/*
 * Keeps a byte count under one mutex and makes callers wait on one condition variable until their
 * share fits. A permit carries the clamped size it was granted, so releasing it subtracts exactly
 * what was added. Waiting in turn works with two counters, one for numbers handed out and one for
 * numbers served.
 */
#include "core/base/budget.hpp"

#include <algorithm>

namespace pm {

DecodePermit::DecodePermit(DecodePermit&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
}

DecodePermit& DecodePermit::operator=(DecodePermit&& other) noexcept {
  if (this != &other) {
    // Gives back the reservation held so far; overwriting it would leave those bytes counted for
    // good.
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void DecodePermit::release() {
  if (budget_ != nullptr) budget_->release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

DecodePermit DecodePermit::split(std::uint64_t bytes) {
  // The budget's own count stays unchanged: splitting 30 off a permit of 100 leaves 70 and 30, and
  // asking for 150 moves all 100.
  bytes = std::min(bytes, bytes_);
  bytes_ -= bytes;
  return DecodePermit(budget_, bytes);
}

// The caller must hold mutex_ and have checked that the bytes fit.
void DecodeBudget::reserve_locked(std::uint64_t bytes) {
  in_flight_ += bytes;
  peak_ = std::max(peak_, in_flight_);
}

DecodePermit DecodeBudget::acquire(std::uint64_t need) {
  const std::uint64_t bytes = std::min(need, capacity_);
  std::unique_lock lock(mutex_);
  wakeups_.wait(lock, [&] { return in_flight_ + bytes <= capacity_; });
  reserve_locked(bytes);
  return DecodePermit(this, bytes);
}

std::optional<DecodePermit> DecodeBudget::try_take(std::uint64_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::lock_guard lock(mutex_);
  // The counters differ exactly while someone waits in turn.
  if (turns_issued_ != turns_served_ || in_flight_ + bytes > capacity_) return std::nullopt;
  reserve_locked(bytes);
  return DecodePermit(this, bytes);
}

DecodePermit DecodeBudget::take_in_turn(std::uint64_t bytes) {
  bytes = std::min(bytes, capacity_);
  std::unique_lock lock(mutex_);
  // Drawn under the lock, so numbers follow arrival. With both counters at 5, the caller gets 5
  // and may go first; the next gets 6 and waits until served reaches 6.
  const std::uint64_t my_turn = turns_issued_++;
  wakeups_.wait(lock, [&] { return turns_served_ == my_turn && in_flight_ + bytes <= capacity_; });
  turns_served_ = my_turn + 1;
  reserve_locked(bytes);
  lock.unlock();
  // The next in line may already fit.
  wakeups_.notify_all();
  return DecodePermit(this, bytes);
}

void DecodeBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_flight_ = bytes > in_flight_ ? 0 : in_flight_ - bytes;
  }
  // Waiters with different sizes and turns share this condition variable, so waking just one could
  // pick one that still cannot proceed.
  wakeups_.notify_all();
}

std::uint64_t DecodeBudget::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

std::uint64_t DecodeBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

// Enough for a few 1600-pixel renders of large photos at once, never
// gigabytes.
DecodeBudget& shared_decode_budget() {
  static DecodeBudget budget(256ull << 20);
  return budget;
}

}  // namespace pm
