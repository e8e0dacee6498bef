// The passes after a scan's pipeline take shortcuts: best dates and totals
// share one walk of the files, and Takeout matching stops at once when the
// recount's walk met no Takeout file and the job has no sidecar. Each case
// builds one small job twice and runs it once each way: every row of files
// and sidecars, the matches, the totals and the summary after them must be
// the same.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/dates/best.hpp"
#include "core/scan/recount.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/summary.hpp"
#include "core/sources/source.hpp"
#include "core/takeout/matching.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// A failed ASSERT returns only from this helper, not from its caller, so the tests wrap the
// builders in ASSERT_NO_FATAL_FAILURE to stop on a broken setup.
void sql(db::JobDatabase& db, const std::string& text) { ASSERT_TRUE(db.exec(text)) << text; }

// A file of `job` and `source`, then `sets` (an UPDATE's SET list) on it.
void row(db::JobDatabase& db, std::int64_t source, const std::string& rel, const std::string& kind,
         const std::string& sets = "", std::int64_t job = 1) {
  test::FileRow r;
  r.job_id = job;
  r.source_id = source;
  r.rel_path = rel;
  r.kind = kind;
  // The size comes from the path, so building a case twice gives identical rows without passing a
  // size.
  r.size = static_cast<std::int64_t>(rel.size());
  const auto id = test::add_file(db, r);
  // The SET list is pasted in as SQL, so text values bring their own quotes, and expressions such
  // as CAST work too.
  if (!sets.empty()) sql(db, "UPDATE files SET " + sets + " WHERE id=" + std::to_string(id));
}

void sidecar(db::JobDatabase& db, const std::string& album_dir, const std::string& json,
             const std::string& title, const std::string& sets = "", std::int64_t job = 1) {
  row(db, 1, "Takeout/Google Photos/" + album_dir + "/" + json, "sidecar", "", job);
  // Here last_insert_rowid() is still the files row added just above, which links the sidecar to
  // its JSON file. Another insert in between would link it to the wrong row.
  sql(db, "INSERT INTO sidecars(job_id, file_id, album_dir, json_name, title) VALUES (" + std::to_string(job) +
              ", last_insert_rowid(), '" + album_dir + "', '" + json + "', '" + title + "')");
  // By now last_insert_rowid() has moved on to the sidecars row inserted above.
  if (!sets.empty()) sql(db, "UPDATE sidecars SET " + sets + " WHERE id=last_insert_rowid()");
}

void takeout_photo(db::JobDatabase& db, const std::string& album, const std::string& name,
                   const std::string& sets = "", std::int64_t job = 1) {
  row(db, 1, "Takeout/Google Photos/" + album + "/" + name, "photo",
      "takeout_album='" + album + "'" + (sets.empty() ? "" : ", " + sets), job);
}

// Every row of `table` in id order, each column quoted.
std::vector<std::string> dump(db::JobDatabase& db, const std::string& table) {
  // The column list is read from the schema, so a column added later is compared without a change
  // here. For columns id and kind it becomes quote(id) || ',' || quote(kind).
  std::string columns;
  auto names = db.prepare("SELECT name FROM pragma_table_info(?1)");
  EXPECT_TRUE(names) << names.error();
  names->bind_text(1, table);
  EXPECT_TRUE(names->for_each_row([&](const db::Statement& r) {
    // quote() turns NULL into the word NULL, where a bare NULL would make the whole concatenated
    // row NULL. It also writes blobs as X'...', so a blob and a text with the same bytes stay
    // different.
    columns += (columns.empty() ? "quote(" : " || ',' || quote(") + std::string(r.text(0)) + ")";
  }));
  std::vector<std::string> rows;
  auto st = db.prepare("SELECT " + columns + " FROM " + table + " ORDER BY id");
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) { rows.emplace_back(r.text(0)); }));
  return rows;
}

