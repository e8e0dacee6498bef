// The one shared state of the running application and the job-slot protocol.
//
// A job runs exactly while its slot is set. Starting a job:
//   1. take the start lock (AppState::lock_starts): every start of every job
//      holds it, so no two starts interleave and tests-then-fill is atomic;
//   2. test the job's own slot, then the conflicting slots, one slot lock at a
//      time, in the order of the job's refusal sentences (never two slot locks
//      at once, and never a slot lock while the command connection is held);
//   3. put a fresh record into the slot, start the named thread; if the
//      thread cannot start, empty the slot again and report the error.
// A slot only empties outside the start lock (a job ending), which can turn a
// "busy" answer stale but never lets two jobs share one slot.
// Cancel and pause take a share of the record, release the slot and set the
// flag. A job thread empties its own slot when it ends, however it ends; a
// failure escaping a job body is caught at the thread's boundary, logged and
// the slot emptied (JobThreads).
// Thread safety: fields that never change after construction are read
// without a lock; every other field has its own lock.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/guarded.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/base/cancel.hpp"
#include "core/base/result.hpp"
#include "core/scan/progress.hpp"

namespace pm::apply {
struct ApplyStatus;
}

namespace pm::app {

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";
inline constexpr std::string_view kDbUnavailableText =
    "The database is unavailable after an error. Restart Photo Marmix.";

// A job's slot: the shared record of the running job, or empty.
template <typename Record>
class JobSlot {
 public:
  using Ptr = std::shared_ptr<Record>;
  using Guard = typename Guarded<Ptr>::Guard;

  // The locked slot, or none when poisoned.
  std::optional<Guard> lock() { return slot_.lock(); }
  // Busy probe: whether a job runs; a poisoned slot answers false.
  bool is_set() {
    auto g = slot_.lock();
    return g && **g != nullptr;
  }
  // A share of the running job's record; null when empty or poisoned.
  Ptr share() {
    auto g = slot_.lock();
    return g ? **g : nullptr;
  }
  // The job's end: empties the slot (a poisoned slot is left unchanged).
  void clear() {
    if (auto g = slot_.lock()) (**g).reset();
  }
  // Empties the slot only if it still holds `record` (a job never clears
  // the record of a later run).
  void clear_if(const Ptr& record) {
    if (auto g = slot_.lock(); g && **g == record) (**g).reset();
  }
  bool poisoned() const { return slot_.poisoned(); }

 private:
  Guarded<Ptr> slot_;
};

// The response handed back to a thumbnail request's responder.
struct MediaResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One queued request of the thumb scheme.
struct MediaRequest {
  std::function<void(MediaResponse)> respond;
  std::int64_t file_id = 0;
  std::uint32_t size = 320;
};

// Requests waiting for a thumbnail worker. Workers block in pop() until a
// request arrives or the queue is closed (process end).
class ThumbQueue {
 public:
  void push_back(MediaRequest r);
  // Oldest-first by default; the scheme handler decides which end it serves.
  std::optional<MediaRequest> pop_front();
  std::size_t size() const;
  // Wakes every waiting worker; later pops answer none once the queue is empty.
  void close();
  bool closed() const;
  // The same, for a caller that holds mutex().
  bool closed_locked() const { return closed_; }

