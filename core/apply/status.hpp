// The live status of a library build: what the build thread reports while
// it runs (stored for `apply_status` and sent as "apply-progress"), and the
// same record rebuilt from the database when no build thread runs.
// Work is counted in bytes over the whole build: a file still to copy is
// copied and then read back, so it counts twice.
// Thread safety: a tracker belongs to the build thread; the sink it is given
// must be safe to call from that thread. The snapshot reads on the caller's
// connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::apply {

struct ApplyStatus {
  std::string state;  // running, paused, done or failed
  std::string phase;  // empty before the first phase starts
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<double> eta_secs;  // for the whole build
  std::uint64_t work_done = 0;
  std::uint64_t work_total = 0;
  std::uint64_t verified_files = 0;
  double elapsed_secs = 0;
  std::optional<std::string> error;
  bool operator==(const ApplyStatus&) const = default;
};

// The event payload and `apply_status` reply: the fields in order; a real
// that is missing or not finite is null.
Json apply_status_json(const ApplyStatus& status);

// Where the tracker's updates go: `store` gets every update (the status
// `apply_status` answers), `send` only the ones due as events.
struct ApplyStatusSink {
  std::function<void(const ApplyStatus&)> store;
  std::function<void(const ApplyStatus&)> send;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Updates with the same state and phase are sent at most this often.
inline constexpr std::chrono::milliseconds kApplyProgressInterval{250};
// No estimate before the build has run this long since its start.
inline constexpr double kEtaWarmupSecs = 2.0;

class ApplyTracker {
 public:
  // `spent_secs` the run's elapsed seconds before this start; `work_before`
  // the work already done and `work_remaining` what is left at this start.
  ApplyTracker(ApplyStatusSink sink, double spent_secs, std::uint64_t work_before, std::uint64_t work_remaining,
               MonotonicClock clock = std::chrono::steady_clock::now);

  ApplyStatus status;
  // Work done since this start; the phases add to it (and to the status's
  // counters) and then call emit.
  std::uint64_t work_since = 0;

  // Brings the derived fields up to date, stores the status and sends it
  // when due: at once on a change of state or phase, else after the interval.
  void emit();

  // A new phase: its counters start at 0 with the given totals; emitted.
  void set_phase(std::string_view phase, std::uint64_t total_files, std::uint64_t total_bytes);

  // The seconds the build has run in all, this start included.
  double elapsed_now() const;

  // Finishing: the work done becomes the work total.
  void complete_work();

 private:
  double secs_since_start() const;

  ApplyStatusSink sink_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point started_;
  double spent_secs_;
  std::uint64_t work_before_;
  std::uint64_t work_remaining_;
  struct Sent {
    std::string state, phase;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Sent> last_sent_;
};

// The work figures of a job as its records stand: the bytes of every
// library copy plus those of the verified ones (done), and the bytes of the
// copies not yet verified (still to read back).
struct RecordedWork {
  std::uint64_t done = 0;
  std::uint64_t unverified = 0;
};
[[nodiscard]] Result<RecordedWork> recorded_work(db::JobDatabase& db, std::int64_t job_id);

// The work still ahead of a start: the unverified copies read back, and
// the copy plan and everything the recovery folder still waits for, each
// copied and read back.
[[nodiscard]] Result<std::uint64_t> remaining_work(db::JobDatabase& db, std::int64_t job_id,
                                                   std::uint64_t unverified_bytes);

// The status rebuilt from the database: none without a run row. A row
// left running by a closed application reads as paused; the counters of a
// phase are 0 and there is no estimate.
[[nodiscard]] Result<std::optional<ApplyStatus>> apply_status_snapshot(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::apply
