#include "tests/support/process_log.hpp"

#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace pm::test {
namespace {

// Never freed, not even at exit: a thread the test left behind may still log
// to one, and a logger closing its file at exit would call the system-call
// seam after that static is gone.
Logger* keep(LogConfig config) {
  static std::mutex mutex;
  static auto* kept = new std::deque<std::unique_ptr<Logger>>;
  std::lock_guard lock(mutex);
  return kept->emplace_back(std::make_unique<Logger>(std::move(config))).get();
}

}  // namespace

ProcessLog::ProcessLog() : previous_(exchange_process_log(keep(LogConfig{dir_.path(), std::nullopt}))) {}

ProcessLog::~ProcessLog() { exchange_process_log(previous_); }

std::string ProcessLog::text() const {
  std::ifstream in(dir_.path() / std::string(kLogFileName), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pm::test
