// The gate commands on a real AppState: the overall verdict and its
// explanation, the reply's shape, unknown sources, and the id argument.
#include "app/commands/gate.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/state.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using ::testing::HasSubstr;

// Each test builds its own, so no rows pass between tests. Members are destroyed in reverse order:
// the dispatcher goes before the App it was given, and the temporary directory goes last, after
// the state made on it.
struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_gate_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  AppState& state() { return *app.state(); }
  std::int64_t job() { return state().job_id; }
  Result<Json> call(const char* cmd, Json args) { return d->call(cmd, std::move(args)); }

  // Source `id` of job `job` (0: the current one) holding files with these
  // ledger outcomes (null: none), each kept one with its library copy.
  void add_source(std::int64_t id, std::vector<const char*> outcomes, std::int64_t job = 0) {
    // The result wraps a handle to the connection, hence **db for the database itself. A fatal
    // assertion here leaves only this helper; the calling test carries on.
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    const std::int64_t j = job ? job : this->job();
    test::add_source(**db, j, id, fmt::format("/photos/{}", id));
    int n = 0;
    for (const char* outcome : outcomes) {
      test::FileRow row;
      row.job_id = j;
      row.source_id = id;
      // Numbering keeps the paths distinct within a source: {"kept", nullptr} gives f0.jpg with a
      // ledger entry and f1.jpg without one.
      row.rel_path = fmt::format("f{}.jpg", n++);
      const std::int64_t file = test::add_file(**db, row);
      if (!outcome) continue;
      test::add_ledger(**db, j, file, outcome);
      // The file id is used twice, so file 7 gets dest_path d7 and no two copies share a
      // destination. Any non-null outcome reaches this insert; the tests here pass only "kept".
      ASSERT_TRUE((*db)->exec(fmt::format(
          "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES ({0},{1},'d{0}','h',1)", file, j)));
    }
  }
  bool has_table(const char* name) {
    auto db = lock_db(state());
    auto n = (*db)->query_int64(fmt::format("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='{}'", name));
    // Three layers: the query ran, it returned a row, and the count in that row is 1.
    return n && *n && **n == 1;
  }
};

TEST(GateStatus, NoSourcesIsNeverSafe) {
  Harness h;
  auto r = h.call("gate_status", Json::object());
  ASSERT_TRUE(r) << r.error();
  // With no sources, a check that each source passes would hold trivially, so the verdict for the
  // empty list is pinned as false. Comparing the text also fixes the key order.
  EXPECT_EQ(dump_json(*r), R"({"safe":false,"sources":[],"explanation":"No sources yet."})");
  EXPECT_TRUE(h.has_table("verify_runs"));
  EXPECT_TRUE(h.has_table("backup_runs"));
}

TEST(GateStatus, ExplainsWithTheEarliestFailingPositionFirst) {
  Harness h;
  h.add_source(1, {"kept"});
  // The count in the expected explanation belongs to this source alone: two files, one with an
  // outcome, so 1 of 2. Counting over the whole job would give 1 of 3.
  h.add_source(2, {"kept", nullptr});
  h.add_source(3, {nullptr}, /*job=*/99);  // another job's source is never listed
  auto r = h.call("gate_status", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["safe"], false);
  ASSERT_EQ((*r)["sources"].size(), 2u);
  EXPECT_EQ((*r)["sources"][0]["source_id"], 1);
  EXPECT_EQ((*r)["sources"][1]["source_id"], 2);
  // The second source's ledger reason comes before every source's build
  // and backup reasons.
  EXPECT_EQ((*r)["explanation"], "1 of 2 files have no outcome yet.");

  // With every ledger complete, the library's own reason explains.
  Harness fine;
  fine.add_source(1, {"kept"});
  auto rf = fine.call("gate_status", Json::object());
  ASSERT_TRUE(rf) << rf.error();
  EXPECT_EQ((*rf)["explanation"], "Your new library hasn't been built yet.");
}

TEST(SourceGate, ReplyShape) {
  Harness h;
  h.add_source(4, {"kept"});
  auto r = h.call("source_gate", {{"sourceId", 4}});
  ASSERT_TRUE(r) << r.error();
  // The explanation joins the reasons of the failing items, in list order, behind a sentence with
  // the path; the passing ledger reason is left out. gate_status, by contrast, gives a single
  // reason.
  EXPECT_EQ(dump_json(*r),
            R"({"source_id":4,"source_path":"/photos/4","source_kind":"folder","safe":false,"items":[)"
            R"({"id":"ledger_complete","pass":true,"reason":"All 1 files are accounted for.","at":null},)"
            R"({"id":"library_verified","pass":false,"reason":"Your new library hasn't been built yet.","at":null},)"
            R"({"id":"second_copy","pass":false,"reason":"Back up the new library once it is finished.","at":null}],)"
            R"("explanation":"Not safe to erase /photos/4 yet. Your new library hasn't been built yet. Back up the new )"
            R"(library once it is finished."})");
}

TEST(SourceGate, IdArgumentAndUnknownSources) {
  Harness h;
  h.add_source(4, {"kept"});
  // This source does exist, so the case for id 5 shows that the lookup also goes by job and
  // answers just as for id 6, which has no row.
  h.add_source(5, {"kept"}, /*job=*/99);
  const struct {
    const char* name;
    // Held as JSON so that one column carries signed, unsigned, real and text values. Both i64
    // limits are accepted as arguments and fail only at the lookup; 2^63, one more than
    // 9223372036854775807, needs an unsigned value and is refused as an argument.
    Json id;
    const char* error;  // null: answers a checklist
  } cases[] = {
      {"a source of the job", 4, nullptr},
      {"a source of another job", 5, "unknown_source"},
      {"no such source", 6, "unknown_source"},
      {"the largest i64", std::numeric_limits<std::int64_t>::max(), "unknown_source"},
      {"the smallest i64", std::numeric_limits<std::int64_t>::min(), "unknown_source"},
      {"one above the largest i64", std::uint64_t{1} << 63,
       "invalid args `sourceId` for command `source_gate`: invalid value: integer `9223372036854775808`, expected a "
       "signed 64-bit integer (i64)"},
      {"a real number", 1.5,
       "invalid args `sourceId` for command `source_gate`: invalid type: number 1.5, expected a signed 64-bit integer "
       "(i64)"},
      {"a text", "7",
       "invalid args `sourceId` for command `source_gate`: invalid type: string \"7\", expected a signed 64-bit "
       "integer (i64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call("source_gate", {{"sourceId", c.id}});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["source_id"], c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto missing = h.call("source_gate", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("invalid args `sourceId` for command `source_gate`"));
}

}  // namespace
}  // namespace pm::app
