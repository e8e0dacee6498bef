/*
 * Keeps what the whole run shares and brings its threads to an orderly end. Job threads go through
 * one launcher that catches their exceptions, remembers which have finished and refuses new ones
 * once closing has begun. Shutdown asks the jobs to stop, closes the thumbnail queue to wake its
 * workers, and then joins everything. The remaining functions hand out the replaceable runner and
 * gates, lock the command connection, and turn failures into logged text for the caller.
 */
#include "app/state.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "core/base/sys.hpp"
#include "core/base/log.hpp"
#include "core/base/threads.hpp"
#include "app/crash.hpp"
#include "app/dispatcher.hpp"

namespace pm::app {

// Notifies after the lock is released, so the woken worker does not at once block on the same
// mutex.
void ThumbQueue::push_back(MediaRequest r) {
  {
    std::lock_guard lock(mutex_);
    q_.push_back(std::move(r));
  }
  cv_.notify_one();
}

// The oldest request leaves first. A closed queue still gives up what it holds, and none is
// answered only when it is also empty.
std::optional<MediaRequest> ThumbQueue::pop_front() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  MediaRequest r = std::move(q_.front());
  q_.pop_front();
  return r;
}

std::size_t ThumbQueue::size() const {
  std::lock_guard lock(mutex_);
  return q_.size();
}

// The flag is set under the mutex so that a worker between its test and its sleep cannot miss the
// wake-up. All are notified, since every waiting worker has to leave.
void ThumbQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ThumbQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// std::thread reports a failed creation by throwing; here it becomes a result carrying the
// system's text.
Result<std::thread> launch_system_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(io::os_error_text(e.code().value()));
  }
}

JobThreads::JobThreads(ThreadLauncher launch)
    : launch_(launch ? std::move(launch) : ThreadLauncher(launch_system_thread)) {}

JobThreads::~JobThreads() { join_all(); }

// Call with `mutex_` held. `done` is the last thing a thread's body sets, so the join here is
// brief. Without this pass, finished threads would stay in the list until shutdown.
void JobThreads::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<void> JobThreads::spawn(std::string name, std::function<void()> body,
                               std::function<void(const std::string&)> on_failure) {
  std::lock_guard lock(mutex_);
  // Tested under the mutex that join_all holds while closing, so no thread can join the list after
  // it has been taken for joining.
  if (closed_) return fail("the application is shutting down");
  reap_locked();
  // Shared by the thread and its list entry, so neither depends on the other's lifetime.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto thread = launch_([name, body = std::move(body), on_failure = std::move(on_failure), done]() mutable {
    set_current_thread_name(name);
    crash::ThreadStack alt_stack;
    std::string failure;
    // An exception leaving a thread's function would end the process. It is logged and passed to
    // `on_failure` instead, whose own exceptions are swallowed so that `done` is still set.
    try {
      body();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    if (!failure.empty()) {
      log_line("ERROR", name + ": " + failure);
      if (on_failure) {
        try {
          on_failure(failure);
        } catch (...) {
        }
      }
    }
    done->store(true, std::memory_order_release);
  });
  if (!thread) return fail(std::move(thread.error()));
  threads_.push_back(Entry{std::move(*thread), std::move(done)});
  return {};
}

// The list is swapped out so that joining happens without the mutex. A job that calls spawn while
// it winds down is then refused instead of deadlocking with this wait. A later call finds an empty
// list.
void JobThreads::join_all() {
  std::list<Entry> all;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    all.swap(threads_);
  }
  for (auto& e : all)
    if (e.thread.joinable()) e.thread.join();
}

// A null queue is replaced by a new one, because shutdown uses the pointer without a test.
AppState::AppState(AppStateInit init)
    : data_folder(std::move(init.data_folder)),
      data_roots(std::move(init.data_roots)),
      db_path(std::move(init.db_path)),
      job_id(init.job_id),
      thumb_folder(std::move(init.thumb_folder)),
      thumb_roots(std::move(init.thumb_roots)),
      thumb_queue(init.thumb_queue ? std::move(init.thumb_queue) : std::make_shared<ThumbQueue>()),
      own_folders(std::move(init.own_folders)),
      db(std::move(init.db)),
      threads_(std::move(init.launch_thread)) {}

AppState::~AppState() { shutdown(); }

void AppState::set_analysis_runner(AnalysisRunner runner) {
  std::lock_guard lock(runner_mutex_);
  analysis_runner_ = std::move(runner);
}

// Answered by value, so the caller runs it with no lock held. `runner_mutex_` also guards the
// three gates below.
AnalysisRunner AppState::analysis_runner() {
  std::lock_guard lock(runner_mutex_);
  return analysis_runner_;
}

void AppState::set_scan_gate(std::shared_ptr<const ScanGate> gate) {
  std::lock_guard lock(runner_mutex_);
  scan_gate_ = std::move(gate);
}

// The caller's shared pointer keeps the gate alive even if another replaces it meanwhile.
std::shared_ptr<const ScanGate> AppState::scan_gate() {
  std::lock_guard lock(runner_mutex_);
  return scan_gate_;
}

void AppState::set_analysis_gate(std::shared_ptr<const AnalysisGate> gate) {
  std::lock_guard lock(runner_mutex_);
  analysis_gate_ = std::move(gate);
}

std::shared_ptr<const AnalysisGate> AppState::analysis_gate() {
  std::lock_guard lock(runner_mutex_);
  return analysis_gate_;
}

void AppState::set_build_gate(std::shared_ptr<const BuildGate> gate) {
  std::lock_guard lock(runner_mutex_);
  build_gate_ = std::move(gate);
}

std::shared_ptr<const BuildGate> AppState::build_gate() {
  std::lock_guard lock(runner_mutex_);
  return build_gate_;
}

// May be called again, as the destructor does: later calls return at once. The start lock is
// released before the joins, because a job still running may want it to start another job, as a
// finished scan does.
void AppState::shutdown() {
  {
    auto lock = lock_starts();
    if (shut_down_) return;
    shut_down_ = true;
  }
  request_stop(scan);
  request_stop(analysis);
  request_stop(thumbnails);
  request_stop(apply);
  request_stop(ai_names);
  request_stop(backup);
  // Has to come before the joins: a worker asleep on an empty queue wakes for good only when it is
  // closed.
  thumb_queue->close();
  threads_.join_all();
}

// Whatever the reason the lock failed, the caller gets the one fixed text.
Result<DbGuard> lock_db(AppState& s) {
  auto g = s.db.lock();
  if (!g) return fail(std::string(kDbUnavailableText));
  return std::move(*g);
}

// The guard travels in the answer with the job id, so the connection stays locked for as long as
// the caller keeps it.
Result<JobDb> lock_job_db(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  return JobDb{std::move(*db), (*s)->job_id};
}

std::string poisoned_lock_error() {
  log_line("ERROR", kPoisonedLockText);
  return std::string(kPoisonedLockText);
}

std::string log_io_error(std::string_view text) {
  log_line("ERROR", text);
  return std::string(text);
}

// The slot is emptied before the error is answered; left filled, it would make claim_slot refuse
// the next start as busy.
std::string abort_analysis_start(AppState& s, std::string_view text) {
  s.analysis.clear();
  return log_io_error(text);
}

}  // namespace pm::app
