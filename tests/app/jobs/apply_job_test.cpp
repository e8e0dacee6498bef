// The build thread's start and end around its slot: the refusals in their
// order, a thread that cannot start, a build that ends before its phases
// (its last progress says failed), and a finished build whose slot, status
// and side-store scratch files are gone when its events arrive.
#include "app/jobs/apply_job.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/db/accessors.hpp"
#include "core/hash/hash.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/events.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

// Records each event with whether the build still showed as running and
// whether a status was still stored.
class SlotEvents : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
    bool running = false;
    bool status_stored = false;
  };
  void watch(AppState* s) { state_ = s; }
  // Both facts are read before the event is stored and without the sink's mutex held. The waiter
  // is notified after the push, so it finds the new event when it wakes.
  void emit(std::string_view name, const Json& payload) override {
    AppState* s = state_.load();
    const bool running = s && s->apply.is_set();
    // Stays false without a watched state, with an empty status, and also when the status lock is
    // refused.
    bool stored = false;
    if (s)
      if (auto g = s->apply_status.lock()) stored = **g != nullptr;
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload, running, stored});
    }
    cv_.notify_all();
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits for an "apply-progress" whose state is one of the ends.
  bool wait_for_end() {
    // True as soon as an end is in the record, even one that came before the call, and false after
    // 30 seconds without one. Any state other than "running" counts as an end. The slot can still
    // be set at that moment, so tests call wait_until_idle afterwards.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& e : events_)
        if (e.name == "apply-progress" && e.payload["state"] != "running") return true;
      return false;
    });
  }

 private:
  std::atomic<AppState*> state_{nullptr};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class ApplyJobTest : public ::testing::Test {
 protected:
  void start_state(ThreadLauncher launch = {}) {
    state_ = test::new_test_state(dir_, std::move(launch));
    sink_.watch(state_.get());
  }
  // Shuts the state down while the sink and the folder that a build may still use exist.
  void TearDown() override {
    if (state_) state_->shutdown();
  }
  void set_library(const std::string& folder) {
    auto db = lock_db(*state_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::put_setting(**db, state_->job_id, db::kSettingLibrary, folder));
    // The month layout decides the target path: a photo dated 2021-07-04 goes to 2021/2021-07
    // below the library.
    ASSERT_TRUE(db::put_setting(**db, state_->job_id, db::kSettingLayout, "month"));
  }
  // One kept photo in a source folder.
  void add_photo() {
    // The file on disk and its row have to agree: "alpha" is 5 bytes long, and the stored hash is
    // taken from the same text.
    const auto src = dir_ / "src";
    std::filesystem::create_directories(src);
    std::ofstream(src / "a.jpg", std::ios::binary) << "alpha";
    auto db = lock_db(*state_);
    ASSERT_TRUE(db);
    test::add_source(**db, state_->job_id, 1, src.string());
    test::FileRow row;
    row.job_id = state_->job_id;
    row.rel_path = "a.jpg";
    row.size = 5;
    row.blake3 = hash::blake3_hex("alpha");
    row.best_date = "2021-07-04T10:00:00";
    const auto id = test::add_file(**db, row);
    test::add_ledger(**db, state_->job_id, id, "kept");
  }
  // Looks 3000 times with 10 milliseconds between, so for about 30 seconds. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void wait_until_idle() {
    for (int i = 0; i < 3000 && state_->apply.is_set(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(state_->apply.is_set());
  }

  test::TempDir dir_;
  SlotEvents sink_;
  App app_{&sink_, nullptr};
  std::unique_ptr<AppState> state_;
};

TEST_F(ApplyJobTest, RefusalsComeInTheirOrderAndLeaveTheSlotEmpty) {
  struct Case {
    const char* name;
    bool apply, scan, analysis, backup, library;
    std::string refusal;  // empty: already running
  };
  // Rows with several conditions fix the order of the checks. The first has every slot taken and
  // no library, yet reports the running build. The second has a scan and a backup and names the
  // scan. The fourth has a backup and no library and names the backup.
  const Case cases[] = {
      {"a running build comes first", true, true, true, true, false, ""},
      {"a scan before a backup", false, true, false, true, true, std::string(kApplyWaitForScan)},
      {"the comparison", false, false, true, true, true, std::string(kApplyWaitForScan)},
      {"a backup", false, false, false, true, false, std::string(kApplyBackupRunning)},
      {"no library chosen", false, false, false, false, false, std::string(kApplyNoLibrary)},
  };
  start_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guard ends with the lambda, so the slot is unlocked again before the job is started.
    const auto put = [](auto& slot, bool on, auto record) {
      auto g = slot.lock();
      ASSERT_TRUE(g);
      **g = on ? record : nullptr;
    };
    // Kept so that the test can check by pointer that the slot still holds this very flag after
    // the second start.
    const auto running = new_cancel_flag();
    put(state_->apply, c.apply, running);
    put(state_->scan, c.scan, std::make_shared<ScanToken>());
    put(state_->analysis, c.analysis, new_cancel_flag());
    put(state_->backup, c.backup, new_cancel_flag());
    {
      auto db = lock_db(*state_);
      ASSERT_TRUE(db);
      // Removes the library left by the case before, so each row starts from its own setting.
      ASSERT_TRUE((*db)->exec("DELETE FROM settings WHERE key='library'"));
      if (c.library) {
        ASSERT_TRUE(db::put_setting(**db, state_->job_id, db::kSettingLibrary, (dir_ / "lib").string()));
      }
    }
    const auto started = start_apply_job(app_, *state_);
    if (c.refusal.empty()) {
      ASSERT_TRUE(started) << started.error();
      // A build that already runs is a successful answer with its own value, not an error.
      EXPECT_EQ(*started, ApplyStart::already_running);
      EXPECT_EQ(state_->apply.share(), running);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), c.refusal);
      EXPECT_FALSE(state_->apply.is_set());
    }
    for (auto* slot : {&state_->apply, &state_->analysis, &state_->backup}) slot->clear();
    state_->scan.clear();
  }
  // A refusal is told only through the return value: none of the cases sent an event.
  EXPECT_TRUE(sink_.all().empty());
}