std::string summary_text(const Result<ScanSummary>& s) {
  EXPECT_TRUE(s) << s.error();
  // A failed load gives an empty string. Two failures would compare equal, but the expectation
  // above has already failed the test.
  return s ? dump_json(serialize_scan_summary(*s)) : std::string();
}

std::vector<Source> sources_of(db::JobDatabase& db) {
  auto all = load_sources(db, 1);
  EXPECT_TRUE(all) << all.error();
  return all ? *all : std::vector<Source>{};
}

// Each builder runs on two fresh databases, so it must insert the same rows in the same order; ids
// then agree, and the dumps can be compared line by line.
const struct Case {
  const char* name;
  std::function<void(db::JobDatabase&)> build;
} kCases[] = {
    {"a job without files", [](db::JobDatabase& db) { test::add_source(db, 1, 1, "/a"); }},
    {"plain files, nothing Takeout, nothing dated",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/a");
       // Five rows share one BLAKE3, so the totals meet repeated content even without Takeout.
       for (int i = 0; i < 5; ++i) row(db, 1, "clip" + std::to_string(i) + ".mov", "video", "blake3='h'");
       row(db, 1, "notes.txt", "other", "light_key='k'");
     }},
    {"dates from EXIF, QuickTime, names and folders, stale and current stored dates",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/a");
       test::add_source(db, 1, 2, "/b");
       row(db, 1, "x/a.jpg", "photo", "exif_dto='2019-05-04 12:00:00', exif_tz_min=120");
       row(db, 1, "x/b.mov", "video", "qt_date='2018-01-02 03:04:05', qt_tz_min=-60");
       // The name holds a date from 2017 while the stored one says 1999, so a pass that trusted
       // stored values would keep the wrong date.
       row(db, 2, "IMG_20170304_101112.jpg", "photo", "best_date='1999-01-01 00:00:00', date_source='stale'");
       row(db, 2, "2016-07 Summer/scan.jpg", "photo", "is_scan=1, exif_dto='2020-01-01 10:00:00'");
       // Here a date is stored although neither the name nor the EXIF column of the row offers
       // one.
       row(db, 2, "undated.jpg", "photo", "best_date='2001-01-01 00:00:00'");
       row(db, 2, "placeholder.jpg", "photo", "is_placeholder=1");
       row(db, 2, "IMG_20150101_000000.txt", "other");
       row(db, 2, "Caps/IMG_20140101_000000.jpg", "Photo");
       // In SQLite a blob never equals a text, so kind='photo' is false for this row in SQL, while
       // code that reads the column as text sees "photo". Both ways of walking have to treat such
       // a row alike.
       row(db, 2, "2013-02-03/blob kind.jpg", "photo", "kind=CAST('photo' AS BLOB)");
       row(db, 2, "2012-02-03/undated blob.jpg", "photo", "kind=CAST('video' AS BLOB), best_date='2000-01-01'");
       // The only date is in the path inside the zip; the path of the zip has none.
       row(db, 1, "z.zip", "photo", "zip_entry='2011-05-06/inner.jpg'");
     }},
    {"dates already as the pass computes them: nothing to write",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/a");
       row(db, 1, "IMG_20170304_101112.jpg", "photo");
       row(db, 1, "plain.jpg", "photo");
       // Stores the computed dates beforehand, so the pass under test finds each row already up to
       // date.
       ASSERT_TRUE(dates::compute_best_dates(db, 1));
     }},
    {"another job's rows are counted nowhere and dated never",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/a");
       test::add_source(db, 2, 2, "/b");
       row(db, 1, "IMG_20170304_101112.jpg", "photo");
       row(db, 2, "IMG_20160304_101112.jpg", "photo", "", 2);
       // This helper uses source 1, so the row belongs to job 2 but hangs on a source of job 1.
       // Selecting by source alone would therefore pick it up.
       takeout_photo(db, "Trip", "IMG_1.JPG", "", 2);
       sidecar(db, "Trip", "IMG_1.JPG.json", "IMG_1.JPG", "photo_taken_ts=1500000000", 2);
     }},
    {"Takeout files without a sidecar get their album",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/export");
       takeout_photo(db, "Trip", "IMG_1.JPG");
       takeout_photo(db, "Photos from 2019", "IMG_2.JPG");
       row(db, 1, "elsewhere.jpg", "photo");
     }},
    {"sidecars without a Takeout file lose their stale matches",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/export");
       row(db, 1, "IMG_1.JPG", "photo");
       // The match points at file 1, the photo inserted first. That photo has no Takeout album, so
       // the link is stale and must go even though the job holds no Takeout file.
       sidecar(db, "Trip", "IMG_1.JPG.json", "IMG_1.JPG", "matched_file_id=1, match_rule='exact'");
     }},
    {"stale links on files outside any album, and no sidecar",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/a");
       // No sidecar exists, so id 7 leads nowhere; the job has neither Takeout files nor sidecars,
       // yet there is still something to clear.
       row(db, 1, "a.jpg", "photo", "sidecar_id=7, sidecar_rule='exact', album='Old'");
     }},
    {"a Takeout export: matches, edited copies, Takeout times, placeholders and copies",
     [](db::JobDatabase& db) {
       test::add_source(db, 1, 1, "/export");
       test::add_source(db, 1, 2, "/disk");
       sidecar(db, "Trip", "IMG_1.JPG.json", "IMG_1.JPG", "photo_taken_ts=1500000000");
       sidecar(db, "Trip", "metadata.json", "");
       // This many seconds lies about three million years before 1970, beyond a date with a
       // four-digit year. The matching photo below also carries an EXIF date.
       sidecar(db, "Trip", "IMG_2.JPG.supplemental-metadata.json", "IMG_2.JPG", "photo_taken_ts=-99999999999999");
       takeout_photo(db, "Trip", "IMG_1.JPG", "blake3='same'");
       takeout_photo(db, "Trip", "IMG_1-edited.JPG");
       takeout_photo(db, "Trip", "IMG_2.JPG", "exif_dto='2010-01-01 00:00:00'");
       takeout_photo(db, "Trip", "IMG_3.JPG", "is_placeholder=1");
       // Has the same BLAKE3 as the photo in the export but sits on the other source, which makes
       // the two copies of one content.
       row(db, 2, "copy/IMG_1.JPG", "photo", "blake3='same'");
       row(db, 2, "pkg.photoslibrary", "other", "is_package=1");
       // File 1 is the JSON file of the first sidecar, because the sidecar helper adds its files
       // row first.
       sql(db, "INSERT INTO ledger(job_id, file_id, outcome, reason) VALUES (1, 1, 'skipped_non_media', NULL)");
     }},
};

