/*
 * Checks which progress reports get through to the receiver and how a record is written as JSON.
 * Most of it drives ProgressReporter with a hand-set clock, so the 250 ms limit is tested to the
 * millisecond without waiting.
 */
#include "core/analysis/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pm::analysis {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressReporter::Clock;

// In the backwards-clock case the last sent time stays at 1000 ms. The report at 1100 ms is
// therefore dropped and the one at 1250 ms sent; had the time moved back to 0, 1100 ms would pass.
TEST(ProgressReporter, ThrottlesWithinAPhase) {
  struct Report {
    std::chrono::milliseconds at;
    const char* phase;
    std::uint64_t done, total;
    bool sent;
  };
  const struct {
    const char* name;
    std::vector<Report> reports;
  } cases[] = {
      {"first of a phase sent, 100 ms later dropped, 300 ms sent",
       {{0ms, "verdicts", 0, 9, true}, {100ms, "verdicts", 1, 9, false}, {300ms, "verdicts", 2, 9, true}}},
      {"exactly 250 ms later is sent", {{0ms, "verdicts", 0, 9, true}, {250ms, "verdicts", 1, 9, true}}},
      {"249 ms later is dropped", {{0ms, "verdicts", 0, 9, true}, {249ms, "verdicts", 1, 9, false}}},
      {"a new phase right after is always sent",
       {{0ms, "load", 0, 0, true}, {0ms, "assets", 0, 5, true}, {1ms, "exact", 0, 3, true}}},
      {"the last count of a phase may be dropped, the next phase follows",
       {{0ms, "verdicts", 8, 9, true}, {10ms, "verdicts", 9, 9, false}, {11ms, "screenshots", 0, 0, true}}},
      {"a phase met again after another is sent",
       {{0ms, "save", 0, 0, true}, {1ms, "done", 1, 1, true}, {2ms, "save", 0, 0, true}}},
      {"a clock gone back counts as no time passed",
       {{1000ms, "verdicts", 0, 9, true}, {0ms, "verdicts", 1, 9, false}, {1100ms, "verdicts", 2, 9, false},
        {1250ms, "verdicts", 3, 9, true}}},
      {"phases compare byte-wise", {{0ms, "merge", 0, 0, true}, {1ms, "Merge", 0, 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reporter's clock reads this variable by reference, so setting it before a report decides
    // the time that report sees.
    Clock::time_point now{};
    std::vector<AnalysisProgress> sent;
    ProgressReporter reporter([&](const AnalysisProgress& p) { sent.push_back(p); }, [&] { return now; });
    std::vector<AnalysisProgress> expected;
    for (const auto& r : c.reports) {
      // The 10 s offset keeps reports away from the clock's zero point.
      now = Clock::time_point{} + 10s + r.at;
      reporter.report(r.phase, r.done, r.total);
      if (r.sent) expected.push_back({r.phase, r.done, r.total});
    }
    EXPECT_EQ(sent, expected);
  }
}

TEST(ProgressReporter, RealClockSendsTheFirstReport) {
  int sent = 0;
  ProgressReporter reporter([&](const AnalysisProgress&) { ++sent; });
  // Two calls in a row normally fall well within 250 ms, so the second is dropped.
  reporter.report("load", 0, 0);
  reporter.report("load", 0, 0);
  EXPECT_EQ(sent, 1);
}

TEST(AnalysisProgressJson, KeysInOrder) {
  EXPECT_EQ(analysis_progress_json({"verdicts", 12, 340}), R"({"phase":"verdicts","done":12,"total":340})");
  EXPECT_EQ(analysis_progress_json({"done", 1, 1}), R"({"phase":"done","done":1,"total":1})");
}

}  // namespace
}  // namespace pm::analysis
