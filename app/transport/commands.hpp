// The command table a transport serves: command name -> body. A small,
// replaceable piece: the full dispatcher takes its place later, behind the
// same shape.
// Thread safety: a table is built once and read-only afterwards; bodies of
// synchronous commands run one at a time, asynchronous ones concurrently.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace pm::app {

// Where events go ({"event":NAME,"payload":…} on stdio). Any thread may emit.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

enum class CommandMode {
  kSync,   // runs on the command thread, in arrival order; returns promptly
  kAsync,  // runs on the task pool, concurrently with others
};

struct Command {
  CommandMode mode = CommandMode::kSync;
  // Takes the call's "args" object; the reply value or the error text.
  std::function<Result<Json>(const Json& args)> run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// The commands the headless host knows before the full dispatcher exists:
// "ping" replies "pong".
CommandTable basic_commands(EventSink& events);

}  // namespace pm::app
