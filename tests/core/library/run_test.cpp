#include "core/library/run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/db/accessors.hpp"
#include "tests/support/job_db.hpp"

namespace pm::library {
namespace {

class RunRecord : public test::JobDatabaseTest {};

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
  ASSERT_TRUE(db_.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, elapsed_secs, "
                       "error) VALUES(7, '/lib/\xff', 'failed', 'verify', 1, 2, 12.5, 'disk full')"));
  auto run = load_apply_run(db_, 7);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, (ApplyRun{"/lib/\xff", "failed", "verify", 12.5, "disk full", std::nullopt}));
}

}  // namespace
}  // namespace pm::library
