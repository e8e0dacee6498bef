/*
 * Runs the analysis commands through a dispatcher against a test database and compares their
 * replies, mostly as JSON text. The comparison itself is replaced by a runner that waits until it
 * is cancelled or released, so a test decides how long one runs. Whether work is under way is read
 * from slots in the app state, which a test can fill by hand to act out a scan, a build or a
 * backup. The merge plan and count tests write rows with SQL instead, since those commands read
 * stored results.
 */
#include "app/commands/analysis.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/jobs/analysis.hpp"
#include "core/analysis/summary.hpp"
#include "core/base/log.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Leaves g refusing later callers: the exception destroys the guard while unwinding, which marks
// the lock as failed inside. It is caught here, so the calling test goes on.
template <typename T>
void poison(Guarded<T>& g) {
  try {
    auto held = g.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// A comparison that runs until it is cancelled or released.
struct HeldRunner {
  // Atomic because the runner counts on another thread while the test polls.
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  // The returned function keeps a pointer to this object, so the object must outlive a running
  // comparison; ~Harness sees to that by joining the threads before its members are destroyed.
  AnalysisRunner runner() {
    return [this](App&, AppState&, const AnalysisHandOver& h) {
      ++started;
      while (!h.cancel->cancelled() && !release.load()) std::this_thread::sleep_for(1ms);
    };
  }
};

struct Harness {
  test::TempDir dir;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  AppState* s = nullptr;
  std::int64_t job = 0;
  HeldRunner held;
  Harness() {
    // Commands are registered before the table is moved into the dispatcher, and the waiting
    // runner is set before a command can start a comparison.
    CommandTable t;
    register_analysis_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    s = &app.manage(test::new_test_state(dir));
    s->set_analysis_runner(held.runner());
    job = s->job_id;
  }
  ~Harness() {
    // Release comes before the join: a comparison that was not cancelled would otherwise wait for
    // ever, and join_all with it.
    held.release = true;
    s->threads().join_all();
  }
  Result<Json> call(const char* cmd, Json args = Json::object()) { return d->call(cmd, std::move(args)); }
  // Folds both outcomes into one text, the JSON on success and the message after "error: " on
  // failure, so one comparison covers either.
  std::string reply(const char* cmd, Json args = Json::object()) {
    auto r = call(cmd, std::move(args));
    return r ? dump_json(*r) : "error: " + r.error();
  }
  void sql(const std::string& text) {
    auto db = lock_db(*s);
    auto r = (**db).exec(text);
    ASSERT_TRUE(r) << r.error() << "\n" << text;
  }
  template <typename F>
  auto with_db(F&& f) {
    auto db = lock_db(*s);
    return f(**db);
  }
  // Files of source 1 (at /photos) of the current job.
  std::int64_t file(const std::string& rel, const std::string& zip_entry = "") {
    return with_db([&](db::JobDatabase& db) {
      // Source 1 is added again with each file, so add_source must accept a source that is there
      // already.
      test::add_source(db, job, 1, "/photos");
      test::FileRow row;
      row.job_id = job;
      row.rel_path = rel;
      row.zip_entry = zip_entry;
      return test::add_file(db, row);
    });
  }
};

// Polls for about 10 seconds and then asks once more, so a condition that comes true at the
// deadline still counts. A timeout ends this helper with a failure but does not return from the
// calling test.
void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(StartAnalysis, RefusalsInTheirOrder) {
  // The order of the checks shows where two reasons hold at once: an empty database is reported
  // before a running comparison, and a scan before a build. A running backup is no obstacle.
  const struct {
    const char* name;
    bool files, analysis, scan, apply, backup;
    const char* says;  // null: starts
  } cases[] = {
      {"nothing scanned", false, false, false, false, false, "Scan your folders first."},
      {"nothing scanned while a comparison runs", false, true, false, false, false, "Scan your folders first."},
      {"a comparison runs", true, true, false, false, false, "The photos are already being compared."},
      {"a scan runs", true, false, true, false, false, "Wait for the scan to finish."},
      {"a scan and a build run", true, false, true, true, false, "Wait for the scan to finish."},
      {"a build runs", true, false, false, true, false, "The library is being built. Pause it first."},
      {"a backup runs", true, false, false, false, true, nullptr},
      {"nothing runs", true, false, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.files) h.file("a.jpg");
    // A flag or token put in a slot makes the work look as if it were running, with no thread
    // behind it.
    if (c.analysis) **h.s->analysis.lock() = new_cancel_flag();
    if (c.scan) **h.s->scan.lock() = std::make_shared<ScanToken>();
    if (c.apply) **h.s->apply.lock() = new_cancel_flag();
    if (c.backup) **h.s->backup.lock() = new_cancel_flag();
    // Kept to show that a refusal leaves the slot as it was, with the same flag or still empty.
    const auto before = h.s->analysis.share();
    auto r = h.call("start_analysis");
    if (c.says) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.says);
      EXPECT_EQ(h.s->analysis.share(), before);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(dump_json(*r), "null");
      // The command may answer before the runner has begun, so the count must be awaited.
      wait_until([&] { return h.held.started.load() == 1; });
      EXPECT_EQ(h.reply("analysis_running"), "true");
    }
    h.s->analysis.clear();
  }
}

