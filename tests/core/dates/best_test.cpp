/*
 * Checks how one date is chosen from several possible sources, first on plain inputs and then
 * through a real job database. choose_best_date is tested by table, with shown flattening its
 * result to one line of text. compute_best_dates is then run over inserted rows to check which
 * files it dates, that a second run writes nothing, that an error leaves no row dated, and that
 * each row gets what choose_best_date gives for the same inputs.
 */
#include "core/dates/best.hpp"

#include <gtest/gtest.h>

#include "core/dates/date_time.hpp"
#include "tests/support/temp.hpp"

// Cases name only the inputs they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::dates {
namespace {

// Absent values are printed as NULL, so a missing offset and an offset of 0 stay different in the
// comparison. raw_dates is left out and compared separately.
std::string shown(const BestDate& b) {
  auto o = [](const auto& v) -> std::string {
    if (!v) return "NULL";
    // The branches are chosen at compile time because std::to_string does not accept a string. The
    // confidence is cut to four characters, so 0.95 prints as 0.95 and not 0.950000.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
    else if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, double>) return std::to_string(*v).substr(0, 4);
    else return std::to_string(*v);
  };
  return o(b.best_date) + " | " + o(b.date_source) + " | " + o(b.date_confidence) + " | " + o(b.date_is_utc) + " | " +
         o(b.tz_offset_min);
}

