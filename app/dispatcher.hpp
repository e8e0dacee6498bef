// The command dispatcher: turns a command name and its JSON arguments into
// exactly one reply, a JSON value or an error text.
//
// Synchronous commands run one after another, in arrival order, on the one
// command thread; asynchronous ones run as tasks on a small pool, concurrently
// with each other and with the synchronous ones. A body reads its arguments
// first (the first failing one is the reply, and nothing else runs), then
// takes AppState through Call::state(). A failure escaping a body is caught
// here, logged at ERROR and answered; a body that fails while it holds the
// command connection leaves that connection unavailable (Guarded).
// No GUI dependency: transports (the window, the headless host) deliver calls
// and forward replies.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/args.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace pm::app {

// Everything one running command may use.
class Call {
 public:
  Call(std::string_view name, const Payload& payload, App& app) : args_(name, payload), app_(app) {}

  const Args& args() const { return args_; }
  std::string_view name() const { return args_.command(); }
  App& app() const { return app_; }
  // The registered AppState; fails, naming `state` and the command, when the
  // setup hook has not registered it yet.
  [[nodiscard]] Result<AppState*> state() const;

 private:
  Args args_;
  App& app_;
};

enum class Mode { sync, async };

using Body = std::function<Result<Json>(Call&)>;

struct Command {
  Mode mode = Mode::sync;
  Body body;
};

// Every command the dispatcher knows, by exact name.
class CommandTable {
 public:
  void add(std::string name, Mode mode, Body body);
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The text for a name outside the table.
std::string command_not_found_text(std::string_view name);

using ReplyFn = std::function<void(Result<Json>)>;

class Dispatcher {
 public:
  // `app` must outlive the dispatcher. `async_threads` 0 sizes the pool
  // from the machine.
  Dispatcher(App& app, CommandTable table, unsigned async_threads = 0);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues one call; `reply` runs exactly once, on a dispatcher thread. An
  // unknown name is answered from the command thread too, so a transport
  // that writes replies as they come keeps them in arrival order.
  void invoke(std::string name, Payload payload, ReplyFn reply);
  // Runs `task` on the command thread after the calls queued before it (a
  // transport answering a malformed request in order). False once shut down.
  bool post_sync(std::function<void()> task);
  // Runs one call and waits for its reply (tests, scripts).
  Result<Json> call(std::string name, Json args);

  // Runs every call queued so far to its end, then stops the threads.
  // Calls after this are answered with an error.
  void shutdown();

 private:
  class Queue;
  App& app_;
  CommandTable table_;
  std::unique_ptr<Queue> sync_;
  std::unique_ptr<Queue> async_;
};

// Runs one body behind the failure boundary (exposed for tests).
Result<Json> run_body(const Command& cmd, Call& call);

}  // namespace pm::app
