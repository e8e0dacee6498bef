/*
 * Checks how the progress of an apply job is counted, sent out and rebuilt. The tracker tests
 * drive an ApplyTracker with a clock moved by hand and collect what emit() passes to its two
 * callbacks, so times and send intervals are exact and need no waiting. The JSON test compares the
 * full text, key order included. The Snapshot tests fill a job database and expect
 * apply_status_snapshot() to derive a status from the records alone.
 */
#include "core/apply/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::apply {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A monotonic clock the test moves by hand.
struct FakeClock {
  Clock::time_point now = Clock::time_point(100s);
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

struct Recorded {
  std::vector<ApplyStatus> stored, sent;
  // Both callbacks write into this object, so a Recorded must outlive its tracker; the tests
  // declare it first. The same holds for FakeClock and the function from fn().
  ApplyStatusSink sink() {
    return {[this](const ApplyStatus& s) { stored.push_back(s); }, [this](const ApplyStatus& s) { sent.push_back(s); }};
  }
};

// The estimate is the work left divided by the rate since this start. In the first case 250 units
// in 5 s give 50 per second, and 1100 - 350 = 750 units left take 15 s. Earlier work counts in
// work_done but not in the rate. There is no estimate before 2 s or while nothing was done, and
// work_done is capped: 100 + 1500 becomes 1100, with 0 s left.
TEST(ApplyTracker, WorkAndEstimate) {
  const struct {
    const char* name;
    std::uint64_t before, remaining, since;
    std::chrono::milliseconds after;
    std::uint64_t work_done, work_total;
    std::optional<double> eta;
  } cases[] = {
      {"a quarter of the rest done in 5 s", 100, 1000, 250, 5000ms, 350, 1100, 15.0},
      {"within the first 2 s", 100, 1000, 250, 1999ms, 350, 1100, std::nullopt},
      {"exactly 2 s", 0, 1000, 500, 2000ms, 500, 1000, 2.0},
      {"nothing done since the start", 100, 1000, 0, 60000ms, 100, 1100, std::nullopt},
      {"more counted than planned", 100, 1000, 1500, 5000ms, 1100, 1100, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Recorded rec;
    ApplyTracker t(rec.sink(), 40.0, c.before, c.remaining, clock.fn());
    clock.now += c.after;
    t.work_since = c.since;
    t.emit();
    ASSERT_EQ(rec.stored.size(), 1u);
    const auto& s = rec.stored.back();
    EXPECT_EQ(s.work_done, c.work_done);
    EXPECT_EQ(s.work_total, c.work_total);
    EXPECT_EQ(s.eta_secs, c.eta);
    // The 40 s given to the constructor are time already spent; time since this start is added, so
    // the first case reports 45.
    EXPECT_DOUBLE_EQ(s.elapsed_secs, 40.0 + std::chrono::duration<double>(c.after).count());
  }
}

TEST(ApplyTracker, AClockThatWentBackCountsAsNoTime) {
  FakeClock clock;
  Recorded rec;
  ApplyTracker t(rec.sink(), 7.5, 0, 1000, clock.fn());
  // The clock now stands 10 s before the tracker's start. The negative span counts as zero, so
  // elapsed time stays at 7.5 instead of dropping to -2.5, and there is no rate to estimate from.
  clock.now -= 10s;
  t.work_since = 10;
  t.emit();
  EXPECT_EQ(rec.stored.back().elapsed_secs, 7.5);
  EXPECT_EQ(rec.stored.back().eta_secs, std::nullopt);
}

TEST(ApplyTracker, SendsChangesAtOnceAndTheRestAtMostEveryQuarterSecond) {
  struct Step {
    std::chrono::milliseconds advance;
    const char* state;  // null: unchanged
    const char* phase;  // null: unchanged
    bool sent;
  };
  // In the last case the updates fall at 0, 200, 400 and 600 ms. The one at 400 is sent because
  // 400 ms have passed since the one at 0; the one at 600 is held back because only 200 ms have
  // passed since 400.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"first update", {{0ms, nullptr, nullptr, true}}},
      {"same phase too soon, then due",
       {{0ms, nullptr, nullptr, true}, {249ms, nullptr, nullptr, false}, {1ms, nullptr, nullptr, true}}},
      {"a new phase at once", {{0ms, nullptr, nullptr, true}, {10ms, nullptr, "verify", true}}},
      {"a new state at once", {{0ms, nullptr, nullptr, true}, {10ms, "paused", nullptr, true}}},
      {"the interval counts from the last one sent",
       {{0ms, nullptr, nullptr, true},
        {200ms, nullptr, nullptr, false},
        {200ms, nullptr, nullptr, true},
        {200ms, nullptr, nullptr, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Recorded rec;
    ApplyTracker t(rec.sink(), 0, 0, 100, clock.fn());
    // Set directly and not through set_phase(), which would emit by itself and use up the first
    // update.
    t.status.phase = "copy";
    std::size_t sent = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& s = c.steps[i];
      clock.now += s.advance;
      if (s.state) t.status.state = s.state;
      if (s.phase) t.status.phase = s.phase;
      t.emit();
      if (s.sent) ++sent;
      EXPECT_EQ(rec.sent.size(), sent);
      EXPECT_EQ(rec.stored.size(), i + 1);  // every update is stored
    }
  }
}

TEST(ApplyTracker, ANewPhaseResetsItsCountersAndIsSent) {
  FakeClock clock;
  Recorded rec;
  ApplyTracker t(rec.sink(), 0, 0, 100, clock.fn());
  t.set_phase("copy", 3, 300);
  t.status.done_files = 3;
  t.status.done_bytes = 300;
  // 1 ms is far below the send interval, so the second send can come only from the change of
  // phase.
  clock.now += 1ms;
  t.set_phase("recovery", 1, 50);
  ASSERT_EQ(rec.sent.size(), 2u);
  const auto& s = rec.sent.back();
  EXPECT_EQ(s.phase, "recovery");
  EXPECT_EQ(s.done_files, 0u);
  EXPECT_EQ(s.done_bytes, 0u);
  EXPECT_EQ(s.total_files, 1u);
  EXPECT_EQ(s.total_bytes, 50u);
}

TEST(ApplyStatusJson, KeysInOrderAndRealsAsReals) {
  // The initializers follow the order of the JSON keys. An infinite estimate becomes null, as JSON
  // has no number for it, and whole values such as 15.0 must not shrink to 15.
  const struct {
    const char* name;
    ApplyStatus status;
    std::string json;
  } cases[] = {
      {"before the first phase", ApplyStatus{"running", "", 0, 0, 0, 0, std::nullopt, 0, 10, 0, 0.0, std::nullopt},
       R"({"state":"running","phase":"","done_files":0,"total_files":0,"done_bytes":0,"total_bytes":0,)"
       R"("eta_secs":null,"work_done":0,"work_total":10,"verified_files":0,"elapsed_secs":0.0,"error":null})"},
      {"whole seconds keep a fraction",
       ApplyStatus{"running", "copy", 1, 4, 100, 400, 15.0, 350, 1100, 2, 42.25, std::nullopt},
       R"({"state":"running","phase":"copy","done_files":1,"total_files":4,"done_bytes":100,"total_bytes":400,)"
       R"("eta_secs":15.0,"work_done":350,"work_total":1100,"verified_files":2,"elapsed_secs":42.25,"error":null})"},
      {"failed, estimate not finite",
       ApplyStatus{"failed", "copy", 0, 0, 0, 0, std::numeric_limits<double>::infinity(), 0, 0, 0, 0.1,
                   "No space left on device"},
       R"({"state":"failed","phase":"copy","done_files":0,"total_files":0,"done_bytes":0,"total_bytes":0,)"
       R"("eta_secs":null,"work_done":0,"work_total":0,"verified_files":0,"elapsed_secs":0.1,)"
       R"("error":"No space left on device"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(apply_status_json(c.status)), c.json);
  }
}

class Snapshot : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, (dir_ / "src").native());
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test records the failure and
  // runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }
  std::int64_t file(std::int64_t size, const std::string& outcome) {
    test::FileRow row;
    row.rel_path = "f" + std::to_string(++n_);
    row.size = size;
    row.blake3 = std::string(64, 'a');
    const auto id = test::add_file(db_, row);
    test::add_ledger(db_, 1, id, outcome);
    return id;
  }
  int n_ = 0;
};

TEST_F(Snapshot, RebuiltFromTheRecords) {
  // Two kept files copied (one read back), one kept file still to copy.
  const auto a = file(100, "kept");
  const auto b = file(30, "kept");
  file(7, "kept");
  // The library row of the first file says 120 bytes where its file row says 100. The expected 230
  // is 100 + 30 copied plus 100 read back, so work is counted by the file row's size.
  exec("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES(" + std::to_string(a) +
       ", 1, 'a', 'h', 120), (" + std::to_string(b) + ", 1, 'b', 'h', 30)");
  exec("INSERT INTO library_verified(file_id, job_id, ok) VALUES(" + std::to_string(a) + ", 1, 1)");

  const struct {
    const char* name;
    const char* state;
    const char* error;  // null: none
    const char* shown;
    std::uint64_t work_total;
  } cases[] = {
      // Done: 130 copied + 100 read back. Otherwise add 30 to read back and
      // the file still to copy, twice.
      {"left running by a closed application", "running", nullptr, "paused", 230 + 30 + 14},
      {"paused", "paused", nullptr, "paused", 230 + 30 + 14},
      {"failed", "failed", "disk full", "failed", 230 + 30 + 14},
      {"done", "done", nullptr, "done", 230},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM apply_runs");
    auto st = db_.prepare(
        "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, elapsed_secs, error) "
        "VALUES(1, '/lib', ?1, 'verify', 1, 2, 61.5, ?2)");
    ASSERT_TRUE(st);
    st->bind_text(1, c.state);
    if (c.error) st->bind_text(2, c.error);
    else st->bind_null(2);
    ASSERT_TRUE(st->run());
    auto s = apply_status_snapshot(db_, 1);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->has_value());
    // The counters of the current phase and the estimate are expected as zero and empty;
    // verified_files is 1 for the one file read back.
    ApplyStatus want{c.shown, "verify", 0, 0, 0, 0, std::nullopt, 230, c.work_total, 1, 61.5, std::nullopt};
    if (c.error) want.error = c.error;
    EXPECT_EQ(**s, want);
  }
}

TEST_F(Snapshot, NoneWithoutARunRow) {
  auto s = apply_status_snapshot(db_, 1);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, std::nullopt);
}

}  // namespace
}  // namespace pm::apply
