/*
 * Tests crash reporting by letting real processes die. The parent tests start this same binary
 * again with a filter that names one CrashChild test; that child installs the reporter, fails in
 * its chosen way, and the parent then looks at the wait status, the log file and the captured
 * standard error. Two environment variables carry the setup across: PM_CRASH_CHILD lets the child
 * tests run at all, and PM_CRASH_CHILD_LOG holds the log folder, or nothing. The last test calls
 * the line formatter directly, without a child.
 */
#include "app/crash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp.hpp"

extern char** environ;

namespace pm::app {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---- What the child process does (runs only when re-executed below). ----

const char* child_log_folder() { return std::getenv("PM_CRASH_CHILD_LOG"); }

void start_child() {
  crash::install();
  if (const char* folder = child_log_folder(); folder && *folder) crash::set_log_folder(folder);
}

// Runs `fn` on a thread called `name` (empty: left unnamed) and waits.
template <typename Fn>
void on_thread(const char* name, Fn fn) {
  std::thread t([&] {
    if (*name) pthread_setname_np(pthread_self(), name);
    // Built on the thread itself and kept in scope around fn, so it is still alive when fn
    // crashes.
    crash::ThreadStack stack;
    fn();
  });
  t.join();
}

// Volatile, so the compiler has to load it on each call and cannot treat the recursion as endless
// and remove it.
volatile int g_stop_recursion = 0;

// Uses up the stack by at least 512 bytes a call, so an 8 MiB stack would hold fewer than 16,384
// of them. The addition after the inner call keeps it from being a tail call, which could become a
// loop that needs no more stack.
int recurse(volatile char* prev) {
  if (g_stop_recursion) return 0;
  volatile char frame[512];
  frame[0] = prev ? prev[0] : 1;
  return recurse(frame) + frame[1];
}

class CrashChild : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and keeps the body from running; without it, an ordinary run of
    // all tests would die in the first child test.
    if (!std::getenv("PM_CRASH_CHILD")) GTEST_SKIP() << "runs only inside the crash tests' child";
    start_child();
  }
};

TEST_F(CrashChild, Segfault) {
  on_thread("scan", [] {
    // A real fault on an unreadable page (not a null pointer, which the
    // undefined-behaviour checks would report first).
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  });
}

TEST_F(CrashChild, UncaughtException) {
  // An exception that leaves a thread's function ends in std::terminate, so the process dies of
  // SIGABRT although nothing here raises a signal.
  on_thread("thumb-1", [] { throw std::runtime_error("lost"); });
}

TEST_F(CrashChild, StackOverflow) {
  on_thread("", [] { recurse(nullptr); });
}

TEST_F(CrashChild, MainThreadAbort) { std::abort(); }

// ---- The tests proper. ----

struct ChildResult {
  int signal = 0;
  std::string log;
  std::string err;
};

ChildResult run_child(const std::string& test, bool with_log, const test::TempDir& dir) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string filter = "--gtest_filter=CrashChild." + test;
  const std::string err_path = (dir / "stderr").string();
  std::vector<std::string> env = {"PM_CRASH_CHILD=1",
                                  "ASAN_OPTIONS=handle_segv=0:handle_abort=0:handle_sigill=0:"
                                  "handle_sigfpe=0:handle_sigbus=0:detect_leaks=0",
                                  std::string("PM_CRASH_CHILD_LOG=") + (with_log ? dir.path().c_str() : "")};
  // Drops inherited copies of the variables set above, since a duplicate name could hide the new
  // value from the child.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "PM_CRASH", 8) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult r;
  // Stays 0 when the child exits normally, which matches none of the expected signals.
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.log = dir.read("photo-marmix.log");
  r.err = dir.read("stderr");
  return r;
}

std::vector<std::string> panic_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(" PANIC ") != std::string::npos) out.push_back(line);
  return out;
}

TEST(Crash, AFatalFailureLeavesOnePanicLineAndStillKillsTheProcess) {
  const struct {
    const char* test;
    int signal;
    const char* thread;
    const char* what;
  } cases[] = {
      {"Segfault", SIGSEGV, "scan", "panicked at signal 11 (SIGSEGV)"},
      {"UncaughtException", SIGABRT, "thumb-1", "panicked at std::terminate: uncaught exception of type"},
      {"StackOverflow", SIGSEGV, "unnamed", "panicked at signal 11 (SIGSEGV)"},
      {"MainThreadAbort", SIGABRT, "main", "panicked at signal 6 (SIGABRT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.test);
    test::TempDir dir;
    auto r = run_child(c.test, true, dir);
    EXPECT_EQ(r.signal, c.signal) << r.err;
    auto lines = panic_lines(r.log);
    // Exactly one line: the abort that follows std::terminate must not add a second report.
    ASSERT_EQ(lines.size(), 1u) << r.log;
    EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z PANIC .*"));
    EXPECT_THAT(lines[0], HasSubstr(std::string("thread '") + c.thread + "' " + c.what));
    EXPECT_EQ(panic_lines(r.err).size(), 1u) << "standard error gets the line as well";
  }
}

TEST(Crash, BeforeTheLogIsConfiguredOnlyStandardErrorGetsTheLine) {
  test::TempDir dir;
  auto r = run_child("Segfault", false, dir);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_FALSE(dir.exists("photo-marmix.log"));
  EXPECT_EQ(panic_lines(r.err).size(), 1u) << r.err;
}

TEST(Crash, LineLayout) {
  char buf[256];
  const struct {
    std::time_t t;
    const char* line;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z PANIC thread 'scan' panicked at x"},
      {951782400, "2000-02-29T00:00:00Z PANIC thread 'scan' panicked at x"},
      {4102444799, "2099-12-31T23:59:59Z PANIC thread 'scan' panicked at x"},
  };
  for (const auto& c : cases) {
    const auto n = crash::format_panic_line(buf, sizeof buf, c.t, "scan", "x");
    EXPECT_EQ(std::string(buf, n), c.line);
  }
  // A buffer too small is cut, never overrun.
  const auto n = crash::format_panic_line(buf, 10, 0, "scan", "x");
  // Ten bytes hold nine characters and the terminating null; the returned length leaves the null
  // out.
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::string(buf), "1970-01-0");
}

}  // namespace
}  // namespace pm::app
