/*
 * Checks what rename_event refuses, stores and resets, against a job database holding three
 * events. Each call is judged on two sides: the error or plan it gives back, and the rows left in
 * organize_renames. The plan is also reloaded from the database to compare its folder with the one
 * answered. The rename steps of the last test build on each other, so their order matters.
 */
#include "core/organize/rename.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/organize/plan_store.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::organize {
namespace {

constexpr std::int64_t kJob = 1;

// Three named events: Paris and Café start the same day, Rome later.
class RenameEvent : public test::JobDatabaseTest {
 protected:
  // The base set-up comes first, since the rows below go into db_. Both Paris files belong to one
  // event, which the tests address as n:2019:paris.
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, kJob, 1, "/media/Phone");
    kept("Paris", "2019-07-04 08:00:00");
    kept("Paris", "2019-07-04 09:00:00");
    kept("Caf\xc3\xa9", "2019-07-04 10:00:00");
    kept("Rome", "2019-08-01 08:00:00");
  }

  // The running number keeps the two Paris files on separate paths, Paris/IMG_1.jpg and
  // Paris/IMG_2.jpg.
  void kept(const std::string& folder, const std::string& date) {
    test::FileRow row;
    row.rel_path = fmt::format("{}/IMG_{}.jpg", folder, ++files_);
    row.folder_name = folder;
    row.best_date = date;
    test::add_ledger(db_, kJob, test::add_file(db_, row), "kept");
  }

  // Gives the stored renames as key=name in key order. A failed query also yields an empty list,
  // but it has marked the test as failed by then.
  std::vector<std::string> renames() {
    std::vector<std::string> out;
    auto st = db_.prepare("SELECT key, name FROM organize_renames WHERE job_id=?1 ORDER BY key");
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    st->bind(1, kJob);
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) { out.push_back(fmt::format("{}={}", r.text(0), r.text(1))); }));
    return out;
  }

  // Points into plan.events, so the result is valid while that plan lives; null when no key
  // matches.
  static const PlanEvent* find(const OrganizePlan& plan, std::string_view key) {
    for (const auto& e : plan.events)
      if (e.key == key) return &e;
    return nullptr;
  }

  int files_ = 0;
};

TEST_F(RenameEvent, RefusalsWriteNothing) {
  const std::string x81(81, 'x');
  // The clash cases rely on Paris and Café starting the same day: the folder is date plus name, so
  // equal names collide. Case and composition do not count: E followed by a combining acute meets
  // the é of Café, and the message shows the composed É.
  const struct {
    const char* name;
    const char* key;
    std::string to;
    std::string says;
  } cases[] = {
      {"unknown key", "n:2019:lyon", "Lyon", "no event n:2019:lyon"},
      {"key compared byte for byte", "n:2019:PARIS", "Lyon", "no event n:2019:PARIS"},
      {"another folder in other letter case", "n:2019:caf\xc3\xa9", "PARIS",
       "name_taken: another event already uses 2019/2019-07-04 PARIS"},
      {"another folder in other composition", "n:2019:paris", "CAFE\xcc\x81",
       "name_taken: another event already uses 2019/2019-07-04 CAF\xc3\x89"},
      {"a right-to-left override", "n:2019:rome", "Zoo \u202Egpj", std::string(kRenameFormatCharacters)},
      {"a zero width space", "n:2019:rome", "Lake\u200BGarda", std::string(kRenameFormatCharacters)},
      {"only a zero width space", "n:2019:rome", "\u200B", std::string(kRenameFormatCharacters)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto renamed = rename_event(db_, kJob, c.key, c.to);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), c.says);
    EXPECT_TRUE(renames().empty());
  }
}

TEST_F(RenameEvent, RefusedOnceTheBuildStartedEvenUnchanged) {
  ASSERT_TRUE(db_.exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                       "VALUES(1, '/lib', 'running', 'copy', 0, 0)"));
  // Paris is the name the event already has, and the empty name is a reset with nothing stored.
  // Neither would change anything, yet both are refused too.
  for (const char* to : {"Lyon", "Paris", ""}) {
    SCOPED_TRACE(to);
    auto renamed = rename_event(db_, kJob, "n:2019:paris", to);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), kRenameApplyStarted);
  }
  EXPECT_TRUE(renames().empty());
}

TEST_F(RenameEvent, StoredReplacedAndResetInTurn) {
  const std::string x80(80, 'x');
  // Each step renames the Rome event and sees the plan it answers.
  const struct {
    const char* name;
    std::string to;
    std::string event_name;
    std::string folder;
    bool renamed;
  } steps[] = {
      {"a name of its own", "Lake Garda", "Lake Garda", "2019/2019-08-01 Lake Garda", true},
      {"a second name replaces the first", "Verona", "Verona", "2019/2019-08-01 Verona", true},
      {"blanks reset", " \t\u3000", "Rome", "2019/2019-08-01 Rome", false},
      {"a reset with nothing stored changes nothing", "", "Rome", "2019/2019-08-01 Rome", false},
      {"81 characters are cut to 80", std::string(81, 'x'), x80, "2019/2019-08-01 " + x80, true},
      {"\"_\" resets", "_", "Rome", "2019/2019-08-01 Rome", false},
      {"a name cleaning to \"_\" resets", "::", "Rome", "2019/2019-08-01 Rome", false},
      {"its own folder in other case is no clash", "ROME", "ROME", "2019/2019-08-01 ROME", true},
  };
  // The steps share one database, so each starts from the row the last one left: Verona replaces
  // Lake Garda, then the blanks, among them the wide space U+3000, remove Verona.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto plan = rename_event(db_, kJob, "n:2019:rome", s.to);
    ASSERT_TRUE(plan) << plan.error();
    const PlanEvent* e = find(*plan, "n:2019:rome");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, s.event_name);
    EXPECT_EQ(e->folder, s.folder);
    EXPECT_EQ(e->renamed, s.renamed);
    // A reset leaves no row at all, not a row with an empty or original name.
    EXPECT_EQ(renames(), s.renamed ? std::vector<std::string>{"n:2019:rome=" + s.event_name}
                                   : std::vector<std::string>{});
    // The stored plan is the one answered.
    auto again = load_organize_plan(db_, kJob);
    ASSERT_TRUE(again) << again.error();
    const PlanEvent* stored = find(*again, "n:2019:rome");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->folder, s.folder);
    // The other events keep their names.
    const PlanEvent* paris = find(*plan, "n:2019:paris");
    ASSERT_NE(paris, nullptr);
    EXPECT_EQ(paris->folder, "2019/2019-07-04 Paris");
  }
}

}  // namespace
}  // namespace pm::organize