  std::mutex& mutex() const { return mutex_; }
  std::condition_variable& wakeup() const { return cv_; }
  std::deque<MediaRequest>& requests() { return q_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<MediaRequest> q_;
  bool closed_ = false;
};

// Creates one thread running `body`, or answers the system's reason for
// refusing it. Job threads are created through one, so that a test can
// refuse some as a system short of threads or memory would.
using ThreadLauncher = std::function<Result<std::thread>(std::function<void()> body)>;

// The system's launcher: a std::thread; a refusal answers its errno text.
[[nodiscard]] Result<std::thread> launch_system_thread(std::function<void()> body);

// Job threads of this process. Every thread is named, runs its body behind a
// catch-all boundary and is joined at shutdown (the headless host exits only
// after every thread has ended).
class JobThreads {
 public:
  // An empty `launch` is launch_system_thread.
  explicit JobThreads(ThreadLauncher launch = {});
  ~JobThreads();
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // Starts `body` on a new thread called `name`. A failure escaping `body` is
  // logged at ERROR as "{name}: {what}" and `on_failure` runs with the same
  // text (it empties the job's slot). Fails with the system's text when the
  // thread cannot be created.
  [[nodiscard]] Result<void> spawn(std::string name, std::function<void()> body,
                                   std::function<void(const std::string&)> on_failure = {});
  // Joins every thread started so far. New spawns fail afterwards.
  void join_all();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  const ThreadLauncher launch_;
  std::mutex mutex_;
  std::list<Entry> threads_;
  bool closed_ = false;
};

// The status record kept for the last backup of this process; defined by
// its job (the build's is apply::ApplyStatus).
struct BackupStatus;
struct AnalysisHandOver;
class App;
using AnalysisRunner = std::function<void(App&, class AppState&, const AnalysisHandOver&)>;

// A hold a test host puts on a job: while it is closed, the job waits at
// its hold point until the gate opens or its flag (a scan's token, a
// build's pause) is set. A test can then cancel a scan known to be
// running, count progress periods, or pause a build known to be copying,
// without racing the machine. Only test hosts install one: pm-host's
// `hold_scans` and `hold_builds` commands and the test build of the window.
class HoldGate {
 public:
  void close() { closed_.store(true); }
  void open() { closed_.store(false); }
  // Returns once the gate is open or `flag` is set.
  template <class Flag>
  void wait(const Flag& flag) const {
    while (closed_.load() && !flag.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  std::atomic<bool> closed_{false};
};
// Scans wait before they read anything, once their progress events started.
using ScanGate = HoldGate;
// Every copy of a build's copy phase waits before it starts.
using BuildGate = HoldGate;

// The same hold for the comparison, at a phase: while it holds `phase`,
// the comparison waits after sending a progress report of that phase with
// at least `min_done` units done, until the hold is lifted or the
// comparison is cancelled. Only test hosts install one (pm-host's
// `hold_analysis`).
class AnalysisGate {
 public:
  void hold(std::string phase, std::uint64_t min_done) {
    std::lock_guard lock(mutex_);
    phase_ = std::move(phase);
    min_done_ = min_done;
  }
  void open() { hold({}, 0); }
  // Returns once the hold no longer matches the report or `cancel` is set.
  void wait(std::string_view phase, std::uint64_t done, const CancelFlag& cancel) const {
    if (cancel.cancelled() || !holds(phase, done)) return;
    held_.fetch_add(1);
    while (!cancel.cancelled() && holds(phase, done)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held_.fetch_sub(1);
  }
  // Runs stopped in wait() by the hold now: what a test sees instead of
  // guessing how long a run takes to reach the hold.
  std::uint32_t held() const { return held_.load(); }

 private:
  bool holds(std::string_view phase, std::uint64_t done) const {
    std::lock_guard lock(mutex_);
    return !phase_.empty() && phase_ == phase && done >= min_done_;
  }
  mutable std::mutex mutex_;
  std::string phase_;  // empty: open
  std::uint64_t min_done_ = 0;
  mutable std::atomic<std::uint32_t> held_{0};
};

struct AppStateInit {
  std::filesystem::path data_folder;
  WritableRoots data_roots;  // [data_folder], as start-up made them
  std::filesystem::path db_path;
  db::JobDatabase db;  // the command connection
  std::int64_t job_id = 0;
  std::filesystem::path thumb_folder;
  WritableRoots thumb_roots;  // [thumb_folder]
  std::shared_ptr<ThumbQueue> thumb_queue;
  ThreadLauncher launch_thread;  // empty: the system's
  std::vector<std::filesystem::path> own_folders;
};

class AppState {
 public:
  explicit AppState(AppStateInit init);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Unchanging after construction.
  const std::filesystem::path data_folder;
  // The one source of the roots: every job's database connection is opened
  // through `db::open_job_database(data_roots, db_path)` and the thumbnail
  // cache is written under `thumb_roots`; nobody rebuilds them from paths.
  const WritableRoots data_roots;
  const std::filesystem::path db_path;
  const std::int64_t job_id;
  const std::filesystem::path thumb_folder;
  const WritableRoots thumb_roots;
  const std::shared_ptr<ThumbQueue> thumb_queue;
  // The one list of the application's own folders (own_folder_paths):
  // every walk of a source skips them, and no source may lie in one.
  const std::vector<std::filesystem::path> own_folders;

  // The command connection: the only one command bodies use, through lock_db.
  Guarded<db::JobDatabase> db;

  // Job slots, in the one order in which starts test them.
  JobSlot<ScanToken> scan;
  JobSlot<CancelFlag> analysis;
  JobSlot<CancelFlag> thumbnails;
  JobSlot<CancelFlag> apply;
  JobSlot<CancelFlag> ai_names;
  JobSlot<CancelFlag> backup;

  Guarded<std::shared_ptr<const apply::ApplyStatus>> apply_status;
  Guarded<std::shared_ptr<const BackupStatus>> backup_status;
  Guarded<std::vector<std::filesystem::path>> revealable;
  Guarded<std::optional<bool>> scan_complete;

  JobThreads& threads() { return threads_; }

  // The comparison's body (see app/jobs/analysis.hpp).
  void set_analysis_runner(AnalysisRunner runner);
  AnalysisRunner analysis_runner();

  // The scan gate (see ScanGate); none unless a test host installed one.
  void set_scan_gate(std::shared_ptr<const ScanGate> gate);
  std::shared_ptr<const ScanGate> scan_gate();
  // The comparison's hold (see AnalysisGate); none unless a test host
  // installed one.
  void set_analysis_gate(std::shared_ptr<const AnalysisGate> gate);
  std::shared_ptr<const AnalysisGate> analysis_gate();
  // The build's hold (see BuildGate); none unless a test host installed one.
  void set_build_gate(std::shared_ptr<const BuildGate> gate);
  std::shared_ptr<const BuildGate> build_gate();

  // Held by every job start for its whole test-and-fill (see the file comment).
  [[nodiscard]] std::unique_lock<std::mutex> lock_starts() { return std::unique_lock(starts_); }

  // Process end: asks every running job to stop, closes the thumbnail queue
  // and joins every job thread. Idempotent.
  void shutdown();

 private:
  std::mutex starts_;
  std::mutex runner_mutex_;
  AnalysisRunner analysis_runner_;
  std::shared_ptr<const ScanGate> scan_gate_;  // under runner_mutex_
  std::shared_ptr<const AnalysisGate> analysis_gate_;  // under runner_mutex_
  std::shared_ptr<const BuildGate> build_gate_;  // under runner_mutex_
  JobThreads threads_;
  bool shut_down_ = false;
};

using DbGuard = Guarded<db::JobDatabase>::Guard;

// The command connection, held until the guard dies; after a failure inside
// an earlier holder, the fixed "database is unavailable" text (not logged).
[[nodiscard]] Result<DbGuard> lock_db(AppState& s);

class Call;

// The command connection and the job a command body works on.
struct JobDb {
  DbGuard db;
  std::int64_t job;
};

// A body's usual start once its arguments are read: the call's AppState
// (failing as Call::state does), then its command connection (failing as
// lock_db does), held until the JobDb dies.
[[nodiscard]] Result<JobDb> lock_job_db(Call& c);

// Busy probes (a poisoned slot counts as not running).
inline bool is_scan_running(AppState& s) { return s.scan.is_set(); }
inline bool is_apply_running(AppState& s) { return s.apply.is_set(); }
inline bool backup_running_flag(AppState& s) { return s.backup.is_set(); }

// Logs the poisoned-lock text at ERROR and answers it.
std::string poisoned_lock_error();
// Logs an I/O or thread-start error's text at ERROR and answers it.
std::string log_io_error(std::string_view text);
// A job thread could not start: empties the job's slot (a poisoned slot is
// left untouched), logs the system's text at ERROR and answers it.
template <typename Record>
std::string log_job_spawn_error(JobSlot<Record>& slot, std::string_view text) {
  slot.clear();
  return log_io_error(text);
}
// The same for the comparison.
std::string abort_analysis_start(AppState& s, std::string_view text);

// Sets the flag of the job in `slot`; answers whether one was running.
template <typename Record>
bool request_stop(JobSlot<Record>& slot) {
  auto record = slot.share();
  if (!record) return false;
  record->cancel();
  return true;
}

}  // namespace pm::app
