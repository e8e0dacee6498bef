// The library plan's commands on a real AppState: the reply record with its
// lists (empty ones included) in their order, the layout setting as the
// replies carry it, and renames answered with the plan or their refusal.
#include "app/commands/organize.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/organize/plan_store.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

// A fresh state with source 1 at /media/Phone. The last part of that path, Phone, is what the
// undated folders in the plans below are named after.
struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_organize_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
    // The lock taken here ends with the constructor, before a test makes its first call.
    auto db = lock_db(state());
    EXPECT_TRUE(db) << db.error();
    if (db) test::add_source(**db, job(), 1, "/media/Phone");
  }
  AppState& state() { return *app.state(); }
  std::int64_t job() { return state().job_id; }

  // The assertions return from this helper only: after a failed statement the test is marked
  // failed but keeps running.
  void exec(const std::string& sql) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    auto r = (*db)->exec(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  // A kept file of the current job.
  void kept(test::FileRow row) {
    // The row's own job_id is overwritten with the harness's job. The file is added first, because
    // the ledger row needs the id that add_file returns.
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    row.job_id = job();
    test::add_ledger(**db, job(), test::add_file(**db, row), "kept");
  }
  // Without a date the file can only land in an undated folder, which is how the tests fill that
  // list.
  void kept(const std::string& path, std::optional<std::string> date) {
    test::FileRow row;
    row.rel_path = path;
    row.best_date = std::move(date);
    kept(std::move(row));
  }
  // Writes the setting straight to the database, past the command's check, so a test can store
  // words that organize_set_layout refuses, such as "Month".
  void put_layout(const std::string& value) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db::put_setting(**db, job(), db::kSettingLayout, value));
  }
  Result<Json> call(const char* cmd, Json args = Json::object()) { return d->call(cmd, std::move(args)); }
};

TEST(OrganizeCommands, AnEmptyPlanAnswersEveryListAsAnArray) {
  Harness h;
  auto plan = h.call("organize_plan");
  ASSERT_TRUE(plan) << plan.error();
  // Comparing the dumped text pins the order of the keys and that a list without entries is
  // written as [] and not as null or left out.
  EXPECT_EQ(plan->dump(),
            R"({"layout":"events","files":0,"events":[],"months":[],"collections":[],"undated":[],"albums":[]})");
}

TEST(OrganizeCommands, TheReplyCarriesTheStoredLayoutOnlyWhenExact) {
  const std::function<void(Harness&)> none = [](Harness&) {};
  const struct {
    const char* name;
    std::function<void(Harness&)> setup;
    const char* layout;
  } cases[] = {
      {"no setting", none, "events"},
      {"month chosen", [](Harness& h) { ASSERT_TRUE(h.call("organize_set_layout", {{"layout", "month"}})); }, "month"},
      {"events chosen after month",
       [](Harness& h) {
         // Events is also the answer when nothing is stored, so month is set first: only then does
         // the second call have something to change.
         ASSERT_TRUE(h.call("organize_set_layout", {{"layout", "month"}}));
         ASSERT_TRUE(h.call("organize_set_layout", {{"layout", "events"}}));
       },
       "events"},
      {"a stored Month counts as events", [](Harness& h) { h.put_layout("Month"); }, "events"},
      {"a stored month with a blank counts as events", [](Harness& h) { h.put_layout("month "); }, "events"},
      {"a refused word leaves the layout",
       [](Harness& h) {
         // Month is stored first because a refused word that reset the layout would otherwise look
         // the same as the default.
         ASSERT_TRUE(h.call("organize_set_layout", {{"layout", "month"}}));
         auto refused = h.call("organize_set_layout", {{"layout", "Month"}});
         ASSERT_FALSE(refused);
         // rfind with position 0 is a prefix test: only the start of the message is pinned, and
         // the rest may change.
         EXPECT_EQ(refused.error().rfind("invalid args `layout` for command `organize_set_layout`", 0), 0u)
             << refused.error();
       },
       "month"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for every case, so that a layout stored by one cannot reach the next.
    Harness h;
    c.setup(h);
    auto plan = h.call("organize_plan");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->at("layout"), c.layout);
  }
}