TEST_F(ApplyJobTest, AThreadThatCannotStartLeavesTheSlotEmpty) {
  start_state([](std::function<void()>) -> Result<std::thread> { return fail("Resource temporarily unavailable"); });
  // Without a library the start would be refused for that reason, before the launcher is tried.
  set_library((dir_ / "lib").string());
  const auto started = start_apply_job(app_, *state_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Resource temporarily unavailable");
  EXPECT_FALSE(state_->apply.is_set());
}

TEST_F(ApplyJobTest, ABuildThatEndsBeforeItsPhasesSaysFailedThenSendsTheError) {
  start_state();
  add_photo();
  // Known, but refused by the build's own check of the folder.
  set_library((dir_ / "src" / "lib").string());
  const auto started = start_apply_job(app_, *state_);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, ApplyStart::started);
  ASSERT_TRUE(sink_.wait_for_end());
  wait_until_idle();
  const auto events = sink_.all();
  // Exactly two: the last progress, which carries the failure, and then the error event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "apply-progress");
  EXPECT_EQ(events[0].payload["state"], "failed");
  EXPECT_EQ(events[0].payload["error"], "inside_source");
  EXPECT_EQ(events[1].name, "apply-error");
  EXPECT_EQ(events[1].payload, "inside_source");
  // The error goes out once the slot and the stored status are empty.
  EXPECT_FALSE(events[1].running);
  EXPECT_FALSE(events[1].status_stored);
}

TEST_F(ApplyJobTest, AFinishedBuildClearsItsSlotStatusAndScratchFiles) {
  start_state();
  add_photo();
  set_library((dir_ / "lib").string());
  const auto side = dir_ / "side";
  std::filesystem::create_directories(side);
  // Two scratch files that differ only in the job number. The finish has to remove the one of this
  // job and leave the one of the next number alone.
  const auto mine = side / ("side-" + std::to_string(state_->job_id) + "-0.pack.pm-scratch");
  const auto other = side / ("side-" + std::to_string(state_->job_id + 1) + "-0.pack.pm-scratch");
  std::ofstream(mine) << "x";
  std::ofstream(other) << "x";
  ASSERT_TRUE(start_apply_job(app_, *state_));
  ASSERT_TRUE(sink_.wait_for_end());
  wait_until_idle();
  state_->shutdown();  // the finish has run
  const auto events = sink_.all();
  ASSERT_FALSE(events.empty());
  // No "apply-error" may be among them, and the payload is printed if one is.
  for (const auto& e : events) EXPECT_EQ(e.name, "apply-progress") << e.payload.dump();
  EXPECT_EQ(events.back().payload["state"], "done");
  EXPECT_EQ(events.back().payload["phase"], "done");
  EXPECT_TRUE(events.front().running);
  auto g = state_->apply_status.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, nullptr);
  // The date 2021-07-04 under the month layout gives 2021/2021-07, and the file keeps its name.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "lib" / "2021" / "2021-07" / "a.jpg"));
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace pm::app