// The walk done one way (`got`, on the database in `file`) must leave the
// rows and give the totals of the other way (`want`). The summary right
// after takes the walk just made; it must be the summary a fresh connection
// makes, and the summary of the other way.
void expect_same_outcome(const std::filesystem::path& file, db::JobDatabase& got_db, const ScanTotals& got,
                         db::JobDatabase& want_db, const ScanTotals& want) {
  EXPECT_EQ(dump(got_db, "files"), dump(want_db, "files"));
  // The totals are wrapped in an otherwise empty summary so they can be compared as JSON text, and
  // a mismatch prints readably.
  EXPECT_EQ(dump_json(serialize_scan_summary({got, {}, false})), dump_json(serialize_scan_summary({want, {}, false})));
  const auto after = summary_text(load_scan_summary(got_db, 1, true));
  EXPECT_EQ(after, summary_text(load_scan_summary(want_db, 1, true)));
  auto fresh = db::open_job_database(file);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(after, summary_text(load_scan_summary(*fresh, 1, true)));
}

TEST(Passes, DatesAndTotalsInOneWalkGiveTheRowsAndTotalsOfTwo) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto apart = db::open_job_database(dir / "apart.db");
    auto together = db::open_job_database(dir / "together.db");
    ASSERT_TRUE(apart && together);
    ASSERT_NO_FATAL_FAILURE(c.build(*apart));
    ASSERT_NO_FATAL_FAILURE(c.build(*together));
    // Takeout links first, as in a scan: the dates read them.
    ASSERT_TRUE(takeout::match_takeout_sidecars(*apart, 1));
    ASSERT_TRUE(takeout::match_takeout_sidecars(*together, 1));

    // The reference takes two steps, and their order matters: dates are written first so that the
    // totals count the new ones. The other database does both in a single call.
    ASSERT_TRUE(dates::compute_best_dates(*apart, 1));
    auto want = summarize_scan(*apart, 1);
    ASSERT_TRUE(want) << want.error();
    auto got = date_and_summarize_scan(*together, 1);
    ASSERT_TRUE(got) << got.error();
    expect_same_outcome(dir / "together.db", *together, *got, *apart, *want);
  }
}

