/*
 * Runs the application's commands by name through a Dispatcher and checks the JSON or error text
 * they give back, then tests the interface-log helpers directly. Harness registers the command
 * tables and, unless told otherwise, gives the App a state in a temporary folder; tests without
 * one show which commands answer before it exists. FakeDesktop takes the place of the system's URL
 * opener and records what reaches it. The limiter tests pass in their own times, so they never
 * wait. The log_ui tests read the process log and need message texts that no other test uses.
 */
#include "app/commands/app_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/commands/storage_plans.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/base/log.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using ::testing::HasSubstr;

class FakeDesktop : public Desktop {
 public:
  Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    // The address is recorded before the failure is returned, so an empty `opened` proves that a
    // command refused the address itself.
    if (!fail_with.empty()) return fail(fail_with);
    return {};
  }
  std::vector<std::string> opened;
  std::string fail_with;
};

// Member order matters: `app` points at `desktop` and `d` is built on `app`. Destruction runs
// backwards, so the dispatcher goes first and the temporary folder last.
struct Harness {
  test::TempDir dir;
  FakeDesktop desktop;
  App app{nullptr, &desktop};
  std::unique_ptr<Dispatcher> d;
  explicit Harness(bool with_state = true) {
    CommandTable t;
    register_app_commands(t);
    register_storage_plan_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    // The dispatcher already exists at this point, so commands have to look the state up when they
    // are called.
    if (with_state) app.manage(test::new_test_state(dir));
  }
  Result<Json> call(const char* cmd, Json args = Json::object()) { return d->call(cmd, std::move(args)); }
};