TEST(OrganizeCommands, SettingTheLayoutAnswersNull) {
  Harness h;
  auto set = h.call("organize_set_layout", {{"layout", "month"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_TRUE(set->is_null());
}

TEST(OrganizeCommands, FolderListsByFolderThenSlashAlbumsByNameThenKind) {
  Harness h;
  // Folders are ordered as if each name ended in a slash. "Trip 2/" and "Trip/" first differ after
  // "Trip", where a blank (0x20) sorts before a slash (0x2F), so "Trip 2" comes first; "Trip/Day
  // 2" follows its parent.
  h.kept("Trip/a.jpg", std::nullopt);
  h.kept("Trip/b.jpg", std::nullopt);
  h.kept("Trip/Day 2/c.jpg", std::nullopt);
  h.kept("Trip 2/d.jpg", std::nullopt);
  for (const char* collection : {"Misc", "Misc 2"}) {
    // These files have a date in 2018, yet no 2018 month appears in the plan: belonging to a
    // collection goes before the date. "Misc 2" comes before "Misc" by the same slash rule.
    test::FileRow row;
    row.rel_path = fmt::format("{}/e.jpg", collection);
    row.best_date = "2018-03-01 10:00:00";
    row.collection = collection;
    h.kept(std::move(row));
  }
  // One album over more than 60 days: long, and a Takeout album as well.
  for (const char* date : {"2019-01-01 10:00:00", "2019-06-01 10:00:00"}) {
    // The two dates are 151 days apart. The files go to their month folders, and the album is
    // listed twice, once for each kind, with "long" before "takeout".
    test::FileRow row;
    row.rel_path = fmt::format("Album/{}.jpg", std::string_view(date).substr(0, 10));
    row.best_date = date;
    row.album = "Summer";
    h.kept(std::move(row));
  }
  // The 8 files are 2 in months, 2 in collections and 4 undated. The two album entries name files
  // already counted in the months and add nothing to the total.
  const std::string expected =
      R"({"layout":"events","files":8,"events":[],)"
      R"("months":[{"folder":"2019/2019-01","files":1},{"folder":"2019/2019-06","files":1}],)"
      R"("collections":[{"folder":"_Collections/Misc 2","files":1},{"folder":"_Collections/Misc","files":1}],)"
      R"("undated":[{"folder":"_NoDate/Phone/Trip 2","files":1},{"folder":"_NoDate/Phone/Trip","files":2},)"
      R"({"folder":"_NoDate/Phone/Trip/Day 2","files":1}],)"
      R"("albums":[{"name":"Summer","files":2,"kind":"long"},{"name":"Summer","files":2,"kind":"takeout"}]})";
  // Planned afresh, then read back: both answer the same.
  for (const char* pass : {"planned", "read back"}) {
    SCOPED_TRACE(pass);
    auto plan = h.call("organize_plan");
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->dump(), expected);
  }
}

TEST(OrganizeCommands, RenameAnswersThePlanOrItsRefusal) {
  const std::function<void(Harness&)> none = [](Harness&) {};
  // With error null the rename must succeed, and folder and layout are compared with the reply.
  // With an error set those two stay null, since the loop leaves the case before it reads them.
  const struct {
    const char* name;
    std::function<void(Harness&)> setup;
    const char* key;
    const char* to;
    const char* error;   // or the event's folder in the answered plan
    const char* folder;
    const char* layout;
  } cases[] = {
      {"renamed", none, "n:2019:paris", "Lake Garda", nullptr, "2019/2019-07-04 Lake Garda", "events"},
      {"renamed under the month layout", [](Harness& h) { h.put_layout("month"); }, "n:2019:paris", "Lyon", nullptr,
       "2019/2019-07-04 Lyon", "month"},
      {"no such event", none, "n:2019:rome", "Rome", "no event n:2019:rome", nullptr, nullptr},
      {"the build has started",
       [](Harness& h) {
         // A row in apply_runs for the current job is what marks the build as started.
         h.exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                            "VALUES({}, '/lib', 'running', 'copy', 0, 0)",
                            h.job()));
       },
       "n:2019:paris", "Lyon", "apply_started: events can only be renamed before the copy starts", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    test::FileRow row;
    // This one file makes the event the cases rename: its key n:2019:paris is built from the year
    // of the date and the folder name in lower case.
    row.rel_path = "Paris/a.jpg";
    row.folder_name = "Paris";
    row.best_date = "2019-07-04 08:00:00";
    h.kept(std::move(row));
    // Runs after the file is stored, so a case can change the layout or start the build on a state
    // that already has its event.
    c.setup(h);
    auto plan = h.call("organize_rename_event", {{"key", c.key}, {"name", c.to}});
    if (c.error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->at("layout"), c.layout);
    ASSERT_EQ(plan->at("events").size(), 1u);
    // The new name replaces only the text after the date: the folder still starts with
    // 2019/2019-07-04, the day of the event's file.
    EXPECT_EQ(plan->at("events")[0].at("folder"), c.folder);
    EXPECT_EQ(plan->at("events")[0].at("renamed"), true);
  }
}

}  // namespace
}  // namespace pm::app
