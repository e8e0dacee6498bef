#include "app/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace pm::app::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t kAltStackSize = 64 * 1024;
constexpr int kMaxFrames = 24;

char g_log_path[4096];
std::atomic<bool> g_log_set{false};
char g_main_comm[17];
struct sigaction g_previous[65];
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<bool> g_installed{false};
std::atomic<long> g_writer{0};  // thread id of the thread that writes the line

// A tiny append-only text builder over a fixed buffer.
struct Out {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;
  void put(char c) {
    if (len + 1 < cap) buf[len++] = c;
  }
  void put(const char* s) {
    while (s && *s) put(*s++);
  }
  void num(unsigned long long v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    for (int i = n; i < width; ++i) put('0');
    while (n) put(tmp[--n]);
  }
  void hex(std::uintptr_t v) {
    put("0x");
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (n) put(tmp[--n]);
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

long current_tid() { return static_cast<long>(syscall(SYS_gettid)); }

// The crashing thread's name: "main" for the process's main thread, the
// name it was given otherwise, "unnamed" when it still carries the name it
// inherited from the process.
void thread_name(char out[17]) {
  std::memset(out, 0, 17);
  if (current_tid() == getpid()) {
    std::strcpy(out, "main");
    return;
  }
  if (prctl(PR_GET_NAME, out, 0, 0, 0) != 0 || out[0] == 0 || std::strcmp(out, g_main_comm) == 0)
    std::strcpy(out, "unnamed");
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Claims the right to write the one line. Answers false when another thread
// already writes one; that thread ends the process, so the caller waits.
bool claim_writer() {
  long expected = 0;
  const long me = current_tid();
  if (g_writer.compare_exchange_strong(expected, me)) return true;
  if (expected == me) return false;  // our own abort after the terminate line
  for (;;) pause();
}

void emit_line(const char* what) {
  static char line[2048];
  char name[17];
  thread_name(name);
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::size_t n = format_panic_line(line, sizeof line - 1, ts.tv_sec, name, what);
  // The return addresses of the crashing thread, on the same line.
  void* frames[kMaxFrames];
  const int depth = backtrace(frames, kMaxFrames);
  Out out{line, sizeof line - 1, n};
  if (depth > 0) out.put(" backtrace:");
  for (int i = 0; i < depth; ++i) {
    out.put(' ');
    out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  out.put('\n');
  n = out.len;
  write_all(STDERR_FILENO, line, n);
  if (g_log_set.load(std::memory_order_acquire)) {
    const int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      write_all(fd, line, n);
      fsync(fd);
      close(fd);
    }
  }
}

void on_signal(int sig, siginfo_t*, void*) {
  const int saved_errno = errno;
  if (claim_writer()) {
    char what[48];
    Out o{what, sizeof what};
    o.put("signal ");
    o.num(static_cast<unsigned>(sig));
    o.put(" (");
    o.put(signal_name(sig));
    o.put(")");
    what[o.len] = 0;
    emit_line(what);
  }
  // Hand the signal to whoever had it before: it is delivered again as soon
  // as this handler returns (a fault re-executes, a raised signal is pending).
  struct sigaction prev = g_previous[sig];
  if (prev.sa_handler == SIG_IGN) prev.sa_handler = SIG_DFL;
  sigaction(sig, &prev, nullptr);
  raise(sig);
  errno = saved_errno;
}

void on_terminate() {
  if (claim_writer()) {
    char what[256];
    Out o{what, sizeof what};
    o.put("std::terminate");
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      o.put(": uncaught exception of type ");
      o.put(t->name());
    }
    what[o.len] = 0;
    emit_line(what);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

std::size_t format_panic_line(char* buf, std::size_t cap, std::time_t now, const char* thread, const char* what) {
  Out o{buf, cap};
  long long days = now / 86400;
  long long secs = now % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  long long y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  o.num(static_cast<unsigned long long>(y < 0 ? 0 : y), 4);
  o.put('-');
  o.num(m, 2);
  o.put('-');
  o.num(d, 2);
  o.put('T');
  o.num(static_cast<unsigned long long>(secs / 3600), 2);
  o.put(':');
  o.num(static_cast<unsigned long long>(secs / 60 % 60), 2);
  o.put(':');
  o.num(static_cast<unsigned long long>(secs % 60), 2);
  o.put("Z PANIC thread '");
  o.put(thread);
  o.put("' panicked at ");
  o.put(what);
  if (cap > 0) buf[o.len] = 0;
  return o.len;
}

ThreadStack::ThreadStack() {
  mem_ = std::malloc(kAltStackSize);
  if (!mem_) return;
  stack_t st{};
  st.ss_sp = mem_;
  st.ss_size = kAltStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    std::free(mem_);
    mem_ = nullptr;
  }
}

ThreadStack::~ThreadStack() {
  if (!mem_) return;
  stack_t st{};
  st.ss_flags = SS_DISABLE;
  sigaltstack(&st, nullptr);
  std::free(mem_);
}

void install() {
  if (g_installed.exchange(true)) return;
  prctl(PR_GET_NAME, g_main_comm, 0, 0, 0);
  // The first backtrace() loads the unwinder; do it now, not in a handler.
  void* warm[2];
  backtrace(warm, 2);
  static ThreadStack main_stack;
  g_previous_terminate = std::set_terminate(on_terminate);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

void set_log_folder(const std::filesystem::path& folder) {
  const std::string p = (folder / "photo-marmix.log").string();
  if (p.size() + 1 > sizeof g_log_path) return;
  g_log_set.store(false, std::memory_order_release);
  std::memcpy(g_log_path, p.c_str(), p.size() + 1);
  g_log_set.store(true, std::memory_order_release);
}

}  // namespace pm::app::crash