TEST(AppPrefs, OnboardedFlagRoundTrip) {
  Harness h;
  auto r = h.call("app_prefs");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_json(*r), R"({"onboarded":false})");
  const struct {
    Json done;
    bool after;
  } steps[] = {{true, true}, {false, false}, {true, true}};
  for (const auto& s : steps) {
    ASSERT_TRUE(h.call("set_onboarded", {{"done", s.done}}));
    EXPECT_EQ((*h.call("app_prefs"))["onboarded"], s.after);
  }
  // Only the exact text "1" counts, and only under the application-wide job.
  auto& state = *h.app.state();
  // The steps above leave the flag on, so the first false also shows that the stored text is read
  // afresh and not remembered.
  for (const char* stored : {"true", " 1", "1 ", "01"}) {
    {
      // The inner block gives the connection back before app_prefs runs, because the command needs
      // the same one.
      auto db = lock_db(state);
      ASSERT_TRUE(db::put_setting(**db, 0, "onboarded", stored));
    }
    EXPECT_EQ((*h.call("app_prefs"))["onboarded"], false) << stored;
  }
  auto bad = h.call("set_onboarded", {{"done", "yes"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("invalid args `done` for command `set_onboarded`"));
}

TEST(AppPrefs, UnavailableConnectionAnswersItsFixedText) {
  Harness h;
  auto& state = *h.app.state();
  // The exception unwinds through the live guard, which is what makes the connection unavailable
  // from then on. It is caught here only so that the test can go on.
  try {
    auto db = lock_db(state);
    throw std::runtime_error("failed while holding the connection");
  } catch (const std::runtime_error&) {
  }
  for (auto r : {h.call("app_prefs"), h.call("set_onboarded", {{"done", true}})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The database is unavailable after an error. Restart Photo Marmix.");
  }
}

TEST(LogUi, LevelsAndLength) {
  // Only the whole word "error", in any of these letter cases, gives ERROR. Near misses, a leading
  // blank and the empty text fall back to INFO.
  const std::pair<const char*, const char*> levels[] = {
      {"error", "ERROR"}, {"Error", "ERROR"}, {"ERROR", "ERROR"}, {"err", "INFO"},
      {"warn", "INFO"},   {" error", "INFO"}, {"errors", "INFO"}, {"", "INFO"}};
  for (const auto& [in, out] : levels) EXPECT_EQ(ui_log_level(in), out) << in;

  // Each "é" takes two bytes in UTF-8, so 2000 of them make 4000 bytes. The limit counts
  // characters: 2001 of them are cut to 2000, which is still 4000 bytes, and no character is
  // split.
  std::string two_byte;
  for (int i = 0; i < 2000; ++i) two_byte += "é";
  const struct {
    const char* name;
    std::string message;
    std::size_t kept_bytes;
  } cases[] = {
      {"3000 ASCII characters", std::string(3000, 'a'), 2000},
      {"2000 two-byte characters stay whole", two_byte, 4000},
      {"2001 two-byte characters", two_byte + "é", 4000},
      {"short", "boom", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_log_message(c.message).size(), c.kept_bytes) << c.name;
}

TEST(LogUi, WritesOneScrubbedLineWithoutState) {
  Harness h(/*with_state=*/false);
  test::ProcessLog test_log;
  ASSERT_TRUE(h.call("log_ui", {{"level", "Error"}, {"message", "TypeError at x"}}));
  ASSERT_TRUE(h.call("log_ui", {{"level", "warn"}, {"message", "slow"}}));
  const std::string log = test_log.text();
  // The Z ends the UTC time stamp. INFO is padded to the width of ERROR, hence its two blanks in
  // the next check.
  EXPECT_THAT(log, HasSubstr("Z ERROR ui: TypeError at x\n"));
  EXPECT_THAT(log, HasSubstr("Z INFO  ui: slow\n"));
}

TEST(OpenUrl, OnlyPlainHttpsAddressesAreOpened) {
  Harness h(/*with_state=*/false);  // needs no AppState
  const struct {
    const char* name;
    const char* url;
    const char* opened;  // null: refused with not_https
  } cases[] = {
      {"plain", "https://example.org/a?b=c", "https://example.org/a?b=c"},
      {"blanks around", "  https://example.org \n", "https://example.org"},
      {"no-break space around", "\xc2\xa0https://example.org\xe3\x80\x80", "https://example.org"},
      {"insecure scheme", "http://example.org", nullptr},
      {"capital scheme", "HTTPS://example.org", nullptr},
      {"scheme alone", "https://", nullptr},
      {"blank inside", "https://exa mple.org", nullptr},
      {"tab inside", "https://exa\tmple.org", nullptr},
      {"line break inside", "https://exa\nmple.org", nullptr},
      {"no-break space inside", "https://exa\xc2\xa0mple.org", nullptr},
      {"ideographic space inside", "https://exa\xe3\x80\x80mple.org", nullptr},
      {"C1 control inside", "https://exa\xc2\x85mple.org", nullptr},
      {"DEL inside", "https://exa\x7fmple.org", nullptr},
      {"other scheme", "file:///etc/passwd", nullptr},
  };
  // Blanks at the ends, Unicode ones included, are trimmed before the address is judged, while the
  // same characters inside it refuse the whole address.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is shared by all cases, so addresses opened by an earlier one must go first.
    h.desktop.opened.clear();
    auto r = h.call("open_url", {{"url", c.url}});
    if (c.opened) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Json());
      EXPECT_EQ(h.desktop.opened, std::vector<std::string>{c.opened});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "not_https");
      EXPECT_TRUE(h.desktop.opened.empty());
    }
  }
  // Set only after the table, since it makes every later opening fail. The desktop's own text must
  // come back unchanged.
  h.desktop.fail_with = "no handler for https";
  auto r = h.call("open_url", {{"url", "https://example.org"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no handler for https");
}

TEST(Attributions, FourFixedLinesWithoutState) {
  Harness h(/*with_state=*/false);
  auto first = h.call("attributions");
  ASSERT_TRUE(first) << first.error();
  // Has to stop the test on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(first->size(), 4u);
  const char* starts[] = {"Place names: GeoNames (", "Time zone boundaries: timezone-boundary-builder (OpenStreetMap data, ODbL 1.0) via ",
                          "World map outline: Made with Natural Earth (", "Share card font: Nunito, "};
  for (int i = 0; i < 4; ++i) {
    const auto line = (*first)[i].get<std::string>();
    EXPECT_TRUE(line.starts_with(starts[i])) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find("://"), std::string::npos) << "addresses are written without their scheme";
  }
  EXPECT_EQ(*h.call("attributions"), *first);
  // The shared-state-free commands answer before AppState exists.
  EXPECT_TRUE(h.call("storage_plans"));
  EXPECT_TRUE(h.call("savings", {{"planIds", Json::array()}}));
  // With no state to hand over, the call fails with an error that names the `state` argument.
  auto needs_state = h.call("app_prefs");
  ASSERT_FALSE(needs_state);
  EXPECT_THAT(needs_state.error(), HasSubstr("`state`"));
}

}  // namespace
}  // namespace pm::app