TEST(ChooseBestDate, SourcesInPriorityOrder) {
  // Taken from the current clock so that the case never expires, and two days ahead so that a time
  // zone difference cannot make it look like the present.
  const std::int64_t two_days_ahead = now_unix() + 2 * 86400;
  const struct {
    const char* name;
    // A camera video time is stored in UTC and moved by its zone when one is known: 10:00 with 120
    // minutes becomes 12:00 local, and 23:30 with 60 becomes 00:30 on the next day. Without a zone
    // the time stays as it is and is marked as UTC.
    DateInputs in;
    // Confidence follows the source and how exact it is: a folder name with a day gets 0.30 and
    // one with only a month 0.20, with the missing day filled in as the first.
    const char* out;
    // nullptr means the case does not check the raw dates, not that there are none. Where given,
    // the text can list sources that lost or could not be read, such as the "garbage" exif value.
    const char* raw;
  } cases[] = {
      {"exif original with zone", {.rel_path = "a/x.jpg", .exif_dto = "2019-05-04 12:00:00", .exif_tz_min = 120},
       "2019-05-04 12:00:00 | exif_original | 0.95 | 0 | 120", R"({"exif_original":"2019-05-04 12:00:00"})"},
      {"exif digitized", {.rel_path = "x.jpg", .exif_digitized = "2019-05-04 12:00:00"},
       "2019-05-04 12:00:00 | exif_digitized | 0.85 | 0 | NULL", nullptr},
      {"quicktime with zone is local", {.rel_path = "v.mp4", .qt_date = "2019-05-04 10:00:00", .qt_tz_min = 120},
       "2019-05-04 12:00:00 | quicktime | 0.85 | 0 | 120", R"({"quicktime_utc":"2019-05-04 10:00:00"})"},
      {"quicktime crossing midnight", {.rel_path = "v.mp4", .qt_date = "2019-05-04 23:30:00", .qt_tz_min = 60},
       "2019-05-05 00:30:00 | quicktime | 0.85 | 0 | 60", nullptr},
      {"quicktime without zone is UTC", {.rel_path = "v.mp4", .qt_date = "2019-05-04 10:00:00"},
       "2019-05-04 10:00:00 | quicktime | 0.80 | 1 | NULL", nullptr},
      {"takeout", {.rel_path = "Takeout/Google Photos/x.jpg", .photo_taken_ts = 1546300800},
       "2019-01-01 00:00:00 | takeout_json | 0.75 | 1 | 0", R"({"takeout_utc":"2019-01-01 00:00:00"})"},
      {"takeout in the future loses to the folder", {.rel_path = "2018-03 Ski/x.jpg", .photo_taken_ts = two_days_ahead},
       "2018-03-01 00:00:00 | folder_name | 0.20 | 0 | NULL", nullptr},
      {"takeout beyond year 9999", {.rel_path = "x.jpg", .photo_taken_ts = INT64_MAX}, "NULL | NULL | NULL | NULL | NULL",
       nullptr},
      {"scanned print uses the folder", {.rel_path = "1985-07 Summer/scan.jpg", .exif_dto = "2020-01-01 10:00:00", .is_scan = true},
       "1985-07-01 00:00:00 | folder_name | 0.20 | 0 | NULL",
       R"({"exif_original":"2020-01-01 10:00:00","folder":"1985-07-01 00:00:00"})"},
      {"file name beats the folder", {.rel_path = "2018 Rome/IMG_20190504_123456.jpg"},
       "2019-05-04 12:34:56 | file_name | 0.60 | 0 | NULL",
       R"({"file_name":"2019-05-04 12:34:56"})"},
      {"folder with a day", {.rel_path = "2019-05-04 Rome/x.jpg"}, "2019-05-04 00:00:00 | folder_name | 0.30 | 0 | NULL",
       nullptr},
      {"folder date that is not on the calendar", {.rel_path = "2019-02-30 X/x.jpg"}, "NULL | NULL | NULL | NULL | NULL",
       nullptr},
      {"unreadable exif text is listed but not used", {.rel_path = "x.jpg", .exif_dto = "garbage"},
       "NULL | NULL | NULL | NULL | NULL", R"({"exif_original":"garbage"})"},
      {"nothing at all", {.rel_path = "x.jpg"}, "NULL | NULL | NULL | NULL | NULL", nullptr},
      {"zip member uses its own folders", {.rel_path = "2001 Old/takeout.zip", .zip_entry = "2019-05-04 Rome/x.jpg"},
       "2019-05-04 00:00:00 | folder_name | 0.30 | 0 | NULL", nullptr},
      {"iCloud placeholder name", {.rel_path = "a/.IMG_20190504_123456.JPG.icloud"},
       "2019-05-04 12:34:56 | file_name | 0.60 | 0 | NULL", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BestDate b = choose_best_date(c.in);
    EXPECT_EQ(shown(b), c.out);
    if (c.raw) {
      EXPECT_EQ(b.raw_dates, c.raw);
    }
  }
  // With no source at all the raw dates are absent and not an empty JSON object.
  EXPECT_EQ(choose_best_date({.rel_path = "x.jpg"}).raw_dates, std::nullopt);
  // Every key present, in byte order.
  const auto all = choose_best_date({.rel_path = "2019-05 A/IMG_20190504_123456.jpg", .exif_dto = "a", .exif_digitized = "b",
                                     .qt_date = "c", .photo_taken_ts = 0});
  // Stored texts are listed as they are, even when unreadable like "a", "b" and "c", while dates
  // formed from names or timestamps are written out in full. A timestamp of 0 is a real value and
  // gives 1970-01-01, so it must not be taken as missing.
  EXPECT_EQ(all.raw_dates,
            R"({"exif_digitized":"b","exif_original":"a","file_name":"2019-05-04 12:34:56","folder":"2019-05-01 00:00:00",)"
            R"("quicktime_utc":"c","takeout_utc":"1970-01-01 00:00:00"})");
  // The same without the stored texts, and each formed date alone.
  EXPECT_EQ(choose_best_date({.rel_path = "2019-05 A/IMG_20190504_123456.jpg", .photo_taken_ts = 0}).raw_dates,
            R"({"file_name":"2019-05-04 12:34:56","folder":"2019-05-01 00:00:00","takeout_utc":"1970-01-01 00:00:00"})");
  EXPECT_EQ(choose_best_date({.rel_path = "2019-05 A/x.jpg"}).raw_dates, R"({"folder":"2019-05-01 00:00:00"})");
  EXPECT_EQ(choose_best_date({.rel_path = "x.jpg", .photo_taken_ts = 0}).raw_dates,
            R"({"takeout_utc":"1970-01-01 00:00:00"})");
}

TEST(ComputeBestDates, FillsColumnsThenWritesNothingTheSecondTime) {
  test::TempDir dir;
  auto db = db::open_job_database(dir.path() / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  // Each row has a purpose. File 3 has no date of its own and gets one only through sidecar_id,
  // which leads to the timestamp in sidecars. File 5 has both a dated name and an exif date, so
  // only its kind keeps it undated. File 6 could be dated but belongs to job 2.
  ASSERT_TRUE(db->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0), (2, 'other', 0);"
                       "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/p'), (2, 2, 'folder', '/q');"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, exif_dto, exif_tz_min) "
                       "VALUES (1, 1, 1, 'a/x.jpg', 1, 0, 'photo', 'jpg', '2019-05-04 12:00:00', 120);"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, qt_date) "
                       "VALUES (2, 1, 1, 'v.mp4', 1, 0, 'video', 'mp4', '2019-05-04 10:00:00');"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, sidecar_id) "
                       "VALUES (3, 1, 1, 'Takeout/Google Photos/t.jpg', 1, 0, 'photo', 'jpg', 1);"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext) "
                       "VALUES (4, 1, 1, 'Takeout/Google Photos/t.jpg.json', 1, 0, 'sidecar', 'json');"
                       "INSERT INTO sidecars(id, job_id, file_id, album_dir, json_name, photo_taken_ts) "
                       "VALUES (1, 1, 4, '', 't.jpg.json', 1546300800);"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, exif_dto) "
                       "VALUES (5, 1, 1, 'IMG_20190504_123456.txt', 1, 0, 'other', 'txt', '2019-05-04 12:00:00');"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, exif_dto) "
                       "VALUES (6, 2, 2, 'y.jpg', 1, 0, 'photo', 'jpg', '2019-05-04 12:00:00');")
                  .has_value());
  ASSERT_TRUE(compute_best_dates(*db, 1).has_value());
  // Reads the files of both jobs, so that a pass reaching outside job 1 would show up in row 6.
  auto q = db->prepare("SELECT id, best_date, date_source, date_confidence, date_is_utc, tz_offset_min, raw_dates "
                       "FROM files ORDER BY id");
  ASSERT_TRUE(q);
  std::vector<std::string> got;
  while (*q->step()) {
    got.push_back(std::to_string(q->int64(0)) + " " + q->opt_text(1).value_or("NULL") + " " +
                  q->opt_text(2).value_or("NULL") + " " + (q->is_null(3) ? "NULL" : std::to_string(q->real(3)).substr(0, 4)) +
                  " " + (q->is_null(4) ? "NULL" : std::to_string(q->int64(4))) + " " +
                  (q->is_null(5) ? "NULL" : std::to_string(q->int64(5))) + " " + q->opt_text(6).value_or("NULL"));
  }
  const std::vector<std::string> want = {
      R"(1 2019-05-04 12:00:00 exif_original 0.95 0 120 {"exif_original":"2019-05-04 12:00:00"})",
      R"(2 2019-05-04 10:00:00 quicktime 0.80 1 NULL {"quicktime_utc":"2019-05-04 10:00:00"})",
      R"(3 2019-01-01 00:00:00 takeout_json 0.75 1 0 {"takeout_utc":"2019-01-01 00:00:00"})",
      "4 NULL NULL NULL NULL NULL NULL",  // a sidecar is not dated
      "5 NULL NULL NULL NULL NULL NULL",  // nor an other file
      "6 NULL NULL NULL NULL NULL NULL",  // another job's file is untouched
  };
  EXPECT_EQ(got, want);
  q = db->prepare("SELECT 1");  // release the reader before counting changes
  // SQLite counts a row as changed by an UPDATE even when the new values equal the old ones. An
  // unchanged total therefore means that the second pass issued no write for any row, not merely
  // that the values came out the same.
  const int before = sqlite3_total_changes(db->handle());
  ASSERT_TRUE(compute_best_dates(*db, 1).has_value());
  EXPECT_EQ(sqlite3_total_changes(db->handle()), before);
  // A changed input is written again.
  const int before_edit = sqlite3_total_changes(db->handle());
  // Adding the zone changes what file 2 should get, from 10:00 in UTC to 12:00 local, while files
  // 1 and 3 keep their results.
  ASSERT_TRUE(db->exec("UPDATE files SET qt_tz_min=120 WHERE id=2").has_value());
  const int after_edit = sqlite3_total_changes(db->handle());
  const int one_row = after_edit - before_edit;  // the row and what its triggers count
  ASSERT_TRUE(compute_best_dates(*db, 1).has_value());
  // The second pass may add just one row's worth of changes. If an edit of one row counts as 1 and
  // the total was 20, it must now be 21; rewriting files 1 and 3 as well would give 23.
  EXPECT_EQ(sqlite3_total_changes(db->handle()), after_edit + one_row);
}

