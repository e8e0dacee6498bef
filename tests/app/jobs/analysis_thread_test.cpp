// The comparison thread's bookkeeping around a stand-in comparison: stored
// state, events, the slot and the thumbnail job, for every way a run ends.
#include "app/jobs/analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/analysis/compare_stage.hpp"
#include "core/base/log.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Records every event with whether the comparison still showed as running
// when it went out.
class Events : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
    bool running = false;
  };
  void watch(AppState* s) { state_ = s; }
  // The running state is read before the mutex is taken, so it tells how the slot stood when the
  // sender called, not when the event was stored.
  void emit(std::string_view name, const Json& payload) override {
    const bool running = state_ && is_analysis_running(*state_);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload, running});
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(e.name);
    return out;
  }
  // Gives a copy of the first event with this name, or nothing if none has arrived yet, so it can
  // be polled from wait_until.
  std::optional<Event> find(std::string_view name) const {
    for (auto& e : all())
      if (e.name == name) return e;
    return std::nullopt;
  }

 private:
  std::atomic<AppState*> state_{nullptr};
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Polls for up to 10 seconds, then asks once more, so a condition met right at the deadline still
// counts. A failed ASSERT returns from this function only: the calling test goes on after a
// timeout, with the failure recorded.
void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

// A missing row and a failed read both give nullopt, but the failed read also marks the test as
// failed, so the two cannot be mixed up unnoticed.
std::optional<std::string> stored_state(AppState& s) {
  auto db = lock_db(s);
  auto v = db::get_setting(**db, s.job_id, db::kSettingAnalysisState);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : std::nullopt;
}

// Fixed values, so that the expected payload of "analysis-done" can be built by calling this a
// second time.
analysis::AnalysisSummary some_summary() {
  analysis::AnalysisSummary summary;
  summary.files = 12;
  summary.duplicates = 3;
  summary.classes[0].groups = 2;
  summary.elapsed_secs = 1.5;
  return summary;
}

// What the stand-in comparison saw and how it ends.
struct FakeRun {
  enum class End { done, cancelled, failed } end = End::done;
  std::optional<std::string> state_seen;  // analysis_state when it ran
  std::optional<analysis::RunOptions> options;
  int runs = 0;

  // The returned callable holds a pointer to this FakeRun, which must therefore outlive the run.
  // Each call counts itself, notes the stored state and options, sends one progress report and
  // then ends as the field end says.
  ComparisonRun run() {
    return [this](db::JobDatabase& db, std::int64_t job_id, const analysis::AnalysisSettings&,
                  const analysis::RunOptions& o, analysis::ProgressReporter& progress,
                  const CancelFlag&) -> std::expected<analysis::AnalysisSummary, analysis::RunError> {
      ++runs;
      // Read through the database the run was given, before anything is changed, so it shows what
      // the thread had stored by the time the comparison began.
      auto state = db::get_setting(db, job_id, db::kSettingAnalysisState);
      if (state) state_seen = *state;
      options = o;
      // The only report of a run. It becomes the "analysis-progress" event with 0 of 4 that the
      // tests expect in first place.
      progress.report("load", 0, 4);
      switch (end) {
        case End::done:
          // The save deletes the state with the results.
          if (!db.exec("DELETE FROM settings WHERE key='analysis_state'")) std::abort();
          return some_summary();
        case End::cancelled:
          // The kind sets a cancel apart from a failure: interrupted with this text ends in
          // "analysis-cancelled", while the failed kind below ends in "analysis-error".
          return std::unexpected(analysis::RunError{analysis::RunErrorKind::interrupted,
                                                    std::string(analysis::kAnalysisCancelled)});
        case End::failed:
          break;
      }
      return std::unexpected(analysis::RunError{analysis::RunErrorKind::failed, "the stored rows do not add up"});
    };
  }
};

