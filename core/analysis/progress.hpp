// Where a comparison run stands, for the "analysis-progress" event. The
// run reports the start of every phase and the compare stage every
// finished cluster, thousands a second; the reporter passes the first
// report of each phase and then at most one per 250 ms, so the web view is
// not flooded. Sending is the caller's business: core sends no events, the
// job thread hands in a sink.
// Thread safety: `report` may be called from any thread; reports are
// judged and sent one at a time, in the order they take the lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pm::analysis {

struct AnalysisProgress {
  std::string phase;       // "load", "assets", ..., "verdicts", ..., "done"
  std::uint64_t done = 0;  // units of the phase finished
  std::uint64_t total = 0; // units in all; 0 when the phase has no count
  bool operator==(const AnalysisProgress&) const = default;
};

// The event payload: {"phase":…,"done":…,"total":…}, compact.
std::string analysis_progress_json(const AnalysisProgress& progress);

inline constexpr std::chrono::milliseconds kProgressInterval{250};

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const AnalysisProgress&)>;

  // `sink` is called, under the reporter's lock, for every report that is
  // sent; it must not report again and its failures are its own. `now`
  // reads the monotonic clock (the steady clock by default; tests inject one).
  explicit ProgressReporter(Sink sink, std::function<Clock::time_point()> now = {});

  // Sends the report unless the last one sent was of the same phase
  // (byte-wise) less than 250 ms ago. A clock reading earlier than the last
  // send counts as no time passed. Never fails its caller.
  void report(std::string_view phase, std::uint64_t done, std::uint64_t total);

 private:
  Sink sink_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  // The last report sent: none before the first.
  std::optional<std::pair<std::string, Clock::time_point>> last_;
};

}  // namespace pm::analysis
