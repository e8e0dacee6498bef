/*
 * Builds a one-entry table; the command ignores its arguments and the sink stays unused.
 */
#include "app/transport/commands.hpp"

namespace pm::app {

CommandTable basic_commands(EventSink& /*events*/) {
  CommandTable table;
  table["ping"] = {CommandMode::kSync, [](const Json&) -> Result<Json> { return Json("pong"); }};
  return table;
}

}  // namespace pm::app