TEST(StartAnalysis, UnavailableLocksAnswerTheirTexts) {
  test::ProcessLog test_log;
  {
    SCOPED_TRACE("the command connection");
    Harness h;
    // Must come before the poisoning, since adding a file takes the same database lock.
    h.file("a.jpg");
    poison(h.s->db);
    for (const char* cmd : {"start_analysis", "analysis_counts"})
      EXPECT_EQ(h.reply(cmd), "error: The database is unavailable after an error. Restart Photo Marmix.") << cmd;
    EXPECT_EQ(h.reply("merge_plan", {{"keeperFileId", 1}}),
              "error: The database is unavailable after an error. Restart Photo Marmix.");
  }
  {
    SCOPED_TRACE("the comparison's slot");
    Harness h;
    h.file("a.jpg");
    // The log keeps growing, so its length here marks where the text of this step begins.
    const auto before = test_log.text().size();
    // Lock the slot and fail inside it, as a task that died would.
    try {
      auto g = h.s->analysis.lock();
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(h.reply("start_analysis"), "error: poisoned lock: another task failed inside");
    EXPECT_THAT(test_log.text().substr(before), HasSubstr(" ERROR poisoned lock: another task failed inside\n"));
    // Starting reports the failed lock, but these two commands treat it as nothing running and
    // answer false without an error.
    EXPECT_EQ(h.reply("cancel_analysis"), "false");
    EXPECT_EQ(h.reply("analysis_running"), "false");
  }
}

TEST(CancelAnalysis, AsksARunningComparisonToStopAndNeverWaits) {
  Harness h;
  h.file("a.jpg");
  EXPECT_EQ(h.reply("cancel_analysis"), "false") << "nothing runs";
  EXPECT_EQ(h.reply("analysis_running"), "false");
  ASSERT_EQ(h.reply("start_analysis"), "null");
  wait_until([&] { return h.held.started.load() == 1; });
  // A shared hold on the flag, so it can still be read once the slot is empty.
  auto flag = h.s->analysis.share();
  // The flag is set by the time the command answers, while the slot empties later, when the runner
  // has seen the flag and returned; hence the wait below.
  EXPECT_EQ(h.reply("cancel_analysis"), "true");
  EXPECT_TRUE(flag->cancelled());
  wait_until([&] { return !h.s->analysis.is_set(); });
  EXPECT_EQ(h.reply("analysis_running"), "false");
  EXPECT_EQ(h.reply("cancel_analysis"), "false");
}

TEST(MergePlan, RowsBecomeOnePlanPerKeeper) {
  // Each case fills merge_plan (and analysis_groups) for keeper file 1 of
  // source "/photos"; file 2 is "b.jpg", file 3 a zip member.
  const struct {
    const char* name;
    const char* rows;  // SQL after the files exist; ?J is the job
    // The reply is null unless this job has a plan row for the keeper or an automatic group around
    // it; either alone gives a plan, even one with nothing filled in. Lists follow the row id and
    // not the insertion: keyword 20 is inserted before 15, yet "boat" (15) comes before "sea"
    // (20). A zip member's path is the archive, an exclamation mark and the entry.
    const char* reply;
  } cases[] = {
      {"no rows and no group", "", "null"},
      {"keeper of a reviewed group only",
       "INSERT INTO analysis_groups(job_id, class, keeper_file_id, auto, files, bytes) VALUES (?J, 'resaved', 1, 0, 1, 5)",
       "null"},
      {"keeper of an automatic group of another job",
       "INSERT INTO analysis_groups(job_id, class, keeper_file_id, auto, files, bytes) VALUES (99, 'duplicate', 1, 1, 1, 5)",
       "null"},
      {"plan rows of another job only",
       "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
       "VALUES (99, 1, 'date', '\"2020\"', 2, 'exif')",
       "null"},
      {"keeper of an automatic group without rows",
       "INSERT INTO analysis_groups(job_id, class, keeper_file_id, auto, files, bytes) VALUES (?J, 'duplicate', 1, 1, 1, 5)",
       R"({"keeper_file_id":1,"keeper_path":"/photos/a.jpg","date":null,"gps":null,"caption":null,"title":null,)"
       R"("albums":[],"keywords":[]})"},
      {"the later of two dates",
       "INSERT INTO merge_plan(id, job_id, keeper_file_id, field, value, source_file_id, source) VALUES "
       "(7, ?J, 1, 'date', '\"2021-05-01T10:00:00\"', 2, 'takeout_json'), "
       "(3, ?J, 1, 'date', '\"2019-01-01T00:00:00\"', 1, 'exif')",
       R"({"keeper_file_id":1,"keeper_path":"/photos/a.jpg","date":{"value":"2021-05-01T10:00:00",)"
       R"("source_file_id":2,"source_path":"/photos/b.jpg","source":"takeout_json"},"gps":null,"caption":null,)"
       R"("title":null,"albums":[],"keywords":[]})"},
      {"a value that is not JSON",
       "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
       "VALUES (?J, 1, 'caption', 'Lake {', 2, 'xmp')",
       R"({"keeper_file_id":1,"keeper_path":"/photos/a.jpg","date":null,"gps":null,"caption":{"value":null,)"
       R"("source_file_id":2,"source_path":"/photos/b.jpg","source":"xmp"},"title":null,"albums":[],"keywords":[]})"},
      {"an unknown field fills nothing but answers a plan",
       "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
       "VALUES (?J, 1, 'Date', '\"2020\"', 2, 'exif')",
       R"({"keeper_file_id":1,"keeper_path":"/photos/a.jpg","date":null,"gps":null,"caption":null,"title":null,)"
       R"("albums":[],"keywords":[]})"},
      {"a value from a zip member",
       "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
       "VALUES (?J, 1, 'gps', '{\"lat\":1.5,\"lon\":-2}', 3, 'takeout_json')",
       R"({"keeper_file_id":1,"keeper_path":"/photos/a.jpg","date":null,"gps":{"value":{"lat":1.5,"lon":-2},)"
       R"("source_file_id":3,"source_path":"/photos/takeout.zip!Takeout/Google Photos/x.jpg.json",)"
       R"("source":"takeout_json"},"caption":null,"title":null,"albums":[],"keywords":[]})"},
      {"albums and keywords in row order",
       "INSERT INTO merge_plan(id, job_id, keeper_file_id, field, value, source_file_id, source) VALUES "
       "(20, ?J, 1, 'keyword', '\"sea\"', 2, 'xmp'), (10, ?J, 1, 'album', '\"Trip\"', 3, 'folder'), "
       "(15, ?J, 1, 'keyword', '\"boat\"', 1, 'xmp'), (30, ?J, 1, 'album', '\"Best\"', 2, 'takeout_json'), "
       "(25, ?J, 1, 'title', '\"Dock\"', 2, 'filename')",
       R"({"keeper_file_id":1,"keeper_path":"/photos/a.jpg","date":null,"gps":null,"caption":null,)"
       R"("title":{"value":"Dock","source_file_id":2,"source_path":"/photos/b.jpg","source":"filename"},)"
       R"("albums":[{"value":"Trip","source_file_id":3,"source_path":"/photos/takeout.zip!Takeout/Google Photos/x.jpg.json","source":"folder"},)"
       R"({"value":"Best","source_file_id":2,"source_path":"/photos/b.jpg","source":"takeout_json"}],)"
       R"("keywords":[{"value":"boat","source_file_id":1,"source_path":"/photos/a.jpg","source":"xmp"},)"
       R"({"value":"sea","source_file_id":2,"source_path":"/photos/b.jpg","source":"xmp"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The SQL above names the files by number, so the ids must come out as 1, 2 and 3.
    ASSERT_EQ(h.file("a.jpg"), 1);
    ASSERT_EQ(h.file("b.jpg"), 2);
    ASSERT_EQ(h.file("takeout.zip", "Takeout/Google Photos/x.jpg.json"), 3);
    std::string rows = c.rows;
    // The search restarts from the front after each replacement; it ends because a job number
    // can't contain the mark.
    for (auto at = rows.find("?J"); at != std::string::npos; at = rows.find("?J")) rows.replace(at, 2, std::to_string(h.job));
    if (!rows.empty()) h.sql(rows);
    EXPECT_EQ(h.reply("merge_plan", {{"keeperFileId", 1}}), c.reply);
  }
}

TEST(MergePlan, ArgumentAndMissingKeeperFailures) {
  test::ProcessLog test_log;
  Harness h;
  h.file("a.jpg");
  // A whole number written as 1.0 is refused too, not converted. The last value is 2^63, one more
  // than a signed 64-bit integer can hold.
  const struct {
    const char* name;
    Json args;
  } refused[] = {
      {"missing", Json::object()},
      {"null", {{"keeperFileId", nullptr}}},
      {"text", {{"keeperFileId", "1"}}},
      {"fraction", {{"keeperFileId", 1.0}}},
      {"above the signed range", {{"keeperFileId", 9223372036854775808ull}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = h.call("merge_plan", c.args);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("invalid args `keeperFileId` for command `merge_plan`: "));
  }
  // An automatic group whose keeper has no files row: a failure, logged.
  h.sql(fmt::format("INSERT INTO analysis_groups(job_id, class, keeper_file_id, auto, files, bytes) "
                    "VALUES ({}, 'duplicate', 42, 1, 1, 5)",
                    h.job));
  const auto before = test_log.text().size();
  // The automatic group calls for a plan, but the keeper's path can't be looked up, so the command
  // fails instead of answering null.
  EXPECT_EQ(h.reply("merge_plan", {{"keeperFileId", 42}}), "error: Query returned no rows");
  EXPECT_THAT(test_log.text().substr(before), HasSubstr(" ERROR Query returned no rows\n"));
}

// The expected classes when no group exists: seven entries in a fixed order, with auto true for
// the first two. The order must match the command's, since the texts are compared as they stand.
std::string zero_classes() {
  std::string out = "[";
  const char* words[] = {"duplicate", "same_photo", "resaved", "smaller_copy", "burst", "lookalike", "screenshot"};
  for (int i = 0; i < 7; ++i)
    out += fmt::format(R"({}{{"class":"{}","auto":{},"groups":0,"files":0,"bytes":0}})", i ? "," : "", words[i],
                       i < 2 ? "true" : "false");
  return out + "]";
}

TEST(AnalysisCounts, NullWithoutAReadableStoredSummary) {
  analysis::AnalysisSummary stored;
  // A default summary in its stored form; where a case uses it and still gets null, the cause is
  // the job it is stored for or the text added behind it.
  const std::string good = analysis::write_analysis_summary(stored);
  // A summary that is missing, belongs to another job, doesn't parse or is stored as bytes gives
  // null rather than an error. White space behind the object is allowed: the last case appends a
  // space, a tab, a line feed and a carriage return. An x there is not.
  const struct {
    const char* name;
    std::string sql;  // ?J is the job
    bool answers;
  } cases[] = {
      {"never finished, with groups",
       "INSERT INTO analysis_groups(job_id, class, keeper_file_id, auto, files, bytes) VALUES (?J, 'burst', 1, 0, 2, 9)",
       false},
      {"finished for another job", "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (99, 1, '" + good + "')",
       false},
      {"not JSON", "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (?J, 1, 'not json')", false},
      {"something after the object",
       "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (?J, 1, '" + good + " x')", false},
      {"stored as bytes", "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (?J, 1, X'7B7D')", false},
      {"white space after the object",
       "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (?J, 1, '" + good + " \t' || char(10, 13))",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string sql = c.sql;
    for (auto at = sql.find("?J"); at != std::string::npos; at = sql.find("?J")) sql.replace(at, 2, std::to_string(h.job));
    h.sql(sql);
    auto r = h.call("analysis_counts");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->is_null(), !c.answers) << dump_json(*r);
  }
}

TEST(AnalysisCounts, SevenClassesInTheirOrderWithTheLedgerBroughtUpToDate) {
  Harness h;
  const auto a = h.file("a.jpg");
  const auto b = h.file("b.jpg");
  analysis::AnalysisSummary stored;
  stored.files = 2;
  stored.duplicates = 1;
  // Stored as true while neither file has a ledger row, so a reply of false can't come from the
  // stored text.
  stored.ledger_complete = true;
  auto store = [&](const analysis::AnalysisSummary& summary) {
    // Removes the earlier run first, so the summary stored next is the one row left to read.
    h.sql("DELETE FROM analysis_runs");
    h.sql(fmt::format("INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES ({}, 1, '{}')", h.job,
                      analysis::write_analysis_summary(summary)));
  };
  store(stored);
  auto counts = [&] {
    auto r = h.call("analysis_counts");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  };
  {
    SCOPED_TRACE("no group");
    const Json r = counts();
    EXPECT_EQ(dump_json(r["classes"]), zero_classes());
    EXPECT_EQ(r["summary"]["files"], 2);
    EXPECT_EQ(r["summary"]["ledger_complete"], false) << "no file has an outcome";
    // Apart from the flag, the stored summary must come back unchanged, and the classes must
    // precede it in the text.
    auto expected = stored;
    expected.ledger_complete = false;
    EXPECT_EQ(dump_json(r), R"({"classes":)" + zero_classes() + R"(,"summary":)" +
                                analysis::write_analysis_summary(expected) + "}");
  }
  {
    SCOPED_TRACE("groups in any order, unknown words left out");
    h.sql(fmt::format(
        "INSERT INTO analysis_groups(job_id, class, keeper_file_id, auto, files, bytes) VALUES "
        "({0}, 'screenshot', 1, 0, 1, 100), ({0}, 'burst', 1, 0, 3, 30), ({0}, 'duplicate', 1, 1, 2, 2000), "
        "({0}, 'screenshot', 2, 0, 2, 50), ({0}, 'Burst', 1, 0, 9, 9), ({0}, 'other', 1, 0, 9, 9), "
        "(99, 'resaved', 1, 0, 9, 9)",
        h.job));
    const Json classes = counts()["classes"];
    ASSERT_EQ(classes.size(), 7u);
    // Groups of one class are added up: the two screenshot groups give 1 + 2 = 3 files and 100 +
    // 50 = 150 bytes. 'Burst' and 'other' match no class word exactly, and the 'resaved' group
    // belongs to job 99, so that class stays at zero.
    const struct {
      const char* cls;
      bool automatic;
      int groups, files, bytes;
    } want[] = {{"duplicate", true, 1, 2, 2000}, {"same_photo", true, 0, 0, 0}, {"resaved", false, 0, 0, 0},
                {"smaller_copy", false, 0, 0, 0}, {"burst", false, 1, 3, 30},     {"lookalike", false, 0, 0, 0},
                {"screenshot", false, 2, 3, 150}};
    for (std::size_t i = 0; i < 7; ++i) {
      SCOPED_TRACE(want[i].cls);
      EXPECT_EQ(dump_json(classes[i]), fmt::format(R"({{"class":"{}","auto":{},"groups":{},"files":{},"bytes":{}}})",
                                                   want[i].cls, want[i].automatic, want[i].groups, want[i].files,
                                                   want[i].bytes));
    }
  }
  // The ledger decides the flag, whatever was stored.
  const struct {
    const char* name;
    // Complete means one outcome for each file and no row beyond that. The job has two files, so
    // one row is too few, and the third case's three are too many although both files are covered.
    // Foreign keys are switched off around that insert because file 777 does not exist.
    std::string ledger;  // rows replacing the job's ledger
    bool stored_flag;
    bool complete;
  } ledgers[] = {
      {"every file with one outcome, stored false",
       fmt::format("INSERT INTO ledger(job_id, file_id, outcome) VALUES ({0}, {1}, 'kept'), ({0}, {2}, 'kept')",
                   h.job, a, b),
       false, true},
      {"a file added since, stored true",
       fmt::format("INSERT INTO ledger(job_id, file_id, outcome) VALUES ({0}, {1}, 'kept')", h.job, a), true,
       false},
      {"an orphaned row besides every outcome",
       fmt::format("PRAGMA foreign_keys=OFF; INSERT INTO ledger(job_id, file_id, outcome) VALUES ({0}, {1}, 'kept'), "
                   "({0}, {2}, 'kept'), ({0}, 777, 'kept'); PRAGMA foreign_keys=ON;",
                   h.job, a, b),
       true, false},
  };
  for (const auto& c : ledgers) {
    SCOPED_TRACE(c.name);
    // The cases share one job, so the rows of the previous case must go before the new ones are
    // inserted.
    h.sql("DELETE FROM ledger");
    h.sql(c.ledger);
    stored.ledger_complete = c.stored_flag;
    store(stored);
    EXPECT_EQ(counts()["summary"]["ledger_complete"], c.complete);
  }
}

}  // namespace
}  // namespace pm::app