namespace pm::app {
namespace {

TEST(LogUi, LimiterDropsRepeatsAndFloods) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // One call to the limiter: its time in milliseconds after t0, the line, and the expected answer.
  struct Step {
    int at_ms;
    const char* level;
    const char* text;
    bool logged;
    int reports_dropped = 0;  // lines reported as dropped before this one
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a repeat within 10 s is dropped, after 10 s it is logged",
       {{0, "ERROR", "x", true}, {9'999, "ERROR", "x", false}, {10'000, "ERROR", "x", true, 1}}},
      {"a dropped repeat does not extend the window",
       {{0, "ERROR", "x", true}, {8'000, "ERROR", "x", false}, {10'500, "ERROR", "x", true, 1}}},
      {"the same text at another level is another line",
       {{0, "ERROR", "x", true}, {1, "INFO", "x", true}, {2, "ERROR", "x", false}, {3, "INFO", "y", true, 1}}},
      {"a text and its prefixes are different lines",
       {{0, "ERROR", "ab", true}, {1, "ERROR", "a", true}, {2, "ERROR", "abc", true}}},
      {"drops are reported once, with the next line logged",
       {{0, "INFO", "x", true},
        {1, "INFO", "x", false},
        {2, "INFO", "x", false},
        {3, "INFO", "y", true, 2},
        {4, "INFO", "z", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new limiter for each case, so no case inherits another's repeats or drops.
    UiLogLimiter limiter;
    const auto t0 = UiLogLimiter::Clock::time_point{} + seconds(1000);
    for (const auto& s : c.steps) {
      // The 10 s window starts at the last logged copy and excludes its end: a repeat at 9,999 ms
      // is dropped, one at 10,000 ms is logged. A repeat dropped at 8,000 ms does not move it, so
      // 10,500 ms is logged too.
      const auto got = limiter.admit(s.level, s.text, t0 + milliseconds(s.at_ms));
      EXPECT_EQ(got.logged, s.logged) << s.at_ms << " " << s.text;
      // No report at all counts as zero dropped lines.
      EXPECT_EQ(got.dropped ? got.dropped->lines : 0u, static_cast<std::uint64_t>(s.reports_dropped)) << s.at_ms;
    }
  }

  // A flood of distinct lines: 30 in a minute, then none until the oldest
  // leaves the minute.
  UiLogLimiter limiter;
  const auto t0 = UiLogLimiter::Clock::time_point{} + seconds(1000);
  int logged = 0;
  for (int i = 0; i < 100; ++i)
    logged += limiter.admit("ERROR", "line " + std::to_string(i), t0 + milliseconds(i * 100)).logged;
  EXPECT_EQ(logged, 30);
  // The line logged at 0 ms still counts at 59,999 ms and leaves the minute at exactly 60,000 ms.
  // The refused "late" was never logged, so its second try is no repeat.
  EXPECT_FALSE(limiter.admit("ERROR", "late", t0 + milliseconds(59'999)).logged);
  const auto late = limiter.admit("ERROR", "late", t0 + milliseconds(60'000));
  EXPECT_TRUE(late.logged);
  // The 70 lines of the flood after the 30th and the first "late".
  EXPECT_EQ(late.dropped, (UiLogLimiter::Dropped{71, t0 + milliseconds(3'000), t0 + milliseconds(59'999), true}));
  // Admitting "late" filled the minute again. The next place comes free at 60,100 ms, when the
  // line logged at 100 ms leaves.
  EXPECT_FALSE(limiter.admit("INFO", "later", t0 + milliseconds(60'001)).logged);
  const auto later = limiter.admit("INFO", "later", t0 + milliseconds(60'100));
  EXPECT_TRUE(later.logged);
  // The count starts again after each report. The last field is false here, where the dropped line
  // was INFO, and true above, where the dropped lines were ERROR.
  EXPECT_EQ(later.dropped, (UiLogLimiter::Dropped{1, t0 + milliseconds(60'001), t0 + milliseconds(60'001), false}));
}

TEST(LogUi, DroppedLinesAreReportedWithTheirTimes) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The same moment on the limiter's clock and on the wall clock; drop times are turned into dates
  // by their distance from it.
  const auto now = UiLogLimiter::Clock::time_point{} + seconds(5000);
  // 2026-03-01T09:30:00Z
  const auto wall_now = std::chrono::system_clock::time_point{} + seconds(1772357400);
  const std::string why = " (repeated within 10 s or over 30 a minute) ";
  // 57 s before 09:30:00 is 09:29:03. One millisecond before it is 09:29:59.999, which is cut to
  // the whole second, not rounded up.
  EXPECT_EQ(ui_dropped_message({71, now - seconds(57), now - milliseconds(1), true}, now, wall_now),
            "ui: 71 lines dropped" + why + "from 2026-03-01T09:29:03Z to 2026-03-01T09:29:59Z");
  EXPECT_EQ(ui_dropped_message({1, now - seconds(8), now - seconds(8), false}, now, wall_now),
            "ui: 1 line dropped" + why + "at 2026-03-01T09:29:52Z");
}

// The limiter is the command's own, shared by every call in this process:
// earlier tests may have left drops of their own to report as well.
TEST(LogUi, CommandLogsHowManyLinesWereDroppedBeforeTheNextLine) {
  Harness h(/*with_state=*/false);
  test::ProcessLog test_log;
  // The first call is logged and the next two are dropped as repeats, yet the command succeeds
  // each time.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.call("log_ui", {{"level", "error"}, {"message", "stuck page"}}));
  ASSERT_TRUE(h.call("log_ui", {{"level", "info"}, {"message", "page recovered"}}));
  const std::string log = test_log.text();
  const auto next = log.find(" INFO  ui: page recovered\n");
  ASSERT_NE(next, std::string::npos) << log;
  // The inner rfind gives the line break that ends the report, the outer one the break before it.
  // If the report is the first line, npos + 1 wraps to 0, which is its start.
  const auto line_start = log.rfind('\n', log.rfind('\n', next) - 1) + 1;
  const std::string report = log.substr(line_start, log.rfind('\n', next) - line_start);
  // The number is left open because of drops from earlier tests. It is at least two here, so the
  // plural form holds.
  EXPECT_THAT(report, ::testing::MatchesRegex(
                          "[-0-9T:]+Z ERROR ui: [0-9]+ lines dropped \\(repeated within 10 s or over 30 a minute\\) "
                          "from [-0-9T:]+Z to [-0-9T:]+Z"));
}

TEST(LogUi, CommandLogsARepeatedPageErrorOnce) {
  Harness h(/*with_state=*/false);
  test::ProcessLog test_log;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.call("log_ui", {{"level", "error"}, {"message", "loop failed"}}));
  const std::string log = test_log.text();
  std::size_t n = 0;
  // Going on one character past each hit counts every occurrence. A report of dropped lines does
  // not match, since its text after "ui: " differs.
  for (auto pos = log.find("ui: loop failed"); pos != std::string::npos; pos = log.find("ui: loop failed", pos + 1)) ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
}  // namespace pm::app
