// The small commands of the application shell: the first-run flag, lines
// from the interface into the log, opening a secure web address, and the
// credits of the data and the font built into the application.
#pragma once
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

namespace pm::app {

// Keeps a looping page from flooding the log through `log_ui`: a line whose
// level and text were logged less than 10 s ago is dropped, and at most 30
// lines are logged in any minute. Thread-safe.
class UiLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatWindow = std::chrono::seconds(10);
  static constexpr auto kRateWindow = std::chrono::minutes(1);
  static constexpr std::size_t kLinesPerWindow = 30;

  // True when the line may be written now (and counts it as written).
  bool admit(std::string_view level, std::string_view message, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_logged_;  // only lines of the last 10 s
  std::deque<Clock::time_point> logged_;                               // only lines of the last minute
};

// Registers `app_prefs`, `set_onboarded`, `log_ui`, `open_url` and
// `attributions`.
void register_app_commands(CommandTable& table);

// The level `log_ui` writes: "ERROR" for the word error in any ASCII case,
// "INFO" for anything else.
std::string_view ui_log_level(std::string_view level);
// The first 2000 characters (code points) of `message`.
std::string ui_log_message(std::string_view message);
// The trimmed address when it is a plain https address, else none.
std::optional<std::string> checked_https_url(std::string_view url);
// The four credit lines, in their fixed order.
const std::vector<std::string>& attribution_lines();

}  // namespace pm::app
