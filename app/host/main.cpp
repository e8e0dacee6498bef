// pm-host: the headless host. Serves the commands over stdin/stdout (see
// app/transport/stdio.hpp) until end of input, then exits 0.
#include <signal.h>
#include <unistd.h>

#include "app/transport/commands.hpp"
#include "app/transport/stdio.hpp"

int main() {
  // A reader that goes away must not kill the host mid-job: writes then fail
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  pm::app::LineWriter out(STDOUT_FILENO);
  const pm::app::CommandTable commands = pm::app::basic_commands(out);
  return pm::app::serve_stdio(STDIN_FILENO, out, commands);
}
