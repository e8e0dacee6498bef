// The small commands of the application shell: the first-run flag, lines
// from the interface into the log, opening a secure web address, and the
// credits of the data and the font built into the application.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"

namespace pm::app {

// Keeps a looping page from flooding the log through `log_ui`: a line whose
// level and text were logged less than 10 s ago is dropped, and at most 30
// lines are logged in any minute. Dropped lines are counted, and the count
// with the span of their times goes to the log just before the next line
// that is logged, so the log shows that lines are missing. Thread-safe.
class UiLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRepeatWindow = std::chrono::seconds(10);
  static constexpr auto kRateWindow = std::chrono::minutes(1);
  static constexpr std::size_t kLinesPerWindow = 30;

  // The lines dropped since the last one logged.
  struct Dropped {
    std::uint64_t lines = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    bool any_error = false;  // one of them was at "ERROR"
    bool operator==(const Dropped&) const = default;
  };
  struct Admission {
    bool logged = false;             // the line may be written now (and counts as written)
    std::optional<Dropped> dropped;  // to report before it; only with `logged`
  };

  Admission admit(std::string_view level, std::string_view message, Clock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point, std::less<>> last_logged_;  // only lines of the last 10 s
  std::deque<Clock::time_point> logged_;                               // only lines of the last minute
  Dropped dropped_;
};

// The line reporting `dropped`, its times in UTC: each steady time is placed
// on the wall clock by its distance from `now`, which is `wall_now`.
std::string ui_dropped_message(const UiLogLimiter::Dropped& dropped, UiLogLimiter::Clock::time_point now,
                               std::chrono::system_clock::time_point wall_now);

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
