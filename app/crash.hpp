// Crash logging: a failure that ends the process leaves one "PANIC" line in
// the application log before the process dies the way it would have anyway.
//
// std::terminate (an uncaught exception, a noexcept violation) and the fatal
// signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) are caught. The
// signal handler runs on an alternate stack (so a stack overflow is logged
// too) and is async-signal-safe: no lock, no allocation, only open, write,
// fsync and close on a path prepared in advance. It writes one line in the
// log's format to the log file and to standard error, then restores the
// previous handler and re-raises. When two threads crash at once the first
// writes and the others wait for the process to end.
// Thread safety: install() and set_log_folder() are called at start-up;
// prepare_thread() by every long-lived thread.
#pragma once
#include <cstddef>
#include <ctime>
#include <filesystem>

namespace pm::app::crash {

// Installs the terminate handler and the signal handlers, and an alternate
// stack for the calling thread. Idempotent.
void install();

// From now on PANIC lines also go to "photo-marmix.log" in `folder`. Before
// the log is configured they reach standard error only.
void set_log_folder(const std::filesystem::path& folder);

// Gives the calling thread an alternate signal stack for as long as the
// returned object lives (threads without one cannot log a stack overflow).
class ThreadStack {
 public:
  ThreadStack();
  ~ThreadStack();
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;

 private:
  void* mem_ = nullptr;
};

// Writes "{time} PANIC thread '{thread}' panicked at {what}" (no line break)
// into `buf`; answers its length. Async-signal-safe. Exposed for tests.
std::size_t format_panic_line(char* buf, std::size_t cap, std::time_t now, const char* thread, const char* what);

}  // namespace pm::app::crash