// The walk read ahead on a second connection, then written by the first,
// must give what the walk on the writing connection gives.
TEST(Passes, DatesAndTotalsReadOnAnotherConnectionGiveTheSameRowsAndTotals) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto plain = db::open_job_database(dir / "plain.db");
    auto ahead = db::open_job_database(dir / "ahead.db");
    ASSERT_TRUE(plain && ahead);
    ASSERT_NO_FATAL_FAILURE(c.build(*plain));
    ASSERT_NO_FATAL_FAILURE(c.build(*ahead));
    ASSERT_TRUE(takeout::match_takeout_sidecars(*plain, 1));
    ASSERT_TRUE(takeout::match_takeout_sidecars(*ahead, 1));

    auto want = date_and_summarize_scan(*plain, 1);
    ASSERT_TRUE(want) << want.error();
    // Opened after the build and the matching, so the walk reads the rows those steps left behind.
    auto reader = db::open_job_database(dir / "ahead.db");
    ASSERT_TRUE(reader) << reader.error();
    auto walked = DatedWalk::read(*reader, 1);
    ASSERT_TRUE(walked) << walked.error();
    // The two connections must agree on the stamp, otherwise a caller could not use it to judge a
    // walk that was read elsewhere.
    EXPECT_EQ(walked->stamp(), *change_stamp(*ahead));
    // The walk is moved into the call, so it must not be used after this line; its stamp is
    // checked before.
    auto got = date_and_summarize_scan(*ahead, 1, std::move(*walked));
    ASSERT_TRUE(got) << got.error();
    expect_same_outcome(dir / "ahead.db", *ahead, *got, *plain, *want);
  }
}

