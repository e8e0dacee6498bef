// The running scan's shared record and the progress it reports.
// A ScanToken is shared by reference count between the scan slot, the scan
// thread, its ticker and its workers. Counters are lock-free atomics that
// only grow (one addition per update, no ordering between them); the current
// source and the totals each sit behind their own mutex, held only to copy or
// replace them. A snapshot never fails and may see the counters at slightly
// different moments.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/cancel.hpp"
#include "core/base/json.hpp"

namespace pm {


struct ScanSnapshot {
  std::optional<std::uint64_t> files_total;
  std::optional<std::uint64_t> bytes_total;
  std::string current_source;
  std::uint64_t files_seen = 0;
  std::uint64_t files_read = 0;
  std::uint64_t bytes_seen = 0;
  std::uint64_t bytes_read = 0;
  double elapsed_secs = 0;
  double read_rate = 0;  // bytes per second
};

// The scan's cancel flag, set by the cancel command (or the scan itself) and
// never cleared, with the scan's progress.
class ScanToken : public CancelFlag {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ScanToken(Clock::time_point start = Clock::now()) : start_(start) {}

  Clock::time_point start() const { return start_; }

  std::atomic<std::uint64_t> files_seen{0};
  std::atomic<std::uint64_t> files_read{0};
  std::atomic<std::uint64_t> bytes_seen{0};
  std::atomic<std::uint64_t> bytes_read{0};

  void set_current_source(std::string text);
  std::string current_source() const;
  void set_totals(std::uint64_t files_total, std::uint64_t bytes_total);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals() const;

 private:
  const Clock::time_point start_;
  mutable std::mutex source_mutex_;
  std::string current_source_;
  mutable std::mutex totals_mutex_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals_;
};

using ScanTokenPtr = std::shared_ptr<ScanToken>;

// The token as read at `now` (elapsed time 0 when `now` precedes the start).
ScanSnapshot snapshot_scan_progress(const ScanToken& token,
                                    ScanToken::Clock::time_point now = ScanToken::Clock::now());

// Seconds left: the bytes not yet found at the rate of the bytes read so far;
// none before 2 seconds, without totals, without a rate, or when more bytes
// were found than the totals announced.
std::optional<double> scan_eta_secs(const ScanSnapshot& snap);

// The "scan-progress" payload, keys in their fixed order.
Json scan_progress_json(const ScanSnapshot& snap);

}  // namespace pm
