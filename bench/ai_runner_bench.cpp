// How quickly the AI client runner ends a child on cancel and on time-out,
// against the 100 ms the naming job allows, and against the floor of
// starting, killing and reaping the same child by hand.
//   ai_runner_bench CHILD [RUNS]
// CHILD is any program that sleeps when given "60" (sleep(1) does). Each run
// starts CHILD 60 with a 1 MiB input it never reads, then cancels it after
// 150 ms, or lets a 150 ms time-out pass. Prints medians and ratios.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/ai_names/runner.hpp"
#include "platform/linux/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::milliseconds(150);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Start, SIGKILL, reap: what ending a child costs at least.
double floor_ms(const char* child) {
  char arg[] = "60";
  char* argv[] = {const_cast<char*>(child), arg, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, child, nullptr, nullptr, argv, environ) != 0) std::exit(1);
  std::this_thread::sleep_for(kWait);
  const auto t0 = Clock::now();
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ai_runner_bench CHILD [RUNS]\n");
    return 2;
  }
  const std::filesystem::path child = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  auto& launcher = pm::platform::posix_process_launcher();
  const std::string input(1 << 20, 'i');
  const std::vector<std::string> args = {"60"};
  const auto cwd = std::filesystem::temp_directory_path();

  std::vector<double> cancel, timeout, floor;
  for (int i = 0; i < runs; ++i) {
    pm::CancelFlag flag;
    Clock::time_point set_at;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(kWait);
      set_at = Clock::now();
      flag.cancel();
    });
    auto out = pm::ai_names::spawn_ai_client(launcher, child, args, cwd, input,
                                             std::chrono::seconds(60), &flag);
    const auto done = Clock::now();
    canceller.join();
    if (out) return 1;
    cancel.push_back(ms(done - set_at));

    const auto t0 = Clock::now();
    auto late = pm::ai_names::spawn_ai_client(launcher, child, args, cwd, input, kWait, nullptr);
    if (late) return 1;
    timeout.push_back(ms(Clock::now() - t0 - kWait));

    floor.push_back(floor_ms(child.c_str()));
  }
  const double c = median(cancel), t = median(timeout), f = median(floor);
  fmt::print("runs {}\n", runs);
  fmt::print("cancel to return   median {:.1f} ms  max {:.1f} ms  ratio to 100 ms {:.2f}\n", c,
             *std::max_element(cancel.begin(), cancel.end()), c / 100.0);
  fmt::print("time-out to return median {:.1f} ms  max {:.1f} ms  ratio to 100 ms {:.2f}\n", t,
             *std::max_element(timeout.begin(), timeout.end()), t / 100.0);
  fmt::print("kill and reap floor median {:.2f} ms; cancel / floor {:.1f}\n", f, c / f);
  return 0;
}
