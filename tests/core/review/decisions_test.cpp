/*
 * Exercises the stored review decisions of a job against a real job database in a temporary
 * directory. The fixture opens a new database for each test, and the tests seed rows through exec
 * and then call the functions under test. They cover saving over an earlier decision, closing
 * decisions once a library build has a row, reading decisions back as the build does, and counting
 * groups still undecided. Rows of a second job appear in several tests to show that each query
 * keeps to its own job.
 */
#include "core/review/decisions.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analysis/decisions.hpp"
#include "tests/support/temp.hpp"

namespace pm::review {
namespace {

class Decisions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
  }
  // A failed assertion here returns from this helper alone; the calling test is marked failed but
  // carries on.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  // Every row as "job group keeper saved source", in key order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto st = db_.prepare(
        "SELECT job_id, group_id, coalesce(keeper_file_id, 'null'), saved_file_ids, source, decided_at "
        "FROM review_decisions ORDER BY job_id, group_id");
    EXPECT_TRUE(st);
    if (!st) return out;
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
      // The save time is selected but left out of the text, because it differs from run to run.
      out.push_back(fmt::format("{} {} {} {} {}", r.int64(0), r.int64(1), r.text(2), r.text(3), r.text(4)));
    }));
    return out;
  }

  // Declared before db_, so it is destroyed after it and the connection goes before its directory.
  test::TempDir dir_;
  db::JobDatabase db_;
};

// The steps build on one another: each expected list includes the rows left by the steps before
// it. The last one turns a bulk row into a user row and clears its keeper.
TEST_F(Decisions, SavingReplacesTheGroupsRowInOneStatement) {
  exec("INSERT INTO review_decisions VALUES(1, 4, 2, '[1]', 'apply_all', 0)");
  const struct {
    const char* name;
    Decision d;
    std::vector<std::string> rows;
  } steps[] = {
      {"a new group", {7, 5, {}}, {"1 4 2 [1] apply_all", "1 7 5 [] user"}},
      {"the same group again", {7, 9, {3, 5}}, {"1 4 2 [1] apply_all", "1 7 9 [3,5] user"}},
      {"over a bulk decision, no keeper", {4, std::nullopt, {6}}, {"1 4 null [6] user", "1 7 9 [3,5] user"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(save_review_decision(db_, 1, s.d));
    EXPECT_EQ(rows(), s.rows);
  }
  // The smallest time is taken so that one check covers every user row, including group 4, which
  // was seeded with 0.
  auto at = db_.query_int64("SELECT min(decided_at) FROM review_decisions WHERE source='user'");
  ASSERT_TRUE(at && *at);
  EXPECT_GT(**at, 1'700'000'000) << "the time of the save";
}

TEST_F(Decisions, ClosedOnceTheJobsLibraryBuildStarted) {
  EXPECT_TRUE(ensure_decisions_open(db_, 1));
  exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES(2, '/l', 'x', 'y', 0, 0)");
  EXPECT_TRUE(ensure_decisions_open(db_, 1)) << "another job's build";
  // Even a failed build closes the decisions: the row's existence for the job counts, not its
  // state.
  exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES(1, '/l', 'failed', "
       "'copy', 0, 0)");
  auto open = ensure_decisions_open(db_, 1);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), "apply_started: decisions cannot change once the library is being built");
}

TEST_F(Decisions, ReadBackWithTheBuildsParse) {
  // Unreadable saved ids give an empty list while the keeper, 8, is kept, and the load still
  // succeeds. Job 2 reuses group 4 with other values, which must not leak in.
  exec("INSERT INTO review_decisions VALUES(1, 4, 2, '[3,9]', 'user', 0), (1, 5, NULL, '[]', 'user', 0), "
       "(1, 6, 8, 'not json', 'user', 0), (2, 4, 1, '[1]', 'user', 0)");
  auto read = load_review_decisions(db_, 1);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::map<std::int64_t, Decision>{
                       {4, {4, 2, {3, 9}}}, {5, {5, std::nullopt, {}}}, {6, {6, 8, {}}}}));
  auto build = analysis::load_review_decisions(db_, 1);
  ASSERT_TRUE(build);
  for (const auto& [group, d] : *build) {
    EXPECT_EQ(read->at(group).keeper_file_id, d.keeper);
    EXPECT_EQ(read->at(group).saved_file_ids, d.saved);
  }
}

TEST_F(Decisions, UndecidedCountsOnlyReviewedGroupsWithoutARow) {
  // Group 2 has a user row, group 5 a bulk row, group 4 is automatic and group 6 belongs to job 2.
  // Group 1 stays undecided because its row is for job 2.
  exec("INSERT INTO analysis_groups(id, job_id, class, auto, files, bytes) VALUES "
       "(1, 1, 'burst', 0, 1, 0), (2, 1, 'burst', 0, 1, 0), (3, 1, 'screenshot', 0, 1, 0), "
       "(4, 1, 'duplicate', 1, 1, 0), (5, 1, 'lookalike', 0, 1, 0), (6, 2, 'burst', 0, 1, 0);"
       "INSERT INTO review_decisions VALUES(1, 2, 9, '[]', 'user', 0), (1, 5, 9, '[]', 'apply_all', 0), "
       "(2, 1, 9, '[]', 'user', 0)");
  auto n = count_undecided_groups(db_, 1);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u) << "groups 1 and 3";
}

}  // namespace
}  // namespace pm::review
