/*
 * Checks when a stored plan may be reused. Building a plan writes its rows together with a stamp
 * of the inputs; loading compares that stamp with a fresh one and either reads the rows back or
 * plans again. The tests tell the two paths apart by editing stored rows by hand, deleting the run
 * row or putting in an outdated stamp. Plans are compared as text lines, field by field.
 */
#include "core/organize/plan_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/organize/planner.hpp"
#include "tests/core/organize/plan_fixture.hpp"

namespace pm::organize {
namespace {

using Lines = std::vector<std::string>;

class PlanStore : public test::PlanFixture {
 protected:
  std::string stamp() {
    auto s = organize_stamp(db_, 1);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : "";
  }
  OrganizePlan build() {
    auto built = build_organize_plan(db_, 1);
    EXPECT_TRUE(built) << built.error();
    return built ? *built : OrganizePlan{};
  }
  OrganizePlan load() {
    auto loaded = load_organize_plan(db_, 1);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : OrganizePlan{};
  }
  void set_revision(const char* value) {
    exec(fmt::format("INSERT OR REPLACE INTO settings(job_id, key, value) VALUES(1, 'dates_rev', '{}')", value));
  }

  // Files of every kind of folder: an event, a month, a collection, an
  // undated folder, a takeout album and a long album.
  void seed_every_kind() {
    // The folder name outranks the album here: a.jpg joins b.jpg in one Paris event and still
    // counts for the album Summer.
    kept("Paris/a.jpg", "2019-07-04 10:00:00", {.album = "Summer", .folder_name = "Paris"});
    kept("Paris/b.jpg", "2019-07-05 10:00:00", {.folder_name = "Paris"});
    kept("c.jpg", "2019-08-01 10:00:00");
    kept("s.jpg", "2001-01-01 00:00:00", {.collection = "Scans"});
    kept("Old/u.jpg", std::nullopt);
    // From 1 January to 1 June is 151 days, past the 61-day limit for an event, so both files go
    // to month folders and Year becomes a long album.
    kept("Year/y1.jpg", "2018-01-01 00:00:00", {.folder_name = "Year"});
    kept("Year/y2.jpg", "2018-06-01 00:00:00", {.folder_name = "Year"});
  }
};

TEST_F(PlanStore, TheStampFollowsEveryInputAndNothingElse) {
  const struct {
    const char* name;
    std::function<void()> change;
    bool changes;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a column the plan does not read", [&] { exec("UPDATE files SET size=5, mtime=9"); }, false},
      {"the plan built again", [&] { ASSERT_TRUE(build_organize_plan(db_, 1)); }, false},
      {"a rename removed again", [&] {
         rename("n:2019:paris", "Lake");
         exec("DELETE FROM organize_renames");
       }, false},
      {"a revision that is no number, as a missing one", [&] { set_revision("abc"); }, false},
      {"a rename", [&] { rename("n:2019:paris", "Lake"); }, true},
      {"a dates revision bump", [&] { set_revision("1"); }, true},
      {"a set-aside file", [&] { exec("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES(2, 1, 2)"); },
       true},
      {"a library copy", [&] { in_library(1, "2019/2019-07-04 Paris/a.jpg"); }, true},
      {"a best date of the same length", [&] { exec("UPDATE files SET best_date='2019-07-04 10:00:01' WHERE id=1"); },
       true},
      {"asset ids swapped, their sum the same", [&] {
         // Files 1 and 2 trade asset ids 1 and 2. Count and sum (3) stay the same, so only a stamp
         // that ties each id to its file notices.
         exec("UPDATE files SET asset_id=CASE id WHEN 1 THEN 2 WHEN 2 THEN 1 ELSE asset_id END");
       }, true},
      {"a new comparison", [&] { exec("UPDATE analysis_runs SET finished_at=200"); }, true},
      {"a file no longer kept", [&] { exec("UPDATE ledger SET outcome='duplicate_of' WHERE file_id=2"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restarts the file ids at 1; the SQL in the cases names files 1 and 2 directly.
    reset();
    kept("Paris/a.jpg", "2019-07-04 10:00:00", {.folder_name = "Paris"});
    kept("Paris/b.jpg", "2019-07-05 10:00:00", {.folder_name = "Paris"});
    exec("UPDATE files SET asset_id=id");
    exec("INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES(1, 100, '{}')");
    // Plans once before the first stamp, so that anything planning itself writes is already in
    // place and cannot pass for an effect of the case.
    ASSERT_TRUE(build_organize_plan(db_, 1));
    const std::string before = stamp();
    c.change();
    EXPECT_EQ(stamp() != before, c.changes) << before;
  }
}

TEST_F(PlanStore, TheStampOfAnEmptyJobAndItsRevisionForms) {
  EXPECT_EQ(stamp(), fmt::format("v3:0:{0}:0:0:{0}:0", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"));
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {{"7", "+7", true}, {"abc", "0", true}, {"", "0", true}, {"7 ", "0", true},
               {"-3", "3", false}, {"99999999999999999999", "0", true}};
  // A revision counts by its numeric value: +7 equals 7, while text without digits, with a
  // trailing space or too large for the integer reads as 0. The sign is kept, so -3 and 3 differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} against {}", c.a, c.b));
    set_revision(c.a);
    const std::string a = stamp();
    set_revision(c.b);
    EXPECT_EQ(a == stamp(), c.same);
  }
  // The pairs above only show that two forms agree; this pins the value, since +7 must appear in
  // the stamp as 7.
  set_revision("+7");
  EXPECT_TRUE(stamp().ends_with(fmt::format(":7:{}:0", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262")))
      << stamp();
}

TEST_F(PlanStore, TheReadBackEqualsTheBuiltPlan) {
  seed_every_kind();
  const OrganizePlan built = build();
  const Lines described = test::describe(built);
  // Every kind of folder and album is there to be compared.
  EXPECT_EQ(built.events.size(), 1u);
  EXPECT_EQ(built.months.size(), 3u);
  EXPECT_EQ(built.collections.size(), 1u);
  EXPECT_EQ(built.undated.size(), 1u);
  EXPECT_EQ(built.albums.size(), 2u);
  EXPECT_EQ(built.files, 7u);
  // The stamp holds, so this is read from the tables.
  EXPECT_EQ(test::describe(load()), described);
}

TEST_F(PlanStore, TwoRunsAgree) {
  seed_every_kind();
  const Lines first = test::describe(build());
  // Event row ids may differ from one run to the next, so event_id is compared only as null or not
  // null.
  const auto files = rows("SELECT file_id, dest, kind, event_id IS NULL FROM organize_files ORDER BY file_id");
  const auto events = rows("SELECT key, name, folder, samples, place FROM organize_events ORDER BY id");
  exec("DELETE FROM organize_runs");
  EXPECT_EQ(test::describe(load()), first);
  EXPECT_EQ(rows("SELECT file_id, dest, kind, event_id IS NULL FROM organize_files ORDER BY file_id"), files);
  EXPECT_EQ(rows("SELECT key, name, folder, samples, place FROM organize_events ORDER BY id"), events);
}

// A folder sorts as if followed by "/", when built as when read back.
TEST_F(PlanStore, FoldersSortWithTheirSlashWhenBuiltAndReadBack) {
  kept("a.jpg", std::nullopt, {.collection = "Misc"});
  kept("b.jpg", std::nullopt, {.collection = "Misc 2"});
  kept("c.jpg", std::nullopt, {.collection = "Misc0"});
  const auto folders = [](const OrganizePlan& p) {
    Lines out;
    for (const auto& f : p.collections) out.push_back(fmt::format("{}|{}", f.folder, f.files));
    return out;
  };
  // Space (32) sorts before the slash (47) and the digit 0 (48) after it; comparing the bare names
  // would put Misc first.
  const Lines order{"_Collections/Misc 2|1", "_Collections/Misc|1", "_Collections/Misc0|1"};
  EXPECT_EQ(folders(build()), order);
  EXPECT_EQ(folders(load()), order);
}

TEST_F(PlanStore, LoadPlansWhenStaleAndReadsBackWhileCurrent) {
  kept("a.jpg", "2019-07-04 10:00:00", {.folder_name = "Paris"});
  const auto names = [&] { return rows("SELECT name, samples FROM organize_events"); };

  // Never planned: planned on first demand.
  EXPECT_EQ(rows("SELECT count(*) FROM organize_runs"), Lines{"0"});
  EXPECT_EQ(load().events.at(0).name, "Paris");
  EXPECT_EQ(rows("SELECT stamp FROM organize_runs"), Lines{stamp()});

  // Current: what the tables hold, even edited by hand; samples that are no
  // JSON array of integers read as none.
  exec("UPDATE organize_events SET name='Edited', samples='[1,'");
  // The stamp covers the inputs and not the plan's own rows, so the hand edit leaves the plan
  // current and reveals that load read the tables.
  OrganizePlan read = load();
  EXPECT_EQ(read.events.at(0).name, "Edited");
  EXPECT_TRUE(read.events.at(0).samples.empty());
  exec("UPDATE organize_events SET samples='[1,\"2\"]'");
  // One string among the integers voids the whole list, the valid 1 included.
  EXPECT_TRUE(load().events.at(0).samples.empty());

  // Stale: planned again.
  rename("n:2019:paris", "Lake");
  EXPECT_EQ(load().events.at(0).name, "Lake");
  EXPECT_EQ(names(), Lines{"Lake|[1]"});
}

TEST_F(PlanStore, UndatedMediaComeFromTheCurrentPlan) {
  const auto a = kept("Trip/a.jpg", std::nullopt);
  // A kept sidecar in the same folder as the photo; no case below lists it, since only media are
  // returned.
  kept({.rel_path = "Trip/a.json", .kind = "sidecar", .ext = "json"});
  // A stale plan that put the photo elsewhere.
  exec(fmt::format("INSERT INTO organize_files(file_id, job_id, dest, kind) VALUES({}, 1, '_NoDate/Old/a.jpg', 'undated')",
                   a));
  exec("INSERT INTO organize_runs(job_id, stamp, created_at) VALUES(1, 'v3:old', 0)");
  const struct {
    const char* folder;
    std::vector<std::int64_t> files;
  } cases[] = {
      {"_NoDate/Old", {}},
      {"_NoDate/Phone/Trip", {a}},
      {"_NoDate/Phone", {a}},
      {"_NoDate/phone", {}},
      {"_NoDate/Phone/Tri", {}},
  };
  // A folder includes its subfolders but matches by whole path segments and exact letter case:
  // Phone finds Trip/a.jpg, while Tri and phone find nothing. The empty result for Old shows that
  // the stale rows were replaced before the lookup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto files = undated_media_in(db_, 1, c.folder);
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(*files, c.files);
  }
}

}  // namespace
}  // namespace pm::organize
