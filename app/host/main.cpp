// pm-host: the headless host. Runs the application's real start-up, then
// serves the commands over stdin/stdout (see app/transport/stdio.hpp) until
// end of input, and exits 0. With --http it serves the loopback HTTP
// transport instead (app/http_host.hpp), with the interface from the
// embedded asset table. Besides the application's commands it answers the
// page's version call, `ping`, `hold_scans`, which lets a test hold scans
// before they read, and `hold_analysis`, which holds the comparison at a
// phase. The environment variable PM_HOST_HOLD_ANALYSIS ("PHASE" or
// "PHASE:MIN_DONE") sets that hold from the start, for a comparison that
// start-up resumes.
// PM_HOST_AI_ROOT moves the fixed install folders that the AI client search
// looks in under that folder, so a test never finds the machine's own client.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/app_config.hpp"
#include "app/bridge.hpp"
#include "app/commands/all.hpp"
#include "app/crash.hpp"
#include "app/desktop.hpp"
#include "app/http_host.hpp"
#include "app/jobs/ai_names_job.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "app/transport/stdio.hpp"
#include "app/update_calls.hpp"
#include "core/base/log.hpp"

namespace {

// The hold every scan of this host passes (see pm::app::ScanGate).
std::shared_ptr<pm::app::ScanGate> scan_gate() {
  static const auto gate = std::make_shared<pm::app::ScanGate>();
  return gate;
}

// The hold every comparison of this host passes (see pm::app::AnalysisGate).
std::shared_ptr<pm::app::AnalysisGate> analysis_gate() {
  static const auto gate = [] {
    auto g = std::make_shared<pm::app::AnalysisGate>();
    if (const char* v = std::getenv("PM_HOST_HOLD_ANALYSIS"); v && *v) {
      const std::string text(v);
      const auto colon = text.find(':');
      const std::uint64_t min_done = colon == std::string::npos ? 0 : std::strtoull(text.c_str() + colon + 1, nullptr, 10);
      g->hold(text.substr(0, colon), min_done);
    }
    return g;
  }();
  return gate;
}

// The hold every build of this host passes (see pm::app::BuildGate).
std::shared_ptr<pm::app::BuildGate> build_gate() {
  static const auto gate = std::make_shared<pm::app::BuildGate>();
  return gate;
}

// A test command that closes `gate` on {"hold": true} and opens it on
// {"hold": false}.
auto hold_command(std::shared_ptr<pm::app::HoldGate> gate) {
  return [gate = std::move(gate)](pm::app::Call& c) -> pm::Result<pm::Json> {
    auto hold = c.args().boolean("hold");
    if (!hold) return pm::fail(std::move(hold.error()));
    if (*hold) {
      gate->close();
    } else {
      gate->open();
    }
    return pm::Json();
  };
}

pm::app::CommandTable host_commands(const std::shared_ptr<pm::app::Updater>& updater) {
  pm::app::CommandTable commands = pm::app::all_commands();
  if (updater) pm::app::add_update_calls(commands, updater);
  // The version the window's own platform call answers, so the page shows
  // it over this host too.
  commands.add("plugin:app|version", pm::app::Mode::sync, [](pm::app::Call&) -> pm::Result<pm::Json> {
    return pm::Json(std::string(pm::app::app_config().version));
  });
  // The host's own liveness probe, beside the application's commands.
  commands.add("ping", pm::app::Mode::sync, [](pm::app::Call&) -> pm::Result<pm::Json> { return pm::Json("pong"); });
  // For tests: {"hold": true} keeps scans started from now on from reading
  // until {"hold": false} (or their cancel) lets them go.
  commands.add("hold_scans", pm::app::Mode::sync, hold_command(scan_gate()));
  // For tests: {"phase": "verdicts", "min_done": 0} holds comparisons at
  // their report of that phase; {"phase": null} lets them go.
  commands.add("hold_analysis", pm::app::Mode::sync, [](pm::app::Call& c) -> pm::Result<pm::Json> {
    auto phase = c.args().opt_text("phase");
    if (!phase) return pm::fail(std::move(phase.error()));
    auto min_done = c.args().opt_int64("min_done");
    if (!min_done) return pm::fail(std::move(min_done.error()));
    if (*phase) {
      analysis_gate()->hold(**phase, static_cast<std::uint64_t>(std::max<std::int64_t>(0, min_done->value_or(0))));
    } else {
      analysis_gate()->open();
    }
    return pm::Json();
  });
  // For tests: {"hold": true} keeps the copies of builds from starting
  // until {"hold": false} or the build's pause lets them go.
  commands.add("hold_builds", pm::app::Mode::sync, hold_command(build_gate()));
  return commands;
}

bool setup(pm::app::Bridge& bridge) {
  if (auto setup = pm::app::setup_app_state(bridge.app()); !setup) {
    const std::string text = "Failed to setup app: error encountered during setup hook: " + setup.error();
    pm::log_line("PANIC", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
  }
  if (const char* root = std::getenv("PM_HOST_AI_ROOT"); root && *root) pm::app::set_ai_client_root(root);
  if (auto* state = bridge.app().state()) {
    state->set_scan_gate(scan_gate());
    state->set_analysis_gate(analysis_gate());
    state->set_build_gate(build_gate());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  pm::app::crash::install();
  // A reader that goes away must not kill the host mid-job: writes then fail
  // with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  bool http = false;
  std::optional<std::string> endpoint, key, ca, target;
  const struct {
    const char* flag;
    std::optional<std::string>* value;
  } flags[] = {{"--update-endpoint", &endpoint}, {"--update-key", &key}, {"--update-ca", &ca}, {"--update-target", &target}};
  for (int i = 1; i < argc; ++i) {
    bool known = std::strcmp(argv[i], "--http") == 0;
    if (known) http = true;
    for (const auto& f : flags) {
      if (std::strcmp(argv[i], f.flag) != 0 || i + 1 >= argc) continue;
      *f.value = argv[++i];
      known = true;
    }
    if (!known) {
      std::fprintf(stderr,
                   "usage: pm-host [--http] [--update-endpoint URL] [--update-key BASE64] [--update-ca FILE] "
                   "[--update-target KEY]\n");
      return 2;
    }
  }
  std::shared_ptr<pm::app::Updater> updater;
  if (auto settings = pm::app::build_update_settings(); settings) {
    if (endpoint) settings->endpoint = *endpoint;
    if (key) settings->public_key = *key;
    if (ca) settings->ca_file = *ca;
    if (target) settings->target = *target;
    updater = std::make_shared<pm::app::Updater>(std::move(*settings), [http]() -> pm::Result<void> {
      if (!http) return pm::fail("this host restarts only with --http");
      // The host's own signal watcher ends serving in order.
      if (::kill(::getpid(), SIGTERM) != 0) return pm::fail("cannot end the host");
      return {};
    });
  } else {
    pm::log_line("WARN", "updates are off: " + settings.error());
  }
  if (http) {
    // Blocked before any thread starts, so only the host's own watcher
    // takes them and the host ends in order.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pm::app::SseHub hub;
    pm::app::SystemDesktop desktop(/*open_urls=*/false);
    pm::app::Bridge bridge(&hub, &desktop, host_commands(updater));
    if (!setup(bridge)) return 1;
    const pm::app::HttpHostOptions options{&pm::app::assets::embedded(), STDOUT_FILENO, STDIN_FILENO, [&] {
                                             if (updater) updater->cancel();
                                           }};
    const int status = pm::app::serve_http(bridge, hub, options);
    bridge.shutdown();
    if (updater && status == 0) pm::app::restart_if_asked(*updater, argc, argv);
    return status;
  }
  pm::app::LineWriter out(STDOUT_FILENO);
  pm::app::SystemDesktop desktop(/*open_urls=*/false);
  pm::app::Bridge bridge(&out, &desktop, host_commands(updater));
  if (!setup(bridge)) return 1;
  return pm::app::serve_stdio(STDIN_FILENO, out, bridge);
}
