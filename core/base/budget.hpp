// Byte budgets for memory held by the workers of one job: decoded pixels
// during fingerprinting and the comparison, and file bytes read but not yet
// fingerprinted during a scan.
//
// A budget is a counting semaphore over bytes. A reservation larger than the
// whole budget is clamped to the capacity, so it is still granted once nothing
// else is reserved. Two ways of waiting share one budget:
//  - acquire(): every release wakes all waiters, who re-test in any order;
//  - take_in_turn(): waiters are served strictly in the order they arrived,
//    and try_take() refuses while anyone waits in turn, so a large waiting
//    reservation is never starved by a stream of small ones.
// Thread safety: every member may be called from any thread at once. The lock
// is held only for the arithmetic.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace pm {

class DecodeBudget;

// A reservation of bytes in a DecodeBudget. Dropping it gives the bytes back,
// exactly once. The budget must outlive the permit.
class DecodePermit {
 public:
  DecodePermit() = default;
  DecodePermit(DecodePermit&& other) noexcept;
  DecodePermit& operator=(DecodePermit&& other) noexcept;
  DecodePermit(const DecodePermit&) = delete;
  DecodePermit& operator=(const DecodePermit&) = delete;
  ~DecodePermit() { release(); }

  std::uint64_t bytes() const { return bytes_; }
  // Gives the bytes back now; later calls and the destructor do nothing.
  void release();
  // Forgets the reservation without giving it back and returns its bytes;
  // the holder then gives them back with DecodeBudget::release(bytes).
  std::uint64_t detach() {
    budget_ = nullptr;
    return std::exchange(bytes_, 0);
  }
  // Moves min(bytes, this->bytes()) of the reservation into a permit of its
  // own, so one reservation taken for two pictures can be held by each.
  DecodePermit split(std::uint64_t bytes);

 private:
  friend class DecodeBudget;
  DecodePermit(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  DecodeBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  std::uint64_t capacity() const { return capacity_; }

  // Blocks until min(need, capacity) bytes fit, then reserves them.
  DecodePermit acquire(std::uint64_t need);
  // Reserves min(bytes, capacity) at once when they fit and nobody waits in
  // turn; otherwise nothing.
  std::optional<DecodePermit> try_take(std::uint64_t bytes);
  // Waits for its turn (arrival order) and for room, then reserves
  // min(bytes, capacity).
  DecodePermit take_in_turn(std::uint64_t bytes);
  // Gives back bytes reserved by a holder that kept the count itself
  // (DecodePermit::detach). Never takes in_flight below zero.
  void release(std::uint64_t bytes);

  std::uint64_t in_flight() const;
  // Largest in_flight ever reached.
  std::uint64_t peak() const;

 private:
  void reserve_locked(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wakeups_;
  std::uint64_t in_flight_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t turns_issued_ = 0;
  std::uint64_t turns_served_ = 0;
};

// The process-wide decode budget that thumbnail renders share with the scan's
// fingerprinting, so the two together never hold more decoded pixels than it.
DecodeBudget& shared_decode_budget();

// The operations under the names the rest of the system uses.
inline DecodePermit acquire_decode_permit(DecodeBudget& budget, std::uint64_t need) {
  return budget.acquire(need);
}
inline std::optional<DecodePermit> try_take_decode_bytes(DecodeBudget& budget, std::uint64_t bytes) {
  return budget.try_take(bytes);
}
inline DecodePermit take_decode_bytes_in_turn(DecodeBudget& budget, std::uint64_t bytes) {
  return budget.take_in_turn(bytes);
}
inline std::uint64_t decode_budget_peak(const DecodeBudget& budget) { return budget.peak(); }

}  // namespace pm
