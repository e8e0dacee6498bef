// The date decision commands through pm-host, on its own job and database:
// their refusal texts, that a refusal writes nothing, that a fault inside the
// folder's transaction rolls it back, and that once the build has started
// decisions are refused while the summary still answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/db/connection.hpp"
#include "core/organize/plan_store.hpp"
#include "tests/app/scan/host_helpers.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

// Opens a second connection to the running host's database, fills it with a small undated job and
// reads the decision tables back as text, so that a test can compare them before and after a
// command. The host must have answered once before seeding, since seeding attaches its rows to the
// host's newest job. Commands then go through the host, while snapshots and faults go through this
// connection. After a change that moves the plan's stamp, the stamp has to be made current again
// before the next command.
struct Seeded {
  db::JobDatabase db;
  std::int64_t job = 0;

  // A failed ASSERT returns only from this helper; the test that called it carries on with the
  // failure recorded.
  void exec(const std::string& sql) {
    auto r = db.exec(sql);
    ASSERT_TRUE(r) << r.error() << " in " << sql;
  }
  // One string for each row, with "|" after each column and NULL spelled out, so NULL and empty
  // text stay apart: 1, NULL and '' give "1|NULL||". A statement that does not prepare fails the
  // test and returns no rows.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(r.handle()); ++i)
        line += (r.is_null(i) ? std::string("NULL") : std::string(r.text(i))) + "|";
      out.push_back(line);
    }));
    return out;
  }
  // The dates revision is part of the snapshot, so a refused command that only bumped it would
  // show as a change too.
  std::vector<std::string> decision_tables() {
    std::vector<std::string> out;
    for (const char* sql : {"SELECT * FROM folder_date_suggestions ORDER BY id",
                            "SELECT * FROM folder_date_files ORDER BY suggestion_id, file_id",
                            "SELECT * FROM date_suggestions ORDER BY id", "SELECT * FROM clock_offsets",
                            "SELECT * FROM settings WHERE key='dates_rev'"}) {
      // The query goes in ahead of its rows, so equal rows in different tables cannot be mistaken
      // for each other and an empty table still leaves its mark.
      out.push_back(sql);
      for (auto& r : rows(sql)) out.push_back(std::move(r));
    }
    return out;
  }
  // The plan rows here are written by hand for a job without a ledger: its
  // stored stamp is made current, so the host reads these rows instead of
  // planning the job afresh. A decision bumps the dates revision, which the
  // stamp holds: call again after one.
  void plan_current() {
    auto stamp = organize::organize_stamp(db, job);
    ASSERT_TRUE(stamp) << stamp.error();
    auto st = db.prepare("INSERT OR REPLACE INTO organize_runs(job_id, stamp, created_at) VALUES(?1, ?2, 0)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, job).bind_text(2, *stamp);
    ASSERT_TRUE(st->run());
  }
  // `kind` is the kind of file; the plan row is 'undated' whatever it is. add_file picks its own
  // id, which is changed to the given one before the plan row uses it, so tests can name files by
  // fixed numbers.
  void file(std::int64_t id, const char* kind, const char* dest) {
    test::FileRow row;
    row.job_id = job;
    row.source_id = 900;
    row.rel_path = fmt::format("f{}", id);
    row.kind = kind;
    const std::int64_t made = test::add_file(db, row);
    exec(fmt::format("UPDATE files SET id={} WHERE id={}", id, made));
    exec(fmt::format("INSERT INTO organize_files(file_id, job_id, dest, kind) VALUES({}, {}, '{}', 'undated')", id,
                     job, dest));
  }
};

Seeded seed(const test::TempDir& home) {
  auto opened = db::open_job_database(home / "DATA/net.veldane.photomarmix/photo-marmix.db");
  EXPECT_TRUE(opened) << opened.error();
  Seeded s{std::move(*opened)};
  // max(id) over an empty table gives NULL, so both the query and its value are checked; without a
  // job the id falls back to 0 and the test is marked failed.
  auto job = s.db.query_int64("SELECT max(id) FROM jobs");
  EXPECT_TRUE(job && *job) << "the host's job";
  s.job = job && *job ? **job : 0;
  // 900 is the source id that file() writes into its rows.
  test::add_source(s.db, s.job, 900, "/photos");
  // Trip holds a photo and, one folder deeper, a video, so a decision on Trip has to reach both.
  // Notes holds only a sidecar, which does not count as an undated photo.
  s.file(1, "photo", "_NoDate/Trip/a.jpg");
  s.file(2, "video", "_NoDate/Trip/Day 2/b.mov");
  s.file(3, "sidecar", "_NoDate/Notes/a.json");
  // Suggestion 4 is what the commands call "g:4". It carries a year and no month.
  s.exec(fmt::format(
      "INSERT INTO date_suggestions(id, job_id, file_id, year, source, created_at) VALUES(4, {0}, 1, 2019, "
      "'game_guess', 1);"
      "INSERT INTO clock_offsets VALUES({0}, 'canon|eos|1', 'Canon', 'EOS', '1', 3600, 8, 20, 'proposed', 1)",
      s.job));
  // Comes last, once the rows the host is to read are in place.
  s.plan_current();
  return s;
}

// Gives "" for a reply without an error, so a command that wrongly succeeds fails the comparison
// with its expected text.
std::string error_of(const Json& reply) { return reply.contains("err") ? reply["err"].get<std::string>() : ""; }

