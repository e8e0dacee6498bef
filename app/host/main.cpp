// pm-host: the headless host. Serves the commands over stdin/stdout (see
// app/transport/stdio.hpp) until end of input, then exits 0.
#include <signal.h>
#include <unistd.h>

#include "app/bridge.hpp"
#include "app/commands/all.hpp"
#include "app/transport/stdio.hpp"

int main() {
  // A reader that goes away must not kill the host mid-job: writes then fail
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  pm::app::LineWriter out(STDOUT_FILENO);
  pm::app::CommandTable commands = pm::app::all_commands();
  // The host's own liveness probe, beside the application's commands.
  commands.add("ping", pm::app::Mode::sync, [](pm::app::Call&) -> pm::Result<pm::Json> { return pm::Json("pong"); });
  pm::app::Bridge bridge(&out, nullptr, std::move(commands));
  return pm::app::serve_stdio(STDIN_FILENO, out, bridge);
}