TEST(ComputeBestDates, DatabaseErrorLeavesNothingWritten) {
  test::TempDir dir;
  auto db = db::open_job_database(dir.path() / "photo-marmix.db");
  ASSERT_TRUE(db);
  // The trigger refuses only file 2, so file 1 could be written without trouble. That makes it
  // possible to see whether a failure part of the way through takes back the rows already done.
  ASSERT_TRUE(db->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
                       "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/p');"
                       "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, exif_dto) "
                       "VALUES (1, 1, 1, 'x.jpg', 1, 0, 'photo', 'jpg', '2019-05-04 12:00:00'),"
                       "       (2, 1, 1, 'y.jpg', 1, 0, 'photo', 'jpg', '2019-05-04 13:00:00');"
                       "CREATE TRIGGER refuse BEFORE UPDATE OF best_date ON files WHEN NEW.id = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                  .has_value());
  const auto r = compute_best_dates(*db, 1);
  ASSERT_FALSE(r);
  // The trigger's own message must reach the caller, which also shows that the pass failed for the
  // intended reason and not because of some other database error.
  EXPECT_NE(r.error().find("refused by test"), std::string::npos);
  auto q = db->prepare("SELECT count(*) FROM files WHERE best_date IS NOT NULL");
  ASSERT_TRUE(q && *q->step());
  // Zero dated rows means that file 1 was not kept either: the pass is all or nothing.
  EXPECT_EQ(q->int64(0), 0);
}

// The pass reads each folder's name once for all the rows of that folder;
// every row must still get what choosing its date alone gives.
TEST(ComputeBestDates, EveryRowAsChosenAlone) {
  test::TempDir dir;
  auto db = db::open_job_database(dir.path() / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
                       "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/p');")
                  .has_value());
  // The order matters, because rows are inserted from top to bottom: the Rome folder comes back
  // after Paris, so a folder result held over from the row before would show. Other rows differ
  // from a neighbour only in depth, separator or zip member, where two folders could be mistaken
  // for one.
  const struct {
    const char* rel_path;
    // An empty text means the file is not inside a zip. When set, the member's own folders count
    // and those of the zip file do not.
    const char* zip_entry;
  } rows[] = {
      {"2019-05 Rome/a.jpg", ""},
      {"2019-05 Rome/b.jpg", ""},
      {"2018-07-14 Paris/a.jpg", ""},
      {"2019-05 Rome/c.jpg", ""},             // the folder again, after another
      {"2019-05 Rome/sub/d.jpg", ""},         // a deeper folder under it
      {"2019-05 Rome\\e.jpg", ""},            // the other separator
      {"2019-05 Rome/", ""},                  // no file name after the folder
      {"2019-05 Rome", ""},                   // no folder at all
      {"1985-07 Summer/_print/f.jpg", ""},
      {"x.zip", "2001-02-03 Party/g.jpg"},    // a member uses its own folders
      {"2001-02-03 Party/x.zip", "h.jpg"},
      {"2001-02-03 Party/x.zip", "2019-05 Rome/i.jpg"},
      {"IMG_20190504_123456.jpg", ""},
      {"2019-13 Bad/j.jpg", ""},
      {"2019-02-30 Leap/k.jpg", ""},
      {"2019-05 Rome/.IMG_1.JPG.icloud", ""},
  };
  auto ins = db->prepare("INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext) "
                         "VALUES (1, 1, ?1, ?2, 1, 0, 'photo', 'jpg')");
  ASSERT_TRUE(ins);
  for (const auto& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the binds of each round.
    ins->reset();
    ASSERT_TRUE(ins->bind_text(1, r.rel_path).bind_text(2, r.zip_entry).run());
  }
  ASSERT_TRUE(compute_best_dates(*db, 1).has_value());
  auto q = db->prepare("SELECT rel_path, zip_entry, best_date, date_source, date_confidence, date_is_utc, "
                       "tz_offset_min, raw_dates FROM files ORDER BY id");
  ASSERT_TRUE(q);
  int seen = 0;
  int dated = 0;
  ASSERT_TRUE(q->for_each_row([&](const db::Statement& r) {
    ++seen;
    SCOPED_TRACE(std::string(r.text(0)) + " " + std::string(r.text(1)));
    // Only the two path fields are filled in, because the inserted rows have no exif, video or
    // sidecar values. The stored result must then equal the choice made from the path alone.
    DateInputs in;
    in.rel_path = r.text(0);
    in.zip_entry = r.text(1);
    const BestDate want = choose_best_date(in);
    BestDate got;
    got.best_date = r.opt_text(2);
    got.date_source = r.opt_text(3);
    // A NULL confidence has to stay absent; reading it as a number would make an undated row
    // differ from the expected empty result.
    if (!r.is_null(4)) got.date_confidence = r.real(4);
    got.date_is_utc = r.opt_int64(5);
    got.tz_offset_min = r.opt_int64(6);
    got.raw_dates = r.opt_text(7);
    EXPECT_EQ(got, want) << shown(got) << " / " << shown(want);
    if (got.best_date) ++dated;
  }));
  // The checks above sit inside a callback, which would pass without testing anything if no rows
  // came back. Counting the visits rules that out.
  EXPECT_EQ(seen, static_cast<int>(std::size(rows)));
  // Two empty results are also equal, so the comparison alone would hold if nothing were dated. Of
  // the 16 rows at least 9 must have a date.
  EXPECT_GT(dated, 8);  // the folders and the name do date most rows
}

}  // namespace
}  // namespace pm::dates