TEST(DatesHost, RefusalsAnswerTheirTextAndWriteNothing) {
  test::TempDir home;
  test::Host host(home.path());
  (void)host.call("dates_summary");  // the host has made its job by its first answer
  Seeded s = seed(home);
  // "g4" lacks the colon and "g:4x" has a trailing letter; "f:4" is well formed but names no row,
  // though g:4 exists. A missing month is reported as 1, and a missing year comes from the
  // suggestion, hence 2019-13. Folder names lose outer spaces and slashes before they are judged,
  // which leaves "  //  " empty. "T_ip" would match Trip if the underscore worked as an SQL LIKE
  // wildcard, and "canon|eos" is only the start of a stored key; neither may match.
  const struct {
    const char* command;
    Json args;
    const char* text;
  } cases[] = {
      {"date_suggestion_decide", {{"id", "g4"}, {"accept", true}}, "bad suggestion id g4"},
      {"date_suggestion_decide", {{"id", "g:4x"}, {"accept", true}}, "bad suggestion id g:4x"},
      {"date_suggestion_decide", {{"id", "f:4"}, {"accept", true}}, "no suggestion f:4"},
      {"date_suggestion_decide", {{"id", "g:4"}, {"accept", false}, {"year", 1825}}, "Date out of range: 1825-1"},
      {"date_suggestion_decide", {{"id", "g:4"}, {"accept", true}, {"month", 13}}, "Date out of range: 2019-13"},
      {"date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}, {"month", 0}}, "Date out of range: 2019-0"},
      {"date_folder", {{"folder", " Photos/_NoDate/ "}, {"year", 2019}}, "not an undated folder: Photos/_NoDate"},
      {"date_folder", {{"folder", "  //  "}, {"year", 2019}}, "not an undated folder: "},
      {"date_folder", {{"folder", "_NoDate/Notes"}, {"year", 2019}}, "no undated photos in _NoDate/Notes"},
      {"date_folder", {{"folder", "_NoDate/T_ip"}, {"year", 2019}}, "no undated photos in _NoDate/T_ip"},
      {"clock_offset_decide", {{"bodyKey", "canon|eos"}, {"accept", true}}, "no clock offset for canon|eos"},
  };
  // One snapshot covers the whole table of cases, so a write by one of them shows up at the end.
  const auto before = s.decision_tables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(host.call(c.command, c.args)), c.text);
  }
  EXPECT_EQ(s.decision_tables(), before);
}

TEST(DatesHost, AFaultAfterTheDeleteChangesNeitherTable) {
  test::TempDir home;
  test::Host host(home.path());
  (void)host.call("dates_summary");
  Seeded s = seed(home);
  (void)host.call("date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}, {"month", 5}});
  // The first decision gives both Trip files a row, so the repeated one has something to delete
  // and a lost rollback would be seen.
  ASSERT_EQ(s.rows("SELECT file_id FROM folder_date_files ORDER BY file_id"),
            (std::vector<std::string>{"1|", "2|"}));
  // A trigger in the file reaches the host's own connection.
  s.exec("CREATE TRIGGER fault BEFORE INSERT ON folder_date_files WHEN NEW.file_id=2 "
         "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  // The first decision bumped the revision, which left the stored stamp stale.
  s.plan_current();
  // Taken with the 2019 decision in place: that decision must survive the failed change to 2001 in
  // full.
  const auto before = s.decision_tables();
  // The trailing slash still names the same folder, and the trigger's message comes back as the
  // error unchanged.
  EXPECT_EQ(error_of(host.call("date_folder", {{"folder", "_NoDate/Trip/"}, {"year", 2001}})), "disk I/O error");
  EXPECT_EQ(s.decision_tables(), before);
}

TEST(DatesHost, OnceTheBuildStartedDecisionsAreRefusedAndTheSummaryStillAnswers) {
  test::TempDir home;
  test::Host host(home.path());
  (void)host.call("dates_summary");
  Seeded s = seed(home);
  // Rows no rebuild would write: file 99 does not exist.
  s.exec(fmt::format("INSERT INTO date_effective(file_id, job_id, date, precision, fixes) VALUES"
                     "(1, {0}, '2019-01-01T00:00:00', 'second', 'tz_gps'), (99, {0}, NULL, 'none', '')",
                     s.job));
  // No build is launched; this row alone is what makes the host treat the copy as started.
  s.exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                     "VALUES({}, '/lib', 'running', 'copy', 0, 0)",
                     s.job));
  const auto before = s.decision_tables();
  // The row for file 99 would be lost in a rebuild, so finding the table equal afterwards shows
  // that the summary left it alone.
  const auto effective = s.rows("SELECT * FROM date_effective ORDER BY file_id");
  const std::string started = "apply_started: dates can only be changed before the copy starts";
  // These three calls name a stored key, suggestion and folder with dates in range, so the started
  // build is the only ground for refusing them.
  EXPECT_EQ(error_of(host.call("clock_offset_decide", {{"bodyKey", "canon|eos|1"}, {"accept", true}})), started);
  EXPECT_EQ(error_of(host.call("date_suggestion_decide", {{"id", "g:4"}, {"accept", true}})), started);
  EXPECT_EQ(error_of(host.call("date_folder", {{"folder", "_NoDate/Trip"}, {"year", 2019}})), started);
  EXPECT_EQ(s.decision_tables(), before);
  const Json summary = host.call("dates_summary");
  ASSERT_TRUE(summary.contains("ok")) << dump_json(summary);
  // Both counts follow the date_effective rows: file 1 carries the 'tz_gps' fix and file 99 has no
  // date. The plan itself lists three undated files, so counting there would give 3.
  EXPECT_EQ(summary["ok"]["timezones_from_gps"], 1);
  EXPECT_EQ(summary["ok"]["undated"], 1);
  EXPECT_EQ(s.rows("SELECT * FROM date_effective ORDER BY file_id"), effective);
}

}  // namespace
}  // namespace pm
