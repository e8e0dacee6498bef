// pm-host: the headless host. Runs the application's real start-up, then
// serves the commands over stdin/stdout (see app/transport/stdio.hpp) until
// end of input, and exits 0. With --http it serves the loopback HTTP
// transport instead (app/http_host.hpp), with the interface from the
// embedded asset table.
//
// The HTTP server library initialises OpenSSL when it is loaded, which costs
// every start some 20 ms, so the same program is built twice: pm-host
// without it, which hands --http to pm-host-http beside it with execv, and
// pm-host-http (PM_HOST_HTTP) with it.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/bridge.hpp"
#include "app/commands/all.hpp"
#include "app/crash.hpp"
#ifdef PM_HOST_HTTP
#include "app/http_host.hpp"
#endif
#include "app/startup.hpp"
#include "app/transport/stdio.hpp"
#include "core/log.hpp"

namespace {

pm::app::CommandTable host_commands() {
  pm::app::CommandTable commands = pm::app::all_commands();
  // The host's own liveness probe, beside the application's commands.
  commands.add("ping", pm::app::Mode::sync, [](pm::app::Call&) -> pm::Result<pm::Json> { return pm::Json("pong"); });
  return commands;
}

bool setup(pm::app::Bridge& bridge) {
  if (auto setup = pm::app::setup_app_state(bridge.app()); !setup) {
    const std::string text = "Failed to setup app: error encountered during setup hook: " + setup.error();
    pm::log_line("PANIC", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
  }
  return true;
}

#ifndef PM_HOST_HTTP
// Replaces this process with pm-host-http from this program's own folder,
// with the same arguments. Returns only on failure.
int run_http_host(char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "pm-host: cannot find its own folder: %s\n", std::strerror(errno));
    return 1;
  }
  std::string path(self, static_cast<std::size_t>(n));
  path.resize(path.rfind('/') + 1);
  path += "pm-host-http";
  execv(path.c_str(), argv);
  std::fprintf(stderr, "pm-host: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
  return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  pm::app::crash::install();
  // A reader that goes away must not kill the host mid-job: writes then fail
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  bool http = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http") == 0) {
      http = true;
    } else {
      std::fprintf(stderr, "usage: pm-host [--http]\n");
      return 2;
    }
  }
  if (http) {
#ifndef PM_HOST_HTTP
    return run_http_host(argv);
#else
    // Blocked before any thread starts, so only the host's own watcher
    // takes them and the host ends in order.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pm::app::SseHub hub;
    pm::app::Bridge bridge(&hub, nullptr, host_commands());
    if (!setup(bridge)) return 1;
    const pm::app::HttpHostOptions options{&pm::app::assets::embedded(), STDOUT_FILENO, STDIN_FILENO};
    return pm::app::serve_http(bridge, hub, options);
#endif
  }
  pm::app::LineWriter out(STDOUT_FILENO);
  pm::app::Bridge bridge(&out, nullptr, host_commands());
  if (!setup(bridge)) return 1;
  return pm::app::serve_stdio(STDIN_FILENO, out, bridge);
}
