// The date decision commands on a real AppState: their refusals, that a
// refusal writes nothing, what a decision stores, and that a fault inside
// the folder's transaction leaves the stored suggestion as it was.
//
// The effective dates' rebuild runs after every decision. Until it exists a
// decision still stores its rows but answers the rebuild's failure: the
// replies of successful calls are checked only once it does.
#include "app/commands/dates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/dates/date_time.hpp"
#include "core/organize/plan_store.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

constexpr std::int64_t kOtherJob = 1000;

struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_date_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  AppState& state() { return *app.state(); }
  std::int64_t job() { return state().job_id; }

  void exec(const std::string& sql) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    auto r = (*db)->exec(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  // File `id` of `kind`, placed by the stored plan at `dest` as `plan_kind`.
  void file(std::int64_t id, const char* kind, const char* dest, const char* plan_kind = "undated",
            std::int64_t job_id = 0) {
    const std::int64_t j = job_id ? job_id : job();
    {
      auto db = lock_db(state());
      ASSERT_TRUE(db) << db.error();
      test::add_source(**db, j, j, fmt::format("/src{}", j));
      test::FileRow row;
      row.job_id = j;
      row.source_id = j;
      row.rel_path = fmt::format("f{}", id);
      row.kind = kind;
      const std::int64_t made = test::add_file(**db, row);
      auto st = (*db)->prepare("UPDATE files SET id=?1 WHERE id=?2");
      ASSERT_TRUE(st) << st.error();
      st->bind(1, id).bind(2, made);
      ASSERT_TRUE(st->run());
    }
    exec(fmt::format("INSERT INTO organize_files(file_id, job_id, dest, kind) VALUES({}, {}, '{}', '{}')", id, j,
                     dest, plan_kind));
  }
  void start_build() {
    exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                     "VALUES({}, '/lib', 'running', 'copy', 0, 0)",
                     job()));
  }
  // Every row of `sql`, columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    auto db = lock_db(state());
    EXPECT_TRUE(db) << db.error();
    std::vector<std::string> out;
    if (!db) return out;
    auto st = (*db)->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(r.handle()); ++i) {
        if (i) line += "|";
        line += r.is_null(i) ? "NULL" : std::string(r.text(i));
      }
      out.push_back(line);
    }));
    return out;
  }
  // Everything a decision may write.
  std::vector<std::string> decision_tables() {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT * FROM folder_date_suggestions ORDER BY id",
                            "SELECT * FROM folder_date_files ORDER BY suggestion_id, file_id",
                            "SELECT * FROM date_suggestions ORDER BY id",
                            "SELECT * FROM clock_offsets ORDER BY job_id, body_key",
                            "SELECT * FROM settings ORDER BY job_id, key"}) {
      out.push_back(sql);
      for (auto& r : rows(sql)) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> dates_rev() {
    return rows(fmt::format("SELECT value FROM settings WHERE job_id={} AND key='dates_rev'", job()));
  }
  // The plan rows here are written by hand for a job without a ledger: its
  // stored stamp is made current before each call, so the commands read
  // these rows instead of planning the job afresh.
  void plan_current() {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    auto stamp = organize::organize_stamp(**db, job());
    ASSERT_TRUE(stamp) << stamp.error();
    auto st = (*db)->prepare("INSERT OR REPLACE INTO organize_runs(job_id, stamp, created_at) VALUES(?1, ?2, 0)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, job()).bind_text(2, *stamp);
    ASSERT_TRUE(st->run());
  }
  Result<Json> call(const char* cmd, Json args) {
    plan_current();
    return d->call(cmd, std::move(args));
  }

  // The undated plan and the decisions every case below starts from.
  void seed() {
    file(1, "photo", "_NoDate/Trip/a.jpg");
    file(2, "video", "_NoDate/Trip/Day 2/b.mov");
    file(3, "sidecar", "_NoDate/Sidecars/a.json");
    file(4, "other", "_NoDate/Sidecars/notes.txt");
    file(5, "photo", "_NoDate/Dated/c.jpg", "event");
    file(6, "photo", "_NoDate/Other/d.jpg", "undated", kOtherJob);
    file(8, "photo", "_NoDate/Trip2/e.jpg");
    exec(fmt::format("INSERT INTO date_suggestions(id, job_id, file_id, year, source, created_at, month) VALUES"
                     "(1, {0}, 1, 2019, 'game_guess', 1, 3), (2, {0}, 2, 1700, 'game_guess', 1, NULL),"
                     "(3, {1}, 6, 2001, 'game_guess', 1, NULL)",
                     job(), kOtherJob));
    exec(fmt::format("INSERT INTO folder_date_suggestions(id, job_id, folder, year, created_at) VALUES"
                     "(1, {0}, '_NoDate/Old', 2005, 1), (2, {1}, '_NoDate/Other', 2005, 1)",
                     job(), kOtherJob));
    exec(fmt::format("INSERT INTO clock_offsets VALUES({0}, 'canon|eos|1', 'Canon', 'EOS', '1', 3600, 8, 20, "
                     "'proposed', 1), ({1}, 'nikon|d70', 'Nikon', 'D70', NULL, 60, 5, 9, 'proposed', 1)",
                     job(), kOtherJob));
  }
};

TEST(DateCommands, RefusalsAnswerTheirTextAndWriteNothing) {
  const std::int32_t next_year = dates::current_year() + 1;
  const std::string started = "apply_started: dates can only be changed before the copy starts";
  const std::function<void(Harness&)> none = [](Harness&) {};
  const std::function<void(Harness&)> build_started = [](Harness& h) { h.start_build(); };
  const struct {
    const char* name;
    std::function<void(Harness&)> setup;
    const char* command;
    Json args;
    std::string text;
  } cases[] = {
      // Clock offsets.
      {"an unknown body key", none, "clock_offset_decide", {{"bodyKey", "sony|a7"}, {"accept", true}},
       "no clock offset for sony|a7"},
      {"another job's body key", none, "clock_offset_decide", {{"bodyKey", "nikon|d70"}, {"accept", false}},
       "no clock offset for nikon|d70"},
      {"a body key in another case", none, "clock_offset_decide", {{"bodyKey", "Canon|eos|1"}, {"accept", true}},
       "no clock offset for Canon|eos|1"},
      // Suggestion ids.
      {"another letter", none, "date_suggestion_decide", {{"id", "x:1"}, {"accept", true}}, "bad suggestion id x:1"},
      {"two letters", none, "date_suggestion_decide", {{"id", "gf:1"}, {"accept", true}}, "bad suggestion id gf:1"},
      {"no letter", none, "date_suggestion_decide", {{"id", ":1"}, {"accept", true}}, "bad suggestion id :1"},
      {"no colon", none, "date_suggestion_decide", {{"id", "1"}, {"accept", true}}, "bad suggestion id 1"},
      {"no number", none, "date_suggestion_decide", {{"id", "g:"}, {"accept", true}}, "bad suggestion id g:"},
      {"a lone sign", none, "date_suggestion_decide", {{"id", "f:-"}, {"accept", true}}, "bad suggestion id f:-"},
      {"trailing letters", none, "date_suggestion_decide", {{"id", "g:1a"}, {"accept", true}},
       "bad suggestion id g:1a"},
      {"beyond 64 bits", none, "date_suggestion_decide", {{"id", "g:99999999999999999999"}, {"accept", true}},
       "bad suggestion id g:99999999999999999999"},
      {"no such row", none, "date_suggestion_decide", {{"id", "g:99"}, {"accept", true}}, "no suggestion g:99"},
      {"another job's file suggestion", none, "date_suggestion_decide", {{"id", "g:3"}, {"accept", true}},
       "no suggestion g:3"},
      {"another job's folder suggestion", none, "date_suggestion_decide", {{"id", "f:2"}, {"accept", true}},
       "no suggestion f:2"},
      {"a file id in the folder table", none, "date_suggestion_decide", {{"id", "f:+3"}, {"accept", true}},
       "no suggestion f:+3"},
      // Dates out of range.
      {"the year before the first", none, "date_suggestion_decide",
       {{"id", "g:1"}, {"accept", true}, {"year", 1825}}, "Date out of range: 1825-1"},
      {"next year", none, "date_suggestion_decide", {{"id", "g:1"}, {"accept", true}, {"year", next_year}},
       fmt::format("Date out of range: {}-1", next_year)},
      {"month 0 on the stored year", none, "date_suggestion_decide", {{"id", "g:1"}, {"accept", true}, {"month", 0}},
       "Date out of range: 2019-0"},
      {"month 13 with a year", none, "date_suggestion_decide",
       {{"id", "g:1"}, {"accept", true}, {"year", 2018}, {"month", 13}}, "Date out of range: 2018-13"},
      {"rejecting a stored year out of range", none, "date_suggestion_decide", {{"id", "g:2"}, {"accept", false}},
       "Date out of range: 1700-1"},
      {"rejecting it with a month", none, "date_suggestion_decide",
       {{"id", "g:2"}, {"accept", false}, {"month", 5}}, "Date out of range: 1700-5"},
      {"a folder dated too early", none, "date_folder", {{"folder", "_NoDate/Trip"}, {"year", 1825}, {"month", 5}},
       "Date out of range: 1825-5"},
      {"the range is checked before the folder", none, "date_folder",
       {{"folder", "Photos"}, {"year", 2019}, {"month", 13}}, "Date out of range: 2019-13"},
      // Folders.
      {"an undated folder deeper down", none, "date_folder", {{"folder", "Photos/_NoDate"}, {"year", 2019}},
       "not an undated folder: Photos/_NoDate"},
      {"another case", none, "date_folder", {{"folder", "_nodate/Trip"}, {"year", 2019}},
       "not an undated folder: _nodate/Trip"},
      {"empty", none, "date_folder", {{"folder", ""}, {"year", 2019}}, "not an undated folder: "},
      {"blanks", none, "date_folder", {{"folder", " \t "}, {"year", 2019}}, "not an undated folder: "},
      {"slashes", none, "date_folder", {{"folder", "///"}, {"year", 2019}}, "not an undated folder: "},
      {"slashes in wide blanks", none, "date_folder", {{"folder", "\u3000//\u00a0"}, {"year", 2019}},
       "not an undated folder: "},
      {"sidecars and other files only", none, "date_folder", {{"folder", "_NoDate/Sidecars/"}, {"year", 2019}},
       "no undated photos in _NoDate/Sidecars"},
      {"an underscore is no wildcard", none, "date_folder", {{"folder", "_NoDate/T_ip"}, {"year", 2019}},
       "no undated photos in _NoDate/T_ip"},
      {"a folder in another case", none, "date_folder", {{"folder", "_NoDate/trip"}, {"year", 2019}},
       "no undated photos in _NoDate/trip"},
      {"the start of a longer name", none, "date_folder", {{"folder", "_NoDate/Tri"}, {"year", 2019}},
       "no undated photos in _NoDate/Tri"},
      {"a file, not a folder", none, "date_folder", {{"folder", "_NoDate/Trip/a.jpg"}, {"year", 2019}},
       "no undated photos in _NoDate/Trip/a.jpg"},
      {"files the plan dates", none, "date_folder", {{"folder", "_NoDate/Dated"}, {"year", 2019}},
       "no undated photos in _NoDate/Dated"},
      {"another job's plan", none, "date_folder", {{"folder", "_NoDate/Other"}, {"year", 2019}},
       "no undated photos in _NoDate/Other"},
      // Once the library build has started, before any other check.
      {"an offset after the start", build_started, "clock_offset_decide",
       {{"bodyKey", "canon|eos|1"}, {"accept", true}}, started},
      {"a suggestion after the start", build_started, "date_suggestion_decide", {{"id", "g:1"}, {"accept", true}},
       started},
      {"a bad id after the start", build_started, "date_suggestion_decide", {{"id", "x"}, {"accept", true}}, started},
      {"a folder after the start", build_started, "date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}},
       started},
      {"a bad folder after the start", build_started, "date_folder", {{"folder", "x"}, {"year", 1}}, started},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.seed();
    c.setup(h);
    const auto before = h.decision_tables();
    auto r = h.call(c.command, c.args);
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(h.decision_tables(), before);
  }
}

TEST(DateCommands, ArgumentsOfTheWrongTypeFailBeforeTheBody) {
  const struct {
    const char* command;
    Json args;
    const char* key;
  } cases[] = {
      {"clock_offset_decide", {{"bodyKey", 5}, {"accept", true}}, "bodyKey"},
      {"date_suggestion_decide", {{"id", "g:1"}, {"accept", true}, {"month", -1}}, "month"},
      {"date_suggestion_decide", {{"id", "g:1"}, {"accept", true}, {"year", 2019.5}}, "year"},
      {"date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}, {"month", "6"}}, "month"},
      {"date_folder", {{"folder", "_NoDate/Trip"}}, "year"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Harness h;
    h.seed();
    const auto before = h.decision_tables();
    auto r = h.call(c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(fmt::format("invalid args `{}` for command `{}`", c.key, c.command)), std::string::npos)
        << r.error();
    EXPECT_EQ(h.decision_tables(), before);
  }
}

TEST(DateFolder, StoresOneFolderHoweverItIsWrittenWithItsSubFolders) {
  for (const char* written : {"_NoDate/Trip", "_NoDate/Trip/", "  _NoDate/Trip//  ", "\t_NoDate/Trip/\u3000"}) {
    SCOPED_TRACE(written);
    Harness h;
    h.seed();
    auto r = h.call("date_folder", {{"folder", written}, {"year", 2019}});
    const auto stored = h.rows(fmt::format(
        "SELECT id, folder, year, month, status, decided_at FROM folder_date_suggestions WHERE job_id={} AND "
        "folder<>'_NoDate/Old'",
        h.job()));
    ASSERT_EQ(stored.size(), 1u);
    const std::string id = stored[0].substr(0, stored[0].find('|'));
    EXPECT_EQ(stored[0], id + "|_NoDate/Trip|2019|NULL|pending|NULL");
    EXPECT_EQ(h.rows("SELECT file_id FROM folder_date_files WHERE suggestion_id=" + id),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h.dates_rev(), std::vector<std::string>{"1"});
    ASSERT_TRUE(r) << r.error();
    const Json want = {{"id", "f:" + id}, {"kind", "folder"}, {"file_id", nullptr}, {"folder", "_NoDate/Trip"},
                       {"year", 2019},    {"month", nullptr},  {"status", "pending"}, {"files", 2}};
    EXPECT_EQ(r->dump(), want.dump());
  }
}

TEST(DateFolder, DatingAgainReplacesTheSuggestionAndItsFilesAndMakesItPending) {
  Harness h;
  h.seed();
  (void)h.call("date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}, {"month", 5}});
  h.exec("UPDATE folder_date_suggestions SET status='accepted', decided_at=9 WHERE folder='_NoDate/Trip'");
  h.exec("DELETE FROM organize_files WHERE file_id=2");
  h.file(7, "photo", "_NoDate/Trip/c.jpg");
  (void)h.call("date_folder", {{"folder", "_NoDate/Trip/"}, {"year", 2001}});
  const auto stored = h.rows(
      "SELECT s.folder, s.year, s.month, s.status, s.decided_at, group_concat(f.file_id) FROM "
      "folder_date_suggestions s LEFT JOIN folder_date_files f ON f.suggestion_id=s.id GROUP BY s.id ORDER BY s.id");
  EXPECT_EQ(stored, (std::vector<std::string>{"_NoDate/Old|2005|NULL|pending|NULL|NULL",
                                              "_NoDate/Other|2005|NULL|pending|NULL|NULL",
                                              "_NoDate/Trip|2001|NULL|pending|NULL|1,7"}));
  EXPECT_EQ(h.dates_rev(), std::vector<std::string>{"2"});
}

TEST(DateFolder, AFaultAfterTheDeleteChangesNeitherTable) {
  const struct {
    const char* name;
    const char* when;
  } cases[] = {
      {"at the first file", "1"},
      {"at a later file", "NEW.file_id=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.seed();
    (void)h.call("date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}, {"month", 5}});
    h.exec("UPDATE folder_date_suggestions SET status='accepted', decided_at=9 WHERE folder='_NoDate/Trip'");
    h.exec(fmt::format("CREATE TEMP TRIGGER fault BEFORE INSERT ON folder_date_files WHEN {} "
                       "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
                       c.when));
    const auto before = h.decision_tables();
    ASSERT_EQ(h.rows("SELECT count(*) FROM folder_date_files"), std::vector<std::string>{"2"});
    auto r = h.call("date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2001}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "disk I/O error");
    EXPECT_EQ(h.decision_tables(), before);
  }
}

TEST(DateSuggestionDecide, StoresTheStatusAndTheDecidedDate) {
  const struct {
    const char* name;
    const char* id;
    Json args;
    const char* stored;  // status|year|month of the row afterwards
  } cases[] = {
      {"a year alone clears the month", "g:1", {{"accept", true}, {"year", 2018}}, "accepted|2018|NULL"},
      {"a month alone keeps the year", "g:1", {{"accept", true}, {"month", 6}}, "accepted|2019|6"},
      {"a year and a month", "g:1", {{"accept", true}, {"year", 2018}, {"month", 7}}, "accepted|2018|7"},
      {"neither keeps both", "g:1", {{"accept", false}}, "rejected|2019|3"},
      {"nulls count as absent", "g:1", {{"accept", false}, {"year", nullptr}, {"month", nullptr}}, "rejected|2019|3"},
      {"a rejection may bring the date in range", "g:2", {{"accept", false}, {"year", 1990}}, "rejected|1990|NULL"},
      {"a folder suggestion", "f:1", {{"accept", true}, {"month", 12}}, "accepted|2005|12"},
      {"a signed row number", "f:+1", {{"accept", true}}, "accepted|2005|NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.seed();
    Json args = c.args;
    args["id"] = c.id;
    auto r = h.call("date_suggestion_decide", args);
    const std::string id = std::string(c.id).substr(2);
    const char* table = c.id[0] == 'f' ? "folder_date_suggestions" : "date_suggestions";
    EXPECT_EQ(h.rows(fmt::format("SELECT status, year, month FROM {} WHERE id={}", table, id)),
              std::vector<std::string>{c.stored});
    EXPECT_EQ(h.rows(fmt::format("SELECT decided_at IS NOT NULL FROM {} WHERE id={}", table, id)),
              std::vector<std::string>{"1"});
    EXPECT_EQ(h.dates_rev(), std::vector<std::string>{"1"});
    EXPECT_TRUE(r) << r.error();
  }
}

TEST(ClockOffsetDecide, AcceptsAndRejectsAgainKeepingTheOffset) {
  Harness h;
  h.seed();
  const struct {
    bool accept;
    const char* status;
    const char* rev;
  } steps[] = {{true, "accepted", "1"}, {false, "rejected", "2"}, {true, "accepted", "3"}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status);
    h.exec("UPDATE clock_offsets SET updated_at=1");
    auto r = h.call("clock_offset_decide", {{"bodyKey", "canon|eos|1"}, {"accept", s.accept}});
    EXPECT_EQ(h.rows("SELECT body_key, offset_seconds, status, updated_at>1 FROM clock_offsets ORDER BY job_id"),
              (std::vector<std::string>{fmt::format("canon|eos|1|3600|{}|1", s.status), "nikon|d70|60|proposed|0"}));
    EXPECT_EQ(h.dates_rev(), std::vector<std::string>{s.rev});
    EXPECT_TRUE(r) << r.error();
  }
}

TEST(DatesSummary, AnEmptyJobAnswersEmptyListsInKeyOrder) {
  Harness h;
  auto r = h.call("dates_summary", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"takeout_dates_repaired":0,"timezones_fixed":0,"timezones_from_gps":0,"clock_offsets":[],)"
            R"("undated":0,"suggestions":[],"scans_dated":0,"enriched":0})");
}

TEST(DatesSummary, StillAnswersOnceTheBuildStartedWithoutRebuilding) {
  Harness h;
  h.seed();
  // Rows no rebuild would write: file 99 does not exist.
  h.exec(fmt::format("INSERT INTO date_effective(file_id, job_id, date, precision, fixes) VALUES"
                     "(1, {0}, '2019-01-01T00:00:00', 'second', 'tz_gps'), (99, {0}, NULL, 'none', '')",
                     h.job()));
  h.start_build();
  const auto effective = h.rows("SELECT * FROM date_effective ORDER BY file_id");
  auto r = h.call("dates_summary", Json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["timezones_from_gps"], 1);
  EXPECT_EQ((*r)["undated"], 1);
  EXPECT_EQ((*r)["clock_offsets"].size(), 1u);
  EXPECT_EQ((*r)["suggestions"].size(), 3u);
  EXPECT_EQ(h.rows("SELECT * FROM date_effective ORDER BY file_id"), effective);
}

}  // namespace
}  // namespace pm::app