// The order of the members matters: app needs the address of events, and s refers to the state
// handed to app, which is built in dir.
struct Harness {
  test::TempDir dir;
  Events events;
  App app{&events, nullptr};
  AppState& s = app.manage(test::new_test_state(dir));
  FakeRun fake;
  Harness() {
    events.watch(&s);
    // Only the comparison is replaced. The real run_analysis_thread does the bookkeeping around
    // it, and that is what these tests check.
    s.set_analysis_runner(
        [this](App& a, AppState& st, const AnalysisHandOver& h) { run_analysis_thread(a, st, h, fake.run()); });
  }
  void sql(std::string_view text) {
    auto db = lock_db(s);
    ASSERT_TRUE((**db).exec(text));
  }
  // Starts the comparison and waits for its end event.
  void run_once(bool resumed = false) {
    // Returns at the end event, not when all work is over: after "analysis-done" the thumbnail job
    // may still be running, so tests that look at its events wait for them separately.
    ASSERT_TRUE(start_analysis_job(app, s, resumed));
    wait_until([&] {
      for (const auto& e : events.all())
        if (e.name == "analysis-done" || e.name == "analysis-cancelled" || e.name == "analysis-error") return true;
      return false;
    });
  }
};

TEST(AnalysisThread, EachEndLeavesItsStateAndEvents) {
  test::ProcessLog test_log;
  using End = FakeRun::End;
  const std::string cancelled_text(analysis::kAnalysisCancelled);
  const struct {
    const char* name;
    End end;
    bool resumed;
    const char* before;              // analysis_state before the start; null: none
    const char* seen;                // what the run found stored
    const char* after;               // null: no row
    std::vector<std::string> ending; // the events after the progress
    Json payload;                    // of the end event
    bool logged;
  } cases[] = {
      {"finished", End::done, false, nullptr, "running", nullptr,
       {"analysis-done", "thumb-progress"}, *parse_json(analysis::write_analysis_summary(some_summary())), false},
      {"finished after a cancel", End::done, false, "cancelled", "running", nullptr,
       {"analysis-done", "thumb-progress"}, *parse_json(analysis::write_analysis_summary(some_summary())), false},
      {"cancelled", End::cancelled, false, nullptr, "running", "cancelled", {"analysis-cancelled"},
       Json(cancelled_text), false},
      {"failed", End::failed, false, nullptr, "running", "running", {"analysis-error"},
       Json("the stored rows do not add up"), true},
      {"resumed and failed", End::failed, true, "restarting", "restarting", "restarting", {"analysis-error"},
       Json("the stored rows do not add up"), true},
      {"resumed and cancelled", End::cancelled, true, "restarting", "restarting", "cancelled",
       {"analysis-cancelled"}, Json(cancelled_text), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so that no stored state or event carries over from the one
    // before.
    Harness h;
    h.fake.end = c.end;
    if (c.before) {
      auto db = lock_db(h.s);
      ASSERT_TRUE(db::put_setting(**db, h.s.job_id, db::kSettingAnalysisState, c.before));
    }
    // The log is shared by all the cases, so only the text added after this offset belongs to the
    // current one.
    const auto log_before = test_log.text().size();
    h.run_once(c.resumed);
    wait_until([&] { return !h.s.analysis.is_set(); });
    // The thumbnail job, when started, ends with its progress event.
    if (c.end == End::done) wait_until([&] { return h.events.find("thumb-progress").has_value(); });
    // Every job thread ended: no event can come after the ones read below.
    h.s.threads().join_all();

    EXPECT_EQ(h.fake.state_seen, c.seen ? std::optional<std::string>(c.seen) : std::nullopt);
    EXPECT_EQ(stored_state(h.s), c.after ? std::optional<std::string>(c.after) : std::nullopt);
    auto events = h.events.all();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "analysis-progress");
    EXPECT_EQ(dump_json(events.front().payload), R"({"phase":"load","done":0,"total":4})");
    const auto names = h.events.names();
    // Drops the leading progress event. For a finished run the three names become "analysis-done"
    // and "thumb-progress", which also proves that nothing else was sent.
    std::vector<std::string> rest(names.begin() + 1, names.end());
    EXPECT_EQ(rest, c.ending);
    ASSERT_GE(events.size(), 2u);
    // With a single progress report at index 0, the end event is at index 1.
    EXPECT_EQ(events[1].payload, c.payload);
    EXPECT_FALSE(events[1].running) << "the slot is emptied before the end event";
    const std::string log = test_log.text().substr(log_before);
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr(" ERROR analysis: the stored rows do not add up\n"));
    } else {
      // The absence of any "analysis:" text shows that a cancel is not logged as an error.
      EXPECT_THAT(log, Not(HasSubstr("analysis:")));
    }
  }
}

