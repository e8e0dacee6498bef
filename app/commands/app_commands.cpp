/*
 * Serves the page's small shell requests: a handler reads its arguments before it asks for state,
 * and the first failure becomes the command's error. Lines for the log are first reduced to a
 * known level and a bounded length, then pass one limiter shared by the whole process, whose
 * answer decides both whether the line is written and whether a summary of dropped lines goes
 * ahead of it. The limiter and the summary take their times as arguments, so their results depend
 * only on the calls made. An address is handed on for opening only in the form the checker
 * returned.
 */
#include "app/commands/app_commands.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"

namespace pm::app {
namespace {

constexpr std::size_t kUiMessageChars = 2000;

Result<Json> app_prefs(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  bool onboarded = false;
  {
    // The block ends the database lock before the reply is built.
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    auto v = db::get_setting(**db, db::kAppWideJob, db::kSettingOnboarded);
    if (!v) return fail(std::move(v.error()));
    // A setting that was never stored reads as false, and so does any value other than "1".
    onboarded = *v && **v == "1";
  }
  return Json{{"onboarded", onboarded}};
}

Result<Json> set_onboarded(Call& c) {
  auto done = c.args().boolean("done");
  if (!done) return fail(std::move(done.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  // Stores exactly the two texts `app_prefs` tells apart; another spelling of true would read back
  // as false.
  auto put = db::put_setting(**db, db::kAppWideJob, db::kSettingOnboarded, *done ? "1" : "0");
  if (!put) return fail(std::move(put.error()));
  return Json();
}

Result<Json> log_ui(Call& c) {
  auto level = c.args().text("level");
  if (!level) return fail(std::move(level.error()));
  auto message = c.args().text("message");
  if (!message) return fail(std::move(message.error()));
  // Static, so that all calls share one history; a limiter made per call would never see a repeat.
  static UiLogLimiter limiter;
  const std::string_view lvl = ui_log_level(*level);
  // Shortened before the limiter sees it, so the key is the text that would be written: two
  // messages that differ only after character 2000 count as a repeat.
  const std::string text = ui_log_message(*message);
  // A dropped line is still a success for the page: it has nothing to retry.
  const auto now = UiLogLimiter::Clock::now();
  const auto admission = limiter.admit(lvl, text, now);
  if (!admission.logged) return Json();
  if (admission.dropped) {
    log_line(admission.dropped->any_error ? "ERROR" : "INFO",
             ui_dropped_message(*admission.dropped, now, std::chrono::system_clock::now()));
  }
  log_line(lvl, "ui: " + text);
  return Json();
}

Result<Json> open_url(Call& c) {
  auto url = c.args().text("url");
  if (!url) return fail(std::move(url.error()));
  auto checked = checked_https_url(*url);
  if (!checked) return fail("not_https");
  auto opened = c.app().open_url(*checked);
  if (!opened) {
    log_line("ERROR", opened.error());
    return fail(std::move(opened.error()));
  }
  return Json();
}

}  // namespace

UiLogLimiter::Admission UiLogLimiter::admit(std::string_view level, std::string_view message, Clock::time_point now) {
  // The key is level, NUL, message, so the same text at "INFO" and at "ERROR" is tracked as two
  // different lines.
  std::string key;
  key.reserve(level.size() + 1 + message.size());
  key.append(level).push_back('\0');
  key.append(message);
  std::lock_guard lock(mutex_);
  while (!logged_.empty() && now - logged_.front() >= kRateWindow) logged_.pop_front();
  // Expired entries go before the test below, which can then use plain presence and size. With >=,
  // a line is admitted again exactly 10 s after it was logged.
  std::erase_if(last_logged_, [&](const auto& e) { return now - e.second >= kRepeatWindow; });
  // A drop does not renew the entry's time. The same line sent once a second is logged at 0 s,
  // dropped from 1 to 9 s, and logged again at 10 s with a count of 9.
  if (last_logged_.contains(key) || logged_.size() >= kLinesPerWindow) {
    if (dropped_.lines++ == 0) dropped_.first = now;
    dropped_.last = now;
    dropped_.any_error = dropped_.any_error || level == "ERROR";
    return {};
  }
  last_logged_.emplace(std::move(key), now);
  logged_.push_back(now);
  Admission admitted{true, std::nullopt};
  // Hands the count over and clears it in one step under the lock, so a drop is reported by one
  // admission only.
  if (dropped_.lines > 0) admitted.dropped = std::exchange(dropped_, Dropped{});
  return admitted;
}

std::string ui_dropped_message(const UiLogLimiter::Dropped& dropped, UiLogLimiter::Clock::time_point now,
                               std::chrono::system_clock::time_point wall_now) {
  const auto wall = [&](UiLogLimiter::Clock::time_point t) {
    // With `now` 5 s after `t` and a wall time of 12:00:30, the result is 12:00:25. Only the
    // distance is converted, since a steady clock has no calendar meaning.
    return utc_timestamp_at(wall_now - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t));
  };
  constexpr std::string_view kWhy = "repeated within 10 s or over 30 a minute";
  if (dropped.lines == 1) return fmt::format("ui: 1 line dropped ({}) at {}", kWhy, wall(dropped.first));
  return fmt::format("ui: {} lines dropped ({}) from {} to {}", dropped.lines, kWhy, wall(dropped.first),
                     wall(dropped.last));
}

std::string_view ui_log_level(std::string_view level) {
  // The length test also keeps the index in the loop below within `level`.
  if (level.size() != 5) return "INFO";
  constexpr std::string_view kError = "error";
  for (std::size_t i = 0; i < 5; ++i) {
    char ch = level[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kError[i]) return "INFO";
  }
  return "ERROR";
}

std::string ui_log_message(std::string_view message) {
  std::size_t pos = 0;
  // Advances by whole code points, so the cut does not fall inside a multi-byte character; a
  // shorter message is returned complete.
  for (std::size_t n = 0; n < kUiMessageChars && pos < message.size(); ++n) text::next_code_point(message, pos);
  return std::string(message.substr(0, pos));
}

std::optional<std::string> checked_https_url(std::string_view url) {
  const std::string_view t = text::trim_white_space(url);
  constexpr std::string_view kScheme = "https://";
  if (!t.starts_with(kScheme) || t.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t pos = 0; pos < t.size();) {
    const char32_t cp = text::next_code_point(t, pos);
    // The ends are already trimmed, so white space found here lies inside the address. The ranges
    // cover the control characters, 127 to 159 included.
    if (cp <= 31 || (cp >= 127 && cp <= 159) || text::is_white_space(cp)) return std::nullopt;
  }
  return std::string(t);
}

const std::vector<std::string>& attribution_lines() {
  static const std::vector<std::string> lines = {
      "Place names: GeoNames (www.geonames.org), cities15000, licensed under CC BY 4.0 "
      "(creativecommons.org/licenses/by/4.0/). Quantized to 0.01 degrees.",
      "Time zone boundaries: timezone-boundary-builder (OpenStreetMap data, ODbL 1.0) via geo-tz",
      "World map outline: Made with Natural Earth (www.naturalearthdata.com), 1:110m land, public domain. "
      "Simplified.",
      "Share card font: Nunito, Copyright 2014 The Nunito Project Authors (github.com/googlefonts/nunito), "
      "SIL Open Font License 1.1.",
  };
  return lines;
}

void register_app_commands(CommandTable& table) {
  table.add("app_prefs", Mode::sync, app_prefs);
  table.add("set_onboarded", Mode::sync, set_onboarded);
  table.add("log_ui", Mode::sync, log_ui);
  table.add("open_url", Mode::sync, open_url);
  table.add("attributions", Mode::sync, [](Call&) -> Result<Json> { return Json(attribution_lines()); });
}

}  // namespace pm::app
