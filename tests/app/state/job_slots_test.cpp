/*
 * Checks how long-running jobs claim, hold and give up their slots, and in which order a start is
 * refused while other jobs run. A start checks the other slots, puts a flag or token into its own
 * and launches a thread; a stop only sets that flag, and the job's thread empties the slot when it
 * ends. The tests replace the comparison with small runners and the thread launcher with one that
 * can refuse, so that both ends of this path can be steered. The last test lets eight threads
 * start and stop jobs at random and counts overlaps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/commands/scan.hpp"
#include "app/dispatcher.hpp"
#include "app/jobs/analysis.hpp"
#include "app/jobs/start.hpp"
#include "app/state.hpp"
#include "core/base/log.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/events.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<AppState> new_state(const test::TempDir& dir) { return test::new_test_state(dir); }

// Refuses the next threads it is asked for with a given text, as a system
// short of threads or memory would; otherwise creates them.
class RefusingLauncher {
 public:
  // Replaces an earlier count instead of adding to it. Once n launches have been refused, later
  // ones go through again.
  void refuse_next(int n, std::string text) {
    std::lock_guard lock(shared_->mutex);
    shared_->count = n;
    shared_->text = std::move(text);
  }
  // The returned function holds its own reference to the shared part, so it stays valid inside the
  // AppState even after this object is gone.
  ThreadLauncher launcher() const {
    return [shared = shared_](std::function<void()> body) -> Result<std::thread> {
      {
        std::lock_guard lock(shared->mutex);
        if (shared->count > 0) {
          --shared->count;
          return fail(shared->text);
        }
      }
      return launch_system_thread(std::move(body));
    };
  }

 private:
  struct Shared {
    std::mutex mutex;
    int count = 0;
    std::string text;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Leaves the slot poisoned: the exception unwinds through the held guard, and the slot remembers
// that. The exception is caught here so the test can go on.
void poison(JobSlot<CancelFlag>& slot) {
  try {
    auto g = slot.lock();
    throw std::runtime_error("failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
}

// A runner that stays busy until cancelled or released.
struct HeldRunner {
  // Once set it stays set, so later runs of the same runner return at once without a cancel.
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  AnalysisRunner runner() {
    // The function captures this object by pointer, so the tests wait until the slot is empty
    // before the object goes out of scope.
    return [this](App&, AppState&, const AnalysisHandOver& h) {
      ++started;
      while (!release.load() && !h.cancel->cancelled()) std::this_thread::sleep_for(1ms);
    };
  }
};

// Polls for up to ten seconds and then asks once more, so done must be cheap to repeat and free of
// side effects. A failed assertion leaves only this helper; the calling test continues.
void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(AnalysisStartGuard, RefusesInTheFixedOrder) {
  test::TempDir dir;
  App app(nullptr, nullptr);
  AppState& s = app.manage(new_state(dir));
  HeldRunner held;
  s.set_analysis_runner(held.runner());

  // Cases with two jobs running fix which refusal wins: the comparison is named before the build,
  // and so is the scan.
  const struct {
    const char* name;
    bool analysis, scan, apply, backup;
    const char* says;  // null: starts
  } cases[] = {
      {"nothing runs", false, false, false, false, nullptr},
      {"a backup does not stop it", false, false, false, true, nullptr},
      {"comparison running", true, false, false, false, "The photos are already being compared."},
      {"comparison and build running", true, false, true, false, "The photos are already being compared."},
      {"scan running", false, true, false, false, "Wait for the scan to finish."},
      {"scan and build running", false, true, true, false, "Wait for the scan to finish."},
      {"build running", false, false, true, false, "The library is being built. Pause it first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // lock() gives a result holding a guard, and the two stars reach the pointer in the slot. The
    // guard is a temporary, so the lock is released at the end of the statement and the start
    // below can take it.
    if (c.analysis) **s.analysis.lock() = new_cancel_flag();
    if (c.scan) **s.scan.lock() = std::make_shared<ScanToken>();
    if (c.apply) **s.apply.lock() = new_cancel_flag();
    if (c.backup) **s.backup.lock() = new_cancel_flag();
    // Keeps the pointer and not just whether one is set, so a refusal that swapped in another flag
    // would be noticed too.
    const auto before = s.analysis.share();
    auto r = start_analysis_job(app, s);
    if (c.says) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.says);
      EXPECT_EQ(s.analysis.share(), before) << "the slot changed";
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(s.analysis.is_set());
      // The held runner ends only when cancelled, so the stop is needed before waiting for the
      // slot.
      EXPECT_TRUE(request_stop(s.analysis));
      wait_until([&] { return !s.analysis.is_set(); });
    }
    // Empties what the case filled by hand, since no job runs behind those entries to do it.
    s.analysis.clear();
    s.scan.clear();
    s.apply.clear();
    s.backup.clear();
  }
}

TEST(AnalysisStartGuard, SecondStartIsRefusedWhileTheFirstRunsAndCancelLeavesTheSlotToTheJob) {
  test::TempDir dir;
  test::RecordingSink events;
  App app(&events, nullptr);
  AppState& s = app.manage(new_state(dir));
  HeldRunner held;
  s.set_analysis_runner(held.runner());

  EXPECT_FALSE(request_stop(s.analysis)) << "nothing runs yet";
  ASSERT_TRUE(start_analysis_job(app, s));
  auto again = start_analysis_job(app, s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The photos are already being compared.");
  // The count reaches 1 even though a start was refused in between. Together with the final count
  // of 2 this shows that the refused start never ran the runner.
  wait_until([&] { return held.started.load() == 1; });

  // This reference keeps the flag alive after the job has emptied the slot, so it can still be
  // asked whether it was cancelled.
  auto flag = s.analysis.share();
  EXPECT_TRUE(request_stop(s.analysis));
  EXPECT_TRUE(flag->cancelled());
  wait_until([&] { return !s.analysis.is_set(); });
  // A new start gets a fresh flag.
  held.release = true;
  ASSERT_TRUE(start_analysis_job(app, s));
  wait_until([&] { return !s.analysis.is_set(); });
  EXPECT_EQ(held.started.load(), 2);
}

TEST(AnalysisStartGuard, ThreadThatCannotStartLeavesTheSlotEmpty) {
  test::TempDir dir;
  test::ProcessLog test_log;
  App app(nullptr, nullptr);
  RefusingLauncher system;
  AppState& s = app.manage(test::new_test_state(dir, system.launcher()));
  // One refusal only: the first start below uses it up, and the later one gets a real thread.
  system.refuse_next(1, "Resource temporarily unavailable (os error 11)");
  auto r = start_analysis_job(app, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(s.analysis.is_set());
  EXPECT_THAT(test_log.text(), ::testing::HasSubstr(" ERROR " + r.error() + "\n"))
      << "the logged line carries the answered text";
  EXPECT_TRUE(start_analysis_job(app, s)) << "a later start succeeds";

  // The same for every job started through the shared start helpers.
  system.refuse_next(1, "Cannot allocate memory (os error 12)");
  // The token is put into the slot by hand, as a claim would do before the launch. The failed
  // launch must then take it out again, or no later scan could start.
  auto token = std::make_shared<ScanToken>();
  **s.scan.lock() = token;
  auto spawned = spawn_job(s, s.scan, token, "scan", [] {});
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "Cannot allocate memory (os error 12)");
  EXPECT_FALSE(s.scan.is_set()) << "the slot does not stay set";
}

TEST(AnalysisStartGuard, FailureInsideTheJobEmptiesTheSlotAndReportsIt) {
  test::TempDir dir;
  // Declared before app and so destroyed after it, because app keeps a pointer to it.
  test::RecordingSink events;
  App app(&events, nullptr);
  AppState& s = app.manage(new_state(dir));
  // The exception escapes the runner on the job's thread. Its text must arrive as the payload of
  // the error event, and the slot must be free for the start at the end.
  s.set_analysis_runner([](App&, AppState&, const AnalysisHandOver&) { throw std::runtime_error("bad row"); });
  ASSERT_TRUE(start_analysis_job(app, s));
  ASSERT_TRUE(events.wait_for("analysis-error"));
  wait_until([&] { return !s.analysis.is_set(); });
  EXPECT_EQ(events.events().back().second, Json("bad row"));
  EXPECT_TRUE(start_analysis_job(app, s));
}

TEST(JobSlots, PoisonedSlotsProbeFalseAndRefuseStarts) {
  test::TempDir dir;
  App app(nullptr, nullptr);
  AppState& s = app.manage(new_state(dir));
  **s.apply.lock() = new_cancel_flag();
  // The build slot already holds a flag when it is poisoned, so the false answers below come from
  // the poisoning and not from an empty slot. A start, unlike such a probe, does not treat the
  // slot as free but fails with the lock's message.
  JobSlot<CancelFlag>* slots[] = {&s.apply, &s.analysis};
  for (auto* slot : slots) poison(*slot);
  EXPECT_FALSE(is_apply_running(s)) << "a poisoned slot counts as not running";
  EXPECT_FALSE(request_stop(s.apply));
  auto r = start_analysis_job(app, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

// The command itself, not a copy of its checks: with every other job busy it
// names the first in the fixed order, each cleared slot lets the next
// refusal through, and no refusal touches the scan slot.
TEST(ScanStartGuard, TheCommandRefusesInTheFixedOrder) {
  test::TempDir dir;
  App app(nullptr, nullptr);
  CommandTable table;
  register_scan_commands(table);
  Dispatcher d(app, std::move(table), 1);
  AppState& s = app.manage(new_state(dir));
  **s.scan.lock() = std::make_shared<ScanToken>();
  **s.analysis.lock() = new_cancel_flag();
  **s.apply.lock() = new_cancel_flag();
  **s.backup.lock() = new_cancel_flag();
  // The steps depend on one another: all four slots are busy at first, and clearing the one just
  // named lets the next check speak. The order of the rows is therefore the order of the checks.
  const struct {
    const char* says;
    JobSlot<ScanToken>* scan;  // cleared after the refusal, or the next slot
    JobSlot<CancelFlag>* next;
  } steps[] = {
      {"A scan is already running.", &s.scan, nullptr},
      {"The photos are still being compared. Wait for it to finish or cancel it.", nullptr, &s.analysis},
      {"The library is being built. Pause it first.", nullptr, &s.apply},
      {"The backup is still running. Wait for it or cancel it.", nullptr, &s.backup},
      {"Add a folder first.", nullptr, nullptr},  // past the busy checks: the job has no source
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.says);
    // This is the scan token in the first step and null afterwards; both must survive the refusal.
    const auto before = s.scan.share();
    auto r = d.call("start_scan", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), step.says);
    EXPECT_EQ(s.scan.share(), before) << "a refusal leaves the scan slot as it was";
    if (step.scan) step.scan->clear();
    if (step.next) step.next->clear();
  }
}

// A stand-in for the scan command whose body counts overlaps, with the
// command's slot protocol: own slot, then the comparison, the build and the
// backup; at its end the scan thread empties its slot and starts the
// comparison, as a finished scan does.
Result<void> start_scan_like(App& app, AppState& s, std::atomic<int>& in_scan, std::atomic<int>& exclusive,
                             std::atomic<int>& violations) {
  // Held until this function returns, so the checks, the claim and the launch count as one step
  // against other starts.
  auto starts = s.lock_starts();
  auto token = claim_slot<ScanToken>(
      starts, s, s.scan, "A scan is already running.",
      {{[](AppState& st) { return st.analysis.is_set(); },
        "The photos are still being compared. Wait for it to finish or cancel it."},
       {is_apply_running, "The library is being built. Pause it first."},
       {backup_running_flag, "The backup is still running. Wait for it or cancel it."}},
      {}, std::make_shared<ScanToken>());
  if (!token) return fail(token.error());
  auto t = *token;
  return spawn_job(s, s.scan, t, "scan", [&app, &s, t, &in_scan, &exclusive, &violations] {
    // The increment returns the new value, so 2 means that another scan is inside. The second
    // counter is shared with the comparison runner and catches an overlap between the two kinds.
    if (++in_scan > 1) ++violations;
    if (++exclusive > 1) ++violations;
    for (int i = 0; i < 3 && !t->cancelled(); ++i) std::this_thread::sleep_for(200us);
    // Both counters go down before the slot is cleared. The other way round, a job started in
    // between would be counted as an overlap that never happened.
    --exclusive;
    --in_scan;
    const bool complete = !t->cancelled();
    // Must come before the comparison is started, which would otherwise be refused because of this
    // very scan.
    s.scan.clear_if(t);
    if (complete) (void)start_analysis_job(app, s);
  });
}

TEST(JobSlots, ConcurrentStartsNeverDeadlockNorRunTwoJobsOfOneSlot) {
  test::TempDir dir;
  App app(nullptr, nullptr);
  AppState& s = app.manage(new_state(dir));
  std::atomic<int> in_scan{0}, in_analysis{0}, exclusive{0}, violations{0};
  std::atomic<int> scans{0}, comparisons{0};
  s.set_analysis_runner([&](App&, AppState&, const AnalysisHandOver& h) {
    ++comparisons;
    if (++in_analysis > 1) ++violations;
    if (++exclusive > 1) ++violations;  // a scan and a comparison never overlap
    for (int i = 0; i < 3 && !h.cancel->cancelled(); ++i) std::this_thread::sleep_for(200us);
    --exclusive;
    --in_analysis;
  });

  const auto until = std::chrono::steady_clock::now() + 3s;
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w)
    workers.push_back(std::async(std::launch::async, [&, w] {
      // Seeding with the thread's index repeats the same draws in each test run, though not the
      // same interleaving. Of five outcomes two start a scan, two start a comparison and one asks
      // both to stop.
      std::mt19937 rng(w);
      while (std::chrono::steady_clock::now() < until) {
        switch (rng() % 5) {
          case 0:
          case 1:
            if (start_scan_like(app, s, in_scan, exclusive, violations)) ++scans;
            break;
          case 2:
          case 3: (void)start_analysis_job(app, s); break;
          default:
            request_stop(s.scan);
            request_stop(s.analysis);
        }
      }
    }));
  for (auto& w : workers)
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << "starts deadlocked";
  // Ends the jobs still running before the counters are read, since their threads use these local
  // variables by reference.
  s.shutdown();
  EXPECT_EQ(violations.load(), 0);
  // Without these minimums the test would also pass if hardly any job had started. The second
  // counter includes comparisons begun at the end of a scan.
  EXPECT_GT(scans.load(), 10);
  EXPECT_GT(comparisons.load(), 10);
  EXPECT_FALSE(s.scan.is_set());
  EXPECT_FALSE(s.analysis.is_set());
}

}  // namespace
}  // namespace pm::app
