/*
 * Routes each named call to one of two queues and hands the body's result to its reply function.
 * The command queue has one thread, which gives synchronous calls their order; the task queue has
 * several. invoke looks up the command and queues a task, a worker runs it through run_body, and
 * shutdown drains both queues.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/threads.hpp"
#include "app/crash.hpp"

namespace pm::app {

Result<AppState*> Call::state() const {
  AppState* s = app_.state();
  if (!s)
    return fail(invalid_args_text("state", name(),
                                  fmt::format("the application state of command {} is not ready yet", name())));
  return s;
}

// Adding a name again replaces the earlier command.
void CommandTable::add(std::string name, Mode mode, Body body) {
  commands_[std::move(name)] = Command{mode, std::move(body)};
}

// The pointer refers to a map node, so it stays valid while the table lives and the entry is not
// removed.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<Json> run_body(const Command& cmd, Call& call) {
  std::string what;
  try {
    return cmd.body(call);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown failure";
  }
  log_line("ERROR", fmt::format("command {} failed: {}", call.name(), what));
  return fail(fmt::format("internal_error: {}", what));
}

// A FIFO of tasks served by named threads.
class Dispatcher::Queue {
 public:
  Queue(std::string name, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      std::string n = threads == 1 ? name : fmt::format("{}-{}", name, i);
      // Workers start in the constructor body, after the mutex, condition variable and deque below
      // are initialized, since run() uses them immediately.
      workers_.emplace_back([this, n] {
        set_current_thread_name(n);
        crash::ThreadStack alt_stack;
        run();
      });
    }
  }
  ~Queue() { stop(); }

  bool push(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }

  // Finishes the queued tasks, then joins.
  void stop() {
    {
      // Set under the mutex so that a worker about to wait can't miss the change and sleep through
      // the notification.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    // Leaves nothing to join, so the destructor's stop() after an explicit shutdown() does no
    // harm.
    workers_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        // An empty queue after the wait means stopping_ is set; while tasks remain they are still
        // run, which is how stop() drains the queue.
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs without the lock, so a task may push more work and other workers can go on. An
      // exception leaving a task would end the process, so reply functions must not throw.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

Dispatcher::Dispatcher(App& app, CommandTable table, unsigned async_threads)
    : app_(app), table_(std::move(table)) {
  // An unknown core count, reported as 0, gives 2 threads; 16 cores give 8.
  if (async_threads == 0) async_threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  sync_ = std::make_unique<Queue>("commands", 1);
  async_ = std::make_unique<Queue>("tasks", async_threads);
}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::invoke(std::string name, Payload payload, ReplyFn reply) {
  const Command* cmd = table_.find(name);
  if (!cmd) {
    auto text = command_not_found_text(name);
    // The lambda copies `reply` and `text` because both are needed again if the push is refused;
    // the error then goes out on the caller's thread.
    if (!sync_->push([reply, text] { reply(fail(text)); })) reply(fail(std::move(text)));
    return;
  }
  // `cmd` points into table_, which outlives the task because the destructor joins the workers
  // before members are destroyed.
  auto task = [this, cmd, name = std::move(name), payload = std::move(payload), reply]() mutable {
    Call call(name, payload, app_);
    auto result = run_body(*cmd, call);
    reply(std::move(result));
  };
  Queue& q = cmd->mode == Mode::sync ? *sync_ : *async_;
  if (!q.push(std::move(task))) reply(fail("the application is shutting down"));
}

bool Dispatcher::post_sync(std::function<void()> task) { return sync_->push(std::move(task)); }

Result<Json> Dispatcher::call(std::string name, Json args) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<Result<Json>>>();
  auto fut = done->get_future();
  invoke(std::move(name), Payload{std::move(args), false},
         [done](Result<Json> r) { done->set_value(std::move(r)); });
  // Blocks the caller, so running a synchronous command this way from the command thread would
  // wait forever.
  return fut.get();
}

void Dispatcher::shutdown() {
  // The command queue drains first, so its remaining tasks can still queue asynchronous work;
  // after that, synchronous calls are refused.
  if (sync_) sync_->stop();
  if (async_) async_->stop();
}

}  // namespace pm::app