TEST(AnalysisThread, RunsWithThisSystemsFoldersAndDiskKeys) {
  Harness h;
  h.run_once();
  ASSERT_TRUE(h.fake.options);
  const auto& o = *h.fake.options;
  EXPECT_EQ(o.side_store_dir, h.s.data_roots.roots.front() / "side");
  EXPECT_EQ(o.thumbs_dir, h.s.data_roots.roots.front() / "thumbs");
  // The start was not a resumed one, and the option is still set: it does not follow the resumed
  // argument of start_analysis_job.
  EXPECT_TRUE(o.resume);
  ASSERT_TRUE(o.volume_key) << "the disk lanes follow the mount points";
  // The subfolder is not created here. A path below the temporary folder has to get the same key
  // as the folder itself.
  EXPECT_EQ(o.volume_key(h.dir.path().string()), o.volume_key((h.dir / "sub").string()));
}

TEST(AnalysisThread, ThumbnailRefusalFollowsTheFinishedRun) {
  Harness h;
  try {
    // Unwinding through this guard poisons the thumbnail slot only. The comparison has its own
    // slot and can still start, so the refusal shows up after its end.
    auto g = h.s.thumbnails.lock();
    throw std::runtime_error("failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  h.run_once();
  wait_until([&] { return h.events.find("thumb-error").has_value(); });
  // The exact list shows that the refusal adds an event of its own and does not turn the finished
  // comparison into an error.
  EXPECT_THAT(h.events.names(), ElementsAre("analysis-progress", "analysis-done", "thumb-error"));
  EXPECT_EQ(h.events.find("thumb-error")->payload, Json("poisoned lock: another task failed inside"));
  EXPECT_EQ(stored_state(h.s), std::nullopt) << "the comparison's result stands";
}

// A test host's hold: the run waits after its first report of the phase
// with enough done, until the hold is lifted or the run is cancelled.
TEST(AnalysisThread, HeldAtAPhaseUntilReleasedOrCancelled) {
  const struct {
    const char* name;
    const char* phase;
    std::uint64_t min_done;
    bool cancel;      // else the hold is lifted
    int held_after;   // reports made when it waits; -1: never held
  } cases[] = {
      {"lifted", "verdicts", 1, false, 1},
      {"cancelled", "verdicts", 0, true, 0},
      {"another phase", "merge", 0, false, -1},
      {"never enough done", "verdicts", 9, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto gate = std::make_shared<AnalysisGate>();
    // Set before the start, or the run could pass its first report before there is a hold.
    gate->hold(c.phase, c.min_done);
    h.s.set_analysis_gate(gate);
    std::atomic<int> reports_done{0};
    h.s.set_analysis_runner([&](App& a, AppState& st, const AnalysisHandOver& ho) {
      run_analysis_thread(a, st, ho,
                          [&](db::JobDatabase&, std::int64_t, const analysis::AnalysisSettings&,
                              const analysis::RunOptions&, analysis::ProgressReporter& progress,
                              const CancelFlag&) -> std::expected<analysis::AnalysisSummary, analysis::RunError> {
                            progress.report("verdicts", 0, 5);
                            // Counted after report returns, so a report that is being held is not
                            // yet in the number.
                            ++reports_done;
                            // Waits longer than the progress interval, so that the second report
                            // does not come too soon after the first to be passed on.
                            std::this_thread::sleep_for(analysis::kProgressInterval + 20ms);
                            progress.report("verdicts", 3, 5);
                            ++reports_done;
                            return some_summary();
                          });
    });
    ASSERT_TRUE(start_analysis_job(h.app, h.s));
    if (c.held_after >= 0) {
      // The count is read only once the gate says that a run is waiting. Before that it could
      // still be on its way up.
      wait_until([&] { return gate->held() == 1; });
      EXPECT_EQ(reports_done.load(), c.held_after) << "the run went on while held";
      EXPECT_TRUE(is_analysis_running(h.s));
      if (c.cancel) {
        // The gate stays closed in this case: the stop request alone has to wake the waiting run.
        EXPECT_TRUE(request_stop(h.s.analysis));
      } else {
        gate->open();
      }
    }
    wait_until([&] { return h.events.find("analysis-done").has_value(); });
    EXPECT_EQ(reports_done.load(), 2);
  }
}

// Failures before the run: nothing runs, the stored state stays as it was.
TEST(AnalysisThread, FailuresBeforeTheRunAreReportedAndLogged) {
  test::ProcessLog test_log;
  {
    SCOPED_TRACE("the job database cannot be opened");
    Harness h;
    auto flag = new_cancel_flag();
    **h.s.analysis.lock() = flag;
    const auto log_before = test_log.text().size();
    AnalysisHandOver ho{h.s.data_folder, h.dir / "gone.db", h.s.job_id, flag, false};
    // Called directly on the test's own thread, so everything it does is finished on return and
    // the checks need no waiting.
    run_analysis_thread(h.app, h.s, ho, h.fake.run());
    EXPECT_EQ(h.fake.runs, 0);
    EXPECT_FALSE(h.s.analysis.is_set());
    auto error = h.events.find("analysis-error");
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->running);
    EXPECT_THAT(error->payload.get<std::string>(), HasSubstr("opening the job database"));
    // The log hides the folder names.
    EXPECT_THAT(test_log.text().substr(log_before),
                HasSubstr(" ERROR analysis: opening the job database: the file is missing: "));
  }
  // With "running" refused, the thread fails before the comparison: no runs, and the old
  // "cancelled" stays. With "cancelled" refused, "running" is written and the comparison runs
  // once, but its cancel cannot be stored, so "running" stays.
  const struct {
    const char* name;
    const char* refused;  // the value the settings refuse
    FakeRun::End end;
    int runs;
    const char* after;
  } cases[] = {
      {"running cannot be written", "running", FakeRun::End::done, 0, "cancelled"},
      {"cancelled cannot be written", "cancelled", FakeRun::End::cancelled, 1, "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake.end = c.end;
    {
      auto db = lock_db(h.s);
      // Stored before the triggers exist, and always the value that is not refused, so the final
      // check can tell an unchanged row from a changed one.
      ASSERT_TRUE(db::put_setting(**db, h.s.job_id, db::kSettingAnalysisState,
                                  std::string_view(c.refused) == "running" ? "cancelled" : "running"));
    }
    // Inserts and updates each get a trigger, so the refusal works whichever way the setting is
    // written. Other values still pass. RAISE(ABORT) fails the statement, and its text is what the
    // error event is searched for.
    h.sql(fmt::format("CREATE TRIGGER refuse_ins BEFORE INSERT ON settings WHEN NEW.value='{0}' "
                      "BEGIN SELECT RAISE(ABORT, 'settings refused {0}'); END;"
                      "CREATE TRIGGER refuse_upd BEFORE UPDATE ON settings WHEN NEW.value='{0}' "
                      "BEGIN SELECT RAISE(ABORT, 'settings refused {0}'); END;",
                      c.refused));
    const auto log_before = test_log.text().size();
    h.run_once();
    wait_until([&] { return !h.s.analysis.is_set(); });
    EXPECT_EQ(h.fake.runs, c.runs);
    auto error = h.events.find("analysis-error");
    ASSERT_TRUE(error);
    EXPECT_THAT(error->payload.get<std::string>(), HasSubstr(std::string("settings refused ") + c.refused));
    EXPECT_FALSE(h.events.find("analysis-cancelled")) << "the write's failure replaces the cancel";
    EXPECT_THAT(test_log.text().substr(log_before), HasSubstr(" ERROR analysis: "));
    EXPECT_EQ(stored_state(h.s), std::optional<std::string>(c.after));
  }
}

}  // namespace
}  // namespace pm::app
