// pm-host: the headless host. Runs the application's real start-up, then
// serves the commands over stdin/stdout (see app/transport/stdio.hpp) until
// end of input, and exits 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/bridge.hpp"
#include "app/commands/all.hpp"
#include "app/crash.hpp"
#include "app/startup.hpp"
#include "app/transport/stdio.hpp"
#include "core/log.hpp"

int main() {
  pm::app::crash::install();
  // A reader that goes away must not kill the host mid-job: writes then fail
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  pm::app::LineWriter out(STDOUT_FILENO);
  pm::app::CommandTable commands = pm::app::all_commands();
  // The host's own liveness probe, beside the application's commands.
  commands.add("ping", pm::app::Mode::sync, [](pm::app::Call&) -> pm::Result<pm::Json> { return pm::Json("pong"); });
  pm::app::Bridge bridge(&out, nullptr, std::move(commands));
  if (auto setup = pm::app::setup_app_state(bridge.app()); !setup) {
    const std::string text = "Failed to setup app: error encountered during setup hook: " + setup.error();
    pm::log_line("PANIC", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return pm::app::serve_stdio(STDIN_FILENO, out, bridge);
}