// Every write that could change what the walk read moves the stamp it
// carries, so a caller comparing stamps throws a stale walk away; writes
// the walk does not read may leave it.
TEST(Passes, AWalkReadAheadIsStaleAfterAnyWriteToWhatItRead) {
  const struct {
    const char* name;
    const char* write;
    bool stale;
  } cases[] = {
      {"a file's EXIF date", "UPDATE files SET exif_dto='2001-01-01 00:00:00' WHERE id=1", true},
      {"a file's BLAKE3", "UPDATE files SET blake3='new' WHERE id=2", true},
      {"a file linked to a sidecar", "UPDATE files SET sidecar_id=1, sidecar_rule='exact' WHERE id=1", true},
      {"a file added", "INSERT INTO files(job_id, source_id, rel_path, size, mtime, kind, ext) "
                       "VALUES (1, 1, 'new.jpg', 1, 0, 'photo', 'jpg')", true},
      {"a file gone", "DELETE FROM files WHERE id=1", true},
      {"a sidecar's Takeout time", "UPDATE sidecars SET photo_taken_ts=1 WHERE id=1", true},
      {"a sidecar added", "INSERT INTO sidecars(job_id, file_id, album_dir, json_name, photo_taken_ts) "
                          "VALUES (1, 1, 'Trip', 'b.json', 5)", true},
      {"a source's path", "UPDATE sources SET path='/elsewhere' WHERE id=1", true},
      {"a source's disk", "UPDATE sources SET seek_ms=3 WHERE id=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto db = db::open_job_database(dir / "job.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, "/export");
    // Ids follow insertion order: file 1 is this photo, file 2 the JSON file of the sidecar below,
    // and the sidecar itself is number 1 in its own table. The statements in the table above rely
    // on these numbers.
    takeout_photo(*db, "Trip", "IMG_1.JPG");
    sidecar(*db, "Trip", "IMG_1.JPG.json", "IMG_1.JPG", "photo_taken_ts=1500000000");
    auto reader = db::open_job_database(dir / "job.db");
    ASSERT_TRUE(reader) << reader.error();
    auto walked = DatedWalk::read(*reader, 1);
    ASSERT_TRUE(walked) << walked.error();
    // Without equal stamps to begin with, the later comparison could report a stale walk that the
    // write did not cause.
    ASSERT_EQ(walked->stamp(), *change_stamp(*db));
    ASSERT_NO_FATAL_FAILURE(sql(*db, c.write));
    // Checked in both directions: the write to a source's disk timing has to leave the stamp as it
    // was, so a walk is not thrown away for it.
    EXPECT_EQ(walked->stamp() != *change_stamp(*db), c.stale);
  }
}

TEST(Passes, TakeoutMatchingStopsEarlyOnlyWhenItHasNothingToDo) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto whole = db::open_job_database(dir / "whole.db");
    auto told = db::open_job_database(dir / "told.db");
    ASSERT_TRUE(whole && told);
    ASSERT_NO_FATAL_FAILURE(c.build(*whole));
    ASSERT_NO_FATAL_FAILURE(c.build(*told));
    auto recounted = recount_sources(*told, sources_of(*told));
    ASSERT_TRUE(recounted) << recounted.error();
    // There is no filter on the job. In the case with two jobs, the Takeout file belongs to job 2
    // but hangs on source 1, so the recount of that source is expected to report it.
    auto flag = whole->query_int64("SELECT EXISTS(SELECT 1 FROM files WHERE takeout_album IS NOT NULL)");
    ASSERT_TRUE(flag && *flag);
    EXPECT_EQ(recounted->takeout_files, **flag != 0);
    // The reference is recounted too, because the sources tables of both databases are compared at
    // the end.
    ASSERT_TRUE(recount_sources(*whole, sources_of(*whole)));

    // Taken after the recount and before the matching, so the differences counted below come from
    // the matching alone. It can stand for the other database because both were built alike.
    const auto before = dump(*whole, "files");
    auto want = takeout::match_takeout_sidecars(*whole, 1);
    ASSERT_TRUE(want) << want.error();
    // Starts at a value no case would produce, so an early stop that forgot to set the count would
    // be noticed.
    std::uint64_t written = 99;
    // The flag from the recount is what allows the early stop; the reference call above goes
    // without it.
    auto got = takeout::match_takeout_sidecars(*told, 1, recounted->takeout_files, &written);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *want);
    // It counts exactly the files rows it changed, and none a second time.
    const auto after = dump(*told, "files");
    // Matching may change files rows but not add or remove them. With equal counts and id order,
    // the same index means the same file in both dumps.
    ASSERT_EQ(after.size(), before.size());
    std::uint64_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    EXPECT_EQ(written, changed);
    // Passing true rules out the shortcut, so this run does the full work on matched rows and must
    // find nothing left to write. The dumps below thus also cover a repeated run.
    ASSERT_TRUE(takeout::match_takeout_sidecars(*told, 1, true, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(dump(*told, "files"), dump(*whole, "files"));
    EXPECT_EQ(dump(*told, "sidecars"), dump(*whole, "sidecars"));
    EXPECT_EQ(dump(*told, "sources"), dump(*whole, "sources"));
  }
}

}  // namespace
}  // namespace pm::scan
