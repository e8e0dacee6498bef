// The naming job's start, end and refusals around the slot, with a stand-in
// client named by the configured path: the end event goes out while the
// slot is still set, a thread that cannot start leaves the slot empty, and
// a poisoned slot is refused.
#include "app/jobs/ai_names_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/db/accessors.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/fake_ai.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using namespace std::chrono_literals;

// Records each event with whether the run still showed as running.
class SlotEvents : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
    // Sampled in the sender's thread before the event is stored, and false as long as no state is
    // watched.
    bool running = false;
  };
  void watch(AppState* s) { state_ = s; }
  // Events of this name throw in the sender's thread, as a fault inside
  // the job would.
  void throw_on(std::string name) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(name);
  }
  // An event chosen to throw leaves before the push, so it is missing from the record. The mutex
  // is let go before the slot is read, so the sink does not hold its own lock while it asks for
  // the slot's state.
  void emit(std::string_view name, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      // An empty throw_on_ matches no named event, which is why throw_on("") switches the fault
      // off again.
      if (name == throw_on_) throw std::runtime_error("the pass broke");
    }
    const bool running = state_ && state_.load()->ai_names.is_set();
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload, running});
  }
  // Returns a copy made under the lock, so a test can walk it while a job still sends.
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::atomic<AppState*> state_{nullptr};
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::string throw_on_;
};

class AiNamesJobTest : public ::testing::Test {
 protected:
  // The state has to exist before the sink can watch it and before the settings can be written.
  // The client's path goes into the settings, so the client is made first.
  void start_state(ThreadLauncher launch = {}) {
    state_ = test::new_test_state(dir_, std::move(launch));
    sink_.watch(state_.get());
    // The root is set for the whole process, not for one state, so TearDown has to put "/" back
    // for the tests that follow.
    set_ai_client_root(dir_ / "no-root");
    client_.emplace(dir_ / "bin", nlohmann::json::array({nlohmann::json::object()}));
    auto db = lock_db(*state_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db::put_setting(**db, state_->job_id, db::kSettingAiNamesEnabled, "1"));
    ASSERT_TRUE(db::put_setting(**db, state_->job_id, db::kSettingAiNamesCliPath, client_->path().string()));
  }
  // Runs before the members are destroyed, while the sink, the folder and the client that a last
  // run may still use are there.
  void TearDown() override {
    if (state_) state_->shutdown();
    set_ai_client_root("/");
  }

  test::TempDir dir_;
  SlotEvents sink_;
  App app_{&sink_, nullptr};
  std::unique_ptr<AppState> state_;
  std::optional<test::FakeAiClient> client_;
};

TEST_F(AiNamesJobTest, FailedRunSendsItsErrorBeforeTheSlotEmpties) {
  start_state();
  {
    // The block ends the lock, so the test no longer holds the database when the run starts.
    auto db = lock_db(*state_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec("DROP TABLE ai_name_suggestions"));
  }
  ASSERT_TRUE(start_ai_names(app_, *state_));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (state_->ai_names.is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(state_->ai_names.is_set());
  const auto events = sink_.all();
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_EQ(last.name, "ai-names-error");
  EXPECT_TRUE(last.running) << "the slot is emptied only after the end event";
  EXPECT_EQ(last.payload["code"], "error");
  EXPECT_NE(last.payload["message"].get<std::string>().find("ai_name_suggestions"), std::string::npos);
  // The run failed on the missing table before it asked the client anything.
  EXPECT_EQ(client_->calls(), 0);
  // The slot is free again: a new run starts.
  ASSERT_TRUE(start_ai_names(app_, *state_));
}

TEST_F(AiNamesJobTest, FailureEscapingThePassSendsItsErrorBeforeTheSlotEmpties) {
  start_state();
  // The first progress event throws inside the run and is not recorded, so the error event is the
  // only one left to count below.
  sink_.throw_on("ai-names-progress");
  ASSERT_TRUE(start_ai_names(app_, *state_));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (state_->ai_names.is_set() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(state_->ai_names.is_set());
  const auto events = sink_.all();
  ASSERT_EQ(events.size(), 1u) << "the panel hears the end of the run";
  EXPECT_EQ(events[0].name, "ai-names-error");
  EXPECT_TRUE(events[0].running) << "the slot is emptied only after the end event";
  EXPECT_EQ(events[0].payload, Json({{"code", "error"}, {"message", "the pass broke"}}));
  sink_.throw_on("");
  ASSERT_TRUE(start_ai_names(app_, *state_));
}

TEST_F(AiNamesJobTest, ThreadThatCannotStartLeavesTheSlotEmpty) {
  start_state([](std::function<void()>) -> Result<std::thread> { return fail("Resource temporarily unavailable"); });
  // The second round shows that the first refused start left nothing behind: it gets the
  // launcher's error again, not an answer about a running job.
  for (int i = 0; i < 2; ++i) {
    auto r = start_ai_names(app_, *state_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Resource temporarily unavailable");
    EXPECT_FALSE(state_->ai_names.is_set());
  }
  EXPECT_FALSE(cancel_ai_names(*state_));
}

TEST_F(AiNamesJobTest, PoisonedSlotIsRefusedAndCancelAnswersFalse) {
  start_state();
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the slot.
    auto g = state_->ai_names.lock();
    throw std::runtime_error("failed while holding the slot");
  } catch (const std::runtime_error&) {
  }
  auto r = start_ai_names(app_, *state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPoisonedLockText);
  EXPECT_FALSE(cancel_ai_names(*state_));
}

// Blanks only decide whether there is a path at all. A path with other characters comes back
// untouched, so " /x/claude " keeps its outer spaces.
TEST(ConfiguredClientPath, BlankMeansNone) {
  EXPECT_EQ(configured_client_path(std::nullopt), std::nullopt);
  EXPECT_EQ(configured_client_path(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(configured_client_path(std::string("")), std::nullopt);
  EXPECT_EQ(configured_client_path(std::string(" /x/claude ")), " /x/claude ");
}

}  // namespace
}  // namespace pm::app
