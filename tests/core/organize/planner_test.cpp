/*
 * Checks where the planner puts files, by filling a job, building its plan and comparing the
 * stored rows as text. A file's asset supplies date and folder name, these decide between
 * collection, undated, event and month folder, and copies already in the library hold their place.
 * Case tables share one database and reset it before each case, because some expected event keys
 * contain file ids counted from 1. Later tests cover renames, the event rows and the writing
 * itself, including a write that fails halfway.
 */
#include "core/organize/planner.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/core/organize/plan_fixture.hpp"

namespace pm::organize {
namespace {

using Lines = std::vector<std::string>;

class Planner : public test::PlanFixture {
 protected:
  void plan() {
    auto built = build_organize_plan(db_, 1);
    ASSERT_TRUE(built) << built.error();
  }
  Lines albums() { return rows("SELECT name, kind, count(*) FROM organize_albums WHERE job_id=1 GROUP BY name, kind"); }
  Lines events() { return rows("SELECT key, name, coalesce(folder, '-'), renamed FROM organize_events ORDER BY id"); }

  pm::test::FileRow folder(const char* name) { return {.folder_name = name}; }
};

TEST_F(Planner, PlacesEveryKeptFile) {
  const struct {
    const char* name;
    std::function<void()> setup;
    Lines placed;
    Lines albums;
  } cases[] = {
      {"a file without an asset is its own",
       [&] { kept("DCIM/a.jpg", "2019-07-04 08:05:09"); },
       {"DCIM/a.jpg > 2019/2019-07/a.jpg|month|-"}},
      {"a zone behind the seconds is cut off",
       [&] { kept("a.jpg", "2019-07-31 23:59:59+02:00"); },
       {"a.jpg > 2019/2019-07/a.jpg|month|-"}},
      {"a date alone is its midnight", [&] { kept("a.jpg", "2019-07-04"); }, {"a.jpg > 2019/2019-07/a.jpg|month|-"}},
      {"a character across byte 19 keeps the text whole, then its day counts",
       [&] { kept("a.jpg", "2019-07-04 08:05:\u00e9xx"); },
       {"a.jpg > 2019/2019-07/a.jpg|month|-"}},
      {"an unreadable date leaves the file undated in its mirror folder",
       [&] { kept("Trip/Day 1/a.jpg", "July 2019"); },
       {"Trip/Day 1/a.jpg > _NoDate/Phone/Trip/Day 1/a.jpg|undated|-"}},
      {"an undated file with a folder name is no event",
       [&] { kept("Paris/a.jpg", std::nullopt, folder("Paris")); },
       {"Paris/a.jpg > _NoDate/Phone/Paris/a.jpg|undated|-"}},
      {"a collection wins over a folder name and a missing date",
       [&] { kept("a.jpg", std::nullopt, {.folder_name = "Paris", .collection = "Scans"}); },
       {"a.jpg > _Collections/Scans/a.jpg|collection|-"}},
      {"one file with a folder name is an event",
       [&] { kept("a.jpg", "2019-07-04 10:00:00", folder("Paris")); },
       {"a.jpg > 2019/2019-07-04 Paris/a.jpg|event|n:2019:paris"}},
      {"a folder name in other letters joins the same event",
       [&] {
         // The key uses the lower-cased name, so both spellings meet in n:2019:paris, while the
         // folder shows the spelling and the date of a.jpg.
         kept("a.jpg", "2019-07-04 10:00:00", folder("Paris"));
         kept("b.jpg", "2019-07-05 10:00:00", folder("PARIS"));
       },
       {"a.jpg > 2019/2019-07-04 Paris/a.jpg|event|n:2019:paris",
        "b.jpg > 2019/2019-07-04 Paris/b.jpg|event|n:2019:paris"}},
      {"a group across New Year is two events",
       [&] {
         // Only three hours lie between the files, but the year is part of both key and path, so
         // each side gets its own event.
         kept("a.jpg", "2019-12-31 22:00:00", folder("Party"));
         kept("b.jpg", "2020-01-01 01:00:00", folder("Party"));
       },
       {"a.jpg > 2019/2019-12-31 Party/a.jpg|event|n:2019:party",
        "b.jpg > 2020/2020-01-01 Party/b.jpg|event|n:2020:party"}},
      {"a span of 5,270,399 s is an event",
       [&] {
         // 60 days from 1 January to 2 March plus 86,399 s: 5,184,000 + 86,399 = 5,270,399, the
         // longest span in whole seconds that is still an event.
         kept("a.jpg", "2019-01-01 00:00:00", folder("Trip"));
         kept("b.jpg", "2019-03-02 23:59:59", folder("Trip"));
       },
       {"a.jpg > 2019/2019-01-01 Trip/a.jpg|event|n:2019:trip",
        "b.jpg > 2019/2019-01-01 Trip/b.jpg|event|n:2019:trip"}},
      {"a span of 5,270,400 s is a long album in month folders",
       [&] {
         // One second more makes exactly 61 days, 61 * 86,400 = 5,270,400, so the limit itself
         // already counts as too long. The name then survives only as an album.
         kept("a.jpg", "2019-01-01 00:00:00", folder("Trip"));
         kept("b.jpg", "2019-03-03 00:00:00", folder("Trip"));
       },
       {"a.jpg > 2019/2019-01/a.jpg|month|-", "b.jpg > 2019/2019-03/b.jpg|month|-"},
       {"Trip|long|2"}},
      {"a long group with a file in an event folder stays an event there",
       [&] {
         // The span is as long as in the long album above, but one copy already sits in a dated,
         // named folder. The event adopts that folder instead of making one called Trip; a.jpg
         // keeps its copied name x.jpg, and b.jpg follows it there.
         const auto a = kept("a.jpg", "2019-01-01 00:00:00", folder("Trip"));
         kept("b.jpg", "2019-03-03 00:00:00", folder("Trip"));
         in_library(a, "2019/2019-01-01 Old trip/x.jpg");
       },
       {"a.jpg > 2019/2019-01-01 Old trip/x.jpg|event|n:2019:trip",
        "b.jpg > 2019/2019-01-01 Old trip/b.jpg|event|n:2019:trip"}},
      {"a library path that is no event folder leaves the long album as it was",
       [&] {
         // 2019/2019-01 is a month folder without day or name, so it gives the group no event to
         // hold on to; the copy still keeps its path.
         const auto a = kept("a.jpg", "2019-01-01 00:00:00", folder("Trip"));
         kept("b.jpg", "2019-03-03 00:00:00", folder("Trip"));
         in_library(a, "2019/2019-01/x.jpg");
       },
       {"a.jpg > 2019/2019-01/x.jpg|month|-", "b.jpg > 2019/2019-03/b.jpg|month|-"},
       {"Trip|long|2"}},
      {"a primary that is not kept lends its folder name and date",
       [&] {
         // The primary is not kept and so gets no row of its own, yet m.jpg takes everything from
         // it: date, folder name and even the file name, p.jpg.
         const auto p = pm::test::add_file(db_, {.rel_path = "p.jpg", .best_date = "2019-07-04 10:00:00",
                                                .folder_name = "Paris"});
         pm::test::add_ledger(db_, 1, p, "duplicate_of");
         const auto m = kept("m.jpg", std::nullopt);
         asset(p, {p, m});
       },
       {"m.jpg > 2019/2019-07-04 Paris/p.jpg|event|n:2019:paris"}},
      // The asset's first row, its lowest file id, is the one read.
      {"a member's date serves when the primary has none",
       [&] {
         const auto m = kept("b/p.mov", "2018-05-06 07:08:09");
         const auto p = kept("a/p.jpg", std::nullopt);
         asset(p, {p, m});
       },
       {"a/p.jpg > 2018/2018-05/p.jpg|month|-", "b/p.mov > 2018/2018-05/p.mov|month|-"}},
      {"a member read after a later asset joins its own asset",
       [&] {
         // The ids run 1, 2, 3, with another asset between primary and member. Were the CR2
         // counted as a third asset, three at one moment would form an unnamed event with a c:
         // key, as in the next case.
         const auto p = kept("DCIM/IMG_1.JPG", "2019-07-04 10:00:00");
         kept("DCIM/IMG_2.JPG", "2019-07-04 10:00:00");
         const auto m = kept("RAW/IMG_1.CR2", "2019-07-04 10:00:00");
         asset(p, {p, m});
       },
       {"DCIM/IMG_1.JPG > 2019/2019-07/IMG_1.JPG|month|-", "DCIM/IMG_2.JPG > 2019/2019-07/IMG_2.JPG|month|-",
        "RAW/IMG_1.CR2 > 2019/2019-07/IMG_1.CR2|month|-"}},
      {"a primary read after a smaller one still gathers its members",
       [&] {
         // The file ids are 1 to 5 in this order, and the asset holds 1, 3 and 5. DCIM/IMG_1.JPG,
         // id 2, comes before primary 3 and takes the plain name, so the whole asset becomes IMG_1
         // (2), even its CR2 and DNG, which clash with nothing. The key c:2 matches the lowest
         // primary id, not the CR2's id 1.
         const auto m = kept("RAW/IMG_1.CR2", "2019-07-04 10:00:00");
         kept("DCIM/IMG_1.JPG", "2019-07-04 10:00:00");
         const auto p = kept("Edited/IMG_1.JPG", "2019-07-04 10:00:00");
         kept("DCIM/IMG_3.JPG", "2019-07-04 10:00:00");
         const auto late = kept("RAW/IMG_1.DNG", "2019-07-04 10:00:00");
         asset(p, {m, p, late});
       },
       // Three assets at one time: an unnamed event in the month folder.
       {"DCIM/IMG_1.JPG > 2019/2019-07/IMG_1.JPG|month|c:2", "DCIM/IMG_3.JPG > 2019/2019-07/IMG_3.JPG|month|c:2",
        "Edited/IMG_1.JPG > 2019/2019-07/IMG_1 (2).JPG|month|c:2",
        "RAW/IMG_1.CR2 > 2019/2019-07/IMG_1 (2).CR2|month|c:2",
        "RAW/IMG_1.DNG > 2019/2019-07/IMG_1 (2).DNG|month|c:2"}},
      {"an album counts for its takeout album even in a collection",
       [&] { kept("a.jpg", "2019-07-04 10:00:00", {.album = "Summer", .collection = "Scans"}); },
       {"a.jpg > _Collections/Scans/a.jpg|collection|-"},
       {"Summer|takeout|1"}},
      {"an album alone names an event",
       [&] { kept("a.jpg", "2019-07-04 10:00:00", {.album = "Summer"}); },
       {"a.jpg > 2019/2019-07-04 Summer/a.jpg|event|n:2019:summer"},
       {"Summer|takeout|1"}},
      {"a blank folder name counts as none",
       [&] { kept("a.jpg", "2019-07-04 10:00:00", folder(" __ ")); },
       {"a.jpg > 2019/2019-07/a.jpg|month|-"}},
      {"a set-aside file is left out",
       [&] {
         kept("a.jpg", "2019-07-04 10:00:00");
         const auto b = kept("b.jpg", "2019-07-04 10:00:00");
         exec(fmt::format("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES({0}, 1, {0})", b));
       },
       {"a.jpg > 2019/2019-07/a.jpg|month|-"}},
      {"two files close in time without a name stay in month folders",
       [&] {
         // Two assets a minute apart are too few for an unnamed event, so their event key stays
         // null.
         kept("a.jpg", "2019-07-04 10:00:00");
         kept("b.jpg", "2019-07-04 10:01:00");
       },
       {"a.jpg > 2019/2019-07/a.jpg|month|-", "b.jpg > 2019/2019-07/b.jpg|month|-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup();
    plan();
    EXPECT_EQ(placed(), c.placed);
    // A case that gives no albums expects none: the omitted list is empty and is still compared.
    EXPECT_EQ(albums(), c.albums);
  }
}

TEST_F(Planner, RenamesNameTheEventAndItsFolder) {
  const struct {
    const char* name;
    std::function<void()> setup;
    Lines events;
    Lines placed;
  } cases[] = {
      {"no rename", [] {}, {"n:2019:paris|Paris|2019/2019-07-04 Paris|0"},
       {"a.jpg > 2019/2019-07-04 Paris/a.jpg|event|n:2019:paris"}},
      {"a rename names the event and its folder", [&] { rename("n:2019:paris", "Lake Garda"); },
       {"n:2019:paris|Lake Garda|2019/2019-07-04 Lake Garda|1"},
       {"a.jpg > 2019/2019-07-04 Lake Garda/a.jpg|event|n:2019:paris"}},
      {"a rename to \"_\" is ignored but marks the event", [&] { rename("n:2019:paris", "_"); },
       {"n:2019:paris|Paris|2019/2019-07-04 Paris|1"},
       {"a.jpg > 2019/2019-07-04 Paris/a.jpg|event|n:2019:paris"}},
      {"a rename of another key changes nothing", [&] { rename("n:2018:paris", "Rome"); },
       {"n:2019:paris|Paris|2019/2019-07-04 Paris|0"},
       {"a.jpg > 2019/2019-07-04 Paris/a.jpg|event|n:2019:paris"}},
  };
  // The key comes from the folder name and not from the new name, so a renamed event keeps
  // n:2019:paris and the stored rename still finds it at the next planning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    kept("a.jpg", "2019-07-04 10:00:00", folder("Paris"));
    c.setup();
    plan();
    EXPECT_EQ(events(), c.events);
    EXPECT_EQ(placed(), c.placed);
  }
}

TEST_F(Planner, ARenamedEventLeavesTheFolderItFoundInTheLibrary) {
  const auto a = kept("a.jpg", "2019-07-04 10:00:00", folder("Paris"));
  kept("b.jpg", "2019-07-05 10:00:00", folder("Paris"));
  // The copy's folder carries an earlier day and another name than the event would get, so the
  // expected row proves that the folder was taken from the library and not worked out from date
  // and name.
  in_library(a, "2019/2019-07-01 Old name/a.jpg");
  plan();
  EXPECT_EQ(events(), Lines{"n:2019:paris|Paris|2019/2019-07-01 Old name|0"});
  // A rename without a usable name still marks the event as renamed, and with that mark the event
  // gives up the library folder. Its name stays Paris, and the folder is worked out anew as
  // 2019-07-04 Paris.
  rename("n:2019:paris", "_");
  plan();
  EXPECT_EQ(events(), Lines{"n:2019:paris|Paris|2019/2019-07-04 Paris|1"});
  // A copied file never moves.
  EXPECT_EQ(placed(), (Lines{"a.jpg > 2019/2019-07-01 Old name/a.jpg|event|n:2019:paris",
                             "b.jpg > 2019/2019-07-04 Paris/b.jpg|event|n:2019:paris"}));
}

TEST_F(Planner, EventRowsCountFilesAndSampleAcrossTheEvent) {
  // Ten assets, added latest first, the first with a second member.
  std::vector<std::int64_t> primaries;
  // Day 10 gets the lowest id and day 1 the highest, so samples picked in id order would not match
  // the expected ones.
  for (int day = 10; day >= 1; --day)
    primaries.push_back(kept(fmt::format("d{:02}.jpg", day), fmt::format("2019-07-{:02} 10:00:00", day), folder("Trip")));
  const auto raw = kept("d10.cr2", std::nullopt);
  asset(primaries.front(), {primaries.front(), raw});
  auto built = build_organize_plan(db_, 1);
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->events.size(), 1u);
  const PlanEvent& e = built->events[0];
  EXPECT_EQ(e.start, "2019-07-01 10:00:00");
  EXPECT_EQ(e.end, "2019-07-10 10:00:00");
  EXPECT_EQ(e.files, 11u);
  EXPECT_EQ(e.assets, 10u);
  // By date: positions 0, 1, 3, 5, 6 and 8 of ten.
  const auto day = [&](int d) { return primaries[static_cast<std::size_t>(10 - d)]; };
  // The positions are i * 10 / 6 rounded down for i from 0 to 5; for example 4 * 10 / 6 gives 6,
  // which is day 7. The ids are those of the primaries, so the second member does not show up.
  EXPECT_EQ(e.samples, (std::vector<std::int64_t>{day(1), day(2), day(4), day(6), day(7), day(9)}));
  EXPECT_EQ(e.source, "folder");
  EXPECT_EQ(e.place, std::nullopt);
  EXPECT_EQ(rows("SELECT samples FROM organize_events"),
            Lines{fmt::format("[{},{},{},{},{},{}]", day(1), day(2), day(4), day(6), day(7), day(9))});
  EXPECT_EQ(built->files, 11u);
}

// Plan rows are written many to a statement; every count around a full
// statement must store each file's own row.
TEST_F(Planner, EveryFileRowIsWrittenWhateverTheCount) {
  // A full statement holds 64 rows: 63 needs only a partial one, 64 leaves no rest, 65 leaves a
  // rest of one, and 129 = 2 * 64 + 1 repeats the full statement before the rest.
  const struct {
    const char* name;
    int files;
  } cases[] = {{"one short of a full statement", 63}, {"exactly one", 64}, {"one over", 65}, {"two and one over", 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Lines expected;
    for (int i = 0; i < c.files; ++i) {
      // One burst: an unnamed event, filed in its month.
      kept(fmt::format("a{:03}.jpg", i), "2019-07-01 10:00:00");
      expected.push_back(fmt::format("a{0:03}.jpg > 2019/2019-07/a{0:03}.jpg|month|c:1", i));
    }
    plan();
    EXPECT_EQ(placed(), expected);
  }
}

// A plan replaces only its own job's rows, whether or not the tables hold
// another job's.
TEST_F(Planner, ReplanningLeavesOtherJobsRows) {
  const char* other_rows =
      "SELECT 'f', file_id, dest FROM organize_files WHERE job_id=2 UNION ALL "
      "SELECT 'e', key, name FROM organize_events WHERE job_id=2 UNION ALL "
      "SELECT 'a', name, file_id FROM organize_albums WHERE job_id=2 ORDER BY 1, 2";
  const struct {
    const char* name;
    const char* other_job;  // rows of job 2 before planning job 1
    Lines kept;
  } cases[] = {
      {"another job's plan stays",
       "INSERT INTO organize_files(file_id, job_id, dest, event_id, kind) VALUES (900, 2, 'x/a.jpg', NULL, 'month');"
       "INSERT INTO organize_events(job_id, key, name, folder, start_date, end_date, files, assets, samples, source) "
       "VALUES (2, 'c:900', 'Rome', NULL, '', '', 1, 1, '[]', 'cluster');"
       "INSERT INTO organize_albums(job_id, name, kind, file_id) VALUES (2, 'Winter', 'takeout', 900);",
       {"a|Winter|900", "e|c:900|Rome", "f|900|x/a.jpg"}},
      {"a job alone in the tables", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (*c.other_job) exec(c.other_job);
    kept("a.jpg", "2019-07-04 10:00:00", {.album = "Summer"});
    plan();
    // The second plan covers both files. Had the first plan's rows stayed, the checks below would
    // count three events and two album rows for Summer.
    kept("b.jpg", "2019-08-04 10:00:00", folder("Paris"));
    plan();
    EXPECT_EQ(rows(other_rows), c.kept);
    EXPECT_EQ(placed(), (Lines{"a.jpg > 2019/2019-07-04 Summer/a.jpg|event|n:2019:summer",
                               "b.jpg > 2019/2019-08-04 Paris/b.jpg|event|n:2019:paris"}));
    EXPECT_EQ(albums(), Lines{"Summer|takeout|1"});
    EXPECT_EQ(rows("SELECT count(*) FROM organize_events WHERE job_id=1"), Lines{"2"});
  }
}

TEST_F(Planner, AFailedWriteKeepsTheStoredPlan) {
  kept("a.jpg", "2019-07-04 10:00:00", {.album = "Summer"});
  plan();
  const auto before = rows("SELECT * FROM organize_files");
  const auto stamp = rows("SELECT stamp FROM organize_runs");
  kept("b.jpg", "2019-08-04 10:00:00", {.album = "Summer"});
  // The albums are written after the files and events: all of them must go.
  exec("CREATE TEMP TRIGGER fault BEFORE INSERT ON organize_albums BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  // RAISE(ABORT) undoes just the failing statement and leaves an open transaction open, so file
  // rows written earlier vanish only if the planner rolls back the transaction itself.
  auto built = build_organize_plan(db_, 1);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "disk I/O error");
  EXPECT_EQ(rows("SELECT * FROM organize_files"), before);
  // The old stamp must stay with the old rows: a new one beside them would mark that plan as
  // current, and loading would read it back without b.jpg.
  EXPECT_EQ(rows("SELECT stamp FROM organize_runs"), stamp);
}

}  // namespace
}  // namespace pm::organize
