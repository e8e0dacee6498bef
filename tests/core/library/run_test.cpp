/*
 * Checks a job's build record against a test database: which library folder the job resolves to,
 * how its apply_runs row loads, and what an update changes. Rows are mostly written with plain SQL
 * and read back through the library's functions, so a mixed-up column shows. Job 7 is the one
 * under test throughout.
 */
#include "core/library/run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/accessors.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::library {
namespace {

class RunRecord : public test::JobDatabaseTest {};

// A folder in the run row outranks the setting, so changing the choice later does not move a build
// that has a row. With neither present the call still succeeds and returns an empty optional.
TEST_F(RunRecord, TheBuildsFolderWinsOverTheChosenOne) {
  const struct {
    const char* name;
    const char* setting;  // null: none
    const char* run_sql;  // null: no run row
    std::optional<std::string> library;
  } cases[] = {
      {"nothing chosen", nullptr, nullptr, std::nullopt},
      {"chosen only", "/chosen", nullptr, "/chosen"},
      {"the build's folder after the choice changed", "/changed",
       "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
       "VALUES(7, '/built', 'done', 'done', 1, 2)",
       "/built"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.exec("DELETE FROM apply_runs; DELETE FROM settings"));
    if (c.setting) {
      ASSERT_TRUE(db::put_setting(db_, 7, db::kSettingLibrary, c.setting));
    }
    if (c.run_sql) {
      ASSERT_TRUE(db_.exec(c.run_sql));
    }
    // Another job's choice is not this job's.
    ASSERT_TRUE(db::put_setting(db_, 8, db::kSettingLibrary, "/other job"));
    auto root = library_root(db_, 7);
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, c.library);
  }
}

TEST_F(RunRecord, LoadsTheRowAsStored) {
  auto none = load_apply_run(db_, 7);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  // The byte \xff is not valid UTF-8, yet it must come back unchanged, since a Linux path may hold
  // it. The receipt is not set and has to load as an empty optional.
  ASSERT_TRUE(db_.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, elapsed_secs, "
                       "error) VALUES(7, '/lib/\xff', 'failed', 'verify', 1, 2, 12.5, 'disk full')"));
  auto run = load_apply_run(db_, 7);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, (ApplyRun{"/lib/\xff", "failed", "verify", 12.5, "disk full", std::nullopt}));
}

TEST_F(RunRecord, UpdatesStateAndClearsTheError) {
  // A job without a row is no error and gains none.
  ASSERT_TRUE(update_apply_run(db_, 7, "running", "copy", 1.0, std::nullopt));
  auto none = load_apply_run(db_, 7);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // Both stamps start at 1 so that the check below can tell a kept one from a renewed one. The
  // receipt is there to prove that updates leave it alone.
  ASSERT_TRUE(db_.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, receipt) "
                       "VALUES(7, '/lib', 'running', 'copy', 1, 1, '{}')"));
  const struct {
    const char* name;
    const char* state;
    const char* phase;
    double elapsed;
    std::optional<std::string> error;
  } cases[] = {
      {"failed", "failed", "verify", 30.5, "2 copies failed the read-back: a; b"},
      {"resumed: the error goes", "running", "verify", 30.5, std::nullopt},
      {"paused", "paused", "manifest", 41.0, std::nullopt},
  };
  // The cases build on each other in this order: the second shows the error cleared only because
  // the first has stored one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> error;
    // The view points into the table's string, which outlives the call.
    if (c.error) error = *c.error;
    ASSERT_TRUE(update_apply_run(db_, 7, c.state, c.phase, c.elapsed, error));
    auto run = load_apply_run(db_, 7);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(*run, (ApplyRun{"/lib", c.state, c.phase, c.elapsed, c.error, "{}"}));
    // Adds 1 if started_at is unchanged and 2 if updated_at is a present-day Unix time, so an
    // update that left both stamps alone would give 1.
    auto stamps = db_.query_int64("SELECT (started_at=1) + 2*(updated_at>1000000000) FROM apply_runs");
    ASSERT_TRUE(stamps) << stamps.error();
    EXPECT_EQ(*stamps, 3);  // started_at kept, updated_at now
  }
}

}  // namespace
}  // namespace pm::library
