/*
 * Checks how build_effective_dates turns the stored facts about a job's files into date_effective
 * rows, using a real database. A test first writes its inputs through kept(), merge() and raw SQL,
 * then calls rebuild() for job 1, and finally compares what row(), row_ids() or table_dump() read
 * back with literal text. Everything goes through the one db_ connection, so inputs have to be in
 * place before the rebuild that should see them. The later tests cover what a second build may
 * change: nothing once an apply run exists and rows are there, only its own job's rows, and
 * nothing at all when a write fails.
 */
#include "core/repair/effective.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

// Rows name only the columns they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pm::repair {
namespace {

class BuildEffectiveDates : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, "/src");
    test::add_source(db_, 2, 2, "/other");
  }

  // A kept file of job 1 with a content identity.
  std::int64_t kept(test::FileRow row, const std::string& extra_sql = "") {
    // Fills in a hash only when the row has neither kind of identity, so a test that sets
    // light_key alone really gets a file without blake3. The shared counter keeps generated hashes
    // distinct: the first plain call takes b1 here and f2.jpg below.
    if (!row.blake3 && !row.light_key) row.blake3 = "b" + std::to_string(++n_);
    // The path "a.jpg" counts as "not set" and is replaced by a numbered one; a test that needs a
    // certain name must pass a different path.
    if (row.rel_path == "a.jpg") row.rel_path = "f" + std::to_string(++n_) + ".jpg";
    const auto id = test::add_file(db_, row);
    test::add_ledger(db_, row.job_id, id, "kept");
    // Takes raw "column=value" SQL for columns of files that the test sets outside the FileRow,
    // such as is_scan or tz_offset_min.
    if (!extra_sql.empty()) exec("UPDATE files SET " + extra_sql + " WHERE id=" + std::to_string(id));
    return id;
  }

  // Returns void because ASSERT_TRUE needs that. A failure leaves only this helper, so the calling
  // test carries on with the failure recorded.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }

  // Adds a plan row for job 1. The value is JSON text, so a string needs its own quotes inside the
  // C++ literal, and call order matters where two rows name the same field.
  void merge(std::int64_t keeper, const char* field, const std::string& value, std::int64_t source) {
    auto st = db_.prepare(
        "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
        "VALUES(1, ?1, ?2, ?3, ?4, 'test')");
    ASSERT_TRUE(st);
    st->bind(1, keeper).bind_text(2, field).bind_text(3, value).bind(4, source);
    ASSERT_TRUE(st->run());
  }

  // A row as "date|offset|zone source|precision|fixes|lat,lon,alt|from|caption|title|body".
  std::string row(std::int64_t id) {
    // NULL becomes "-" while an empty string stays empty, which is why a row without fixes shows
    // "second||". The bar is not escaped: the body key "canon|eos 5d" adds one more bar to the
    // line. Stored positions print as reals, 6 as "6.0".
    auto st = db_.prepare(
        "SELECT coalesce(date,'-'), coalesce(tz_offset_min,'-'), coalesce(tz_source,'-'), precision, fixes, "
        "coalesce(gps_lat,'-') || ',' || coalesce(gps_lon,'-') || ',' || coalesce(gps_alt,'-'), "
        "coalesce(gps_from,'-'), coalesce(caption,'-'), coalesce(title,'-'), coalesce(body_key,'-') "
        "FROM date_effective WHERE file_id=?1");
    EXPECT_TRUE(st);
    st->bind(1, id);
    auto got = st->query_one([](db::Statement& r) {
      std::string s;
      for (int i = 0; i < 10; ++i) s += (i ? "|" : "") + std::string(r.text(i));
      return s;
    });
    EXPECT_TRUE(got) << got.error();
    // A query that runs but finds no row gives "none", so a missing row shows up as a plain text
    // mismatch.
    return got && *got ? **got : "none";
  }

  std::vector<std::int64_t> row_ids(std::int64_t job) {
    std::vector<std::int64_t> ids;
    // Sorted by file id, so expected lists must name the files in ascending id order.
    auto st = db_.prepare("SELECT file_id FROM date_effective WHERE job_id=?1 ORDER BY file_id");
    EXPECT_TRUE(st);
    st->bind(1, job);
    EXPECT_TRUE(st->for_each_row([&](db::Statement& r) { ids.push_back(r.int64(0)); }));
    return ids;
  }

  // Joins every column of every row into one string. Sorting by the first two columns makes the
  // row order repeatable, so two dumps can be compared directly.
  std::string table_dump(const char* table) {
    std::string s;
    auto st = db_.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->for_each_row([&](db::Statement& r) {
      for (int i = 0; i < sqlite3_column_count(r.handle()); ++i) s += std::string(r.text(i)) + "|";
      s += "\n";
    }));
    return s;
  }

  // Expects a build that really rewrote the rows: an error fails the first check, and a successful
  // call that left the rows alone returns false and fails the second.
  void rebuild() {
    auto built = build_effective_dates(db_, 1);
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(*built);
  }

  int n_ = 0;
};

TEST_F(BuildEffectiveDates, OneRowPerKeptPhotoAndVideo) {
  const auto photo = kept({.best_date = "2020-01-01 10:00:00", .date_source = "exif_original"});
  const auto video = kept({.kind = "video", .ext = "mp4"});
  // Has a light key but no blake3, and still belongs in the result: either identity is enough.
  const auto light_only = kept({.light_key = "k1"});
  // Added without kept(), which would have given it a hash. It is ledgered as kept, so the missing
  // identity is the one thing that excludes it.
  const auto no_identity = test::add_file(db_, {.rel_path = "n.jpg"});
  test::add_ledger(db_, 1, no_identity, "kept");
  const auto duplicate = test::add_file(db_, {.rel_path = "d.jpg", .blake3 = "d"});
  test::add_ledger(db_, 1, duplicate, "duplicate_of", photo);
  const auto unledgered = test::add_file(db_, {.rel_path = "u.jpg", .blake3 = "u"});
  const auto other_kind = kept({.kind = "other", .ext = "txt"});
  // Kept and with a hash like the files that pass; only the apply_set_aside row below takes it
  // out.
  const auto set_aside = kept({});
  exec("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES(" + std::to_string(set_aside) +
       ", 1, " + std::to_string(photo) + ")");
  const auto other_job = kept({.job_id = 2, .source_id = 2});
  (void)unledgered;
  (void)other_kind;
  (void)other_job;

  rebuild();
  EXPECT_EQ(row_ids(1), (std::vector<std::int64_t>{photo, video, light_only}));
  EXPECT_EQ(row(photo), "2020-01-01 10:00:00|-|-|second||-,-,-|-|-|-|-");
  // A file without any date still gets a row, with a NULL date and the precision "second".
  EXPECT_EQ(row(video), "-|-|-|second||-,-,-|-|-|-|-");
}

TEST_F(BuildEffectiveDates, RowsFromStoredInputs) {
  // The worked example: a print scanned in 2015, in the album Family 1962.
  const auto print = kept({.rel_path = "scans/print.jpg",
                           .best_date = "2015-03-01 12:00:00",
                           .date_source = "exif_original",
                           .exif_dto = "2015-03-01 12:00:00",
                           .album = "Family 1962"},
                          "is_scan=1");
  // Rank swaps: a Takeout date and a copy's EXIF date, both ways round.
  const auto exif_copy = kept({.best_date = "2010-07-01 09:00:00", .date_source = "exif_original"},
                              "tz_offset_min=60");
  const auto takeout_copy = kept({.best_date = "2011-08-01 09:00:00", .date_source = "takeout_json"},
                                 "date_is_utc=1");
  const auto takeout_keeper = kept({.best_date = "2011-01-01 10:00:00", .date_source = "takeout_json"},
                                   "date_is_utc=1");
  const auto exif_keeper = kept({.best_date = "2012-01-01 10:00:00", .date_source = "exif_original"});
  // The value is JSON null because the date comes from the source file. The Takeout keeper ends up
  // with the copy's 2010-07-01 09:00:00 and its offset of 60; the EXIF keeper, offered a Takeout
  // date, keeps 2012-01-01.
  merge(takeout_keeper, "date", "null", exif_copy);
  merge(exif_keeper, "date", "null", takeout_copy);
  // A date row naming the keeper itself changes nothing; one naming a file
  // without a readable date removes the earlier merged date.
  const auto undated_copy = kept({.best_date = "not a date", .date_source = "exif_original"});
  const auto self_named = kept({.best_date = "2013-01-01 10:00:00", .date_source = "file_name"});
  // The expected row has filename_date as its only fix, so naming itself does not count as a
  // merged date.
  merge(self_named, "date", "null", self_named);
  const auto unset = kept({});
  merge(unset, "date", "null", exif_copy);
  merge(unset, "date", "null", undated_copy);
  // Merged positions and texts; a later row of a field replaces the earlier.
  const auto pos_alt_string = kept({});
  // The text in third place costs only the altitude: 1.5 and 2.5 are kept and the altitude is
  // NULL.
  merge(pos_alt_string, "gps", "[1.5, 2.5, \"high\"]", pos_alt_string);
  merge(pos_alt_string, "caption", "\"  kept with its blanks\"", pos_alt_string);
  const auto pos_zeros = kept({});
  // A position of exactly (0, 0) counts as no position, so gps_from stays NULL too.
  merge(pos_zeros, "gps", "[0, 0]", pos_zeros);
  // Decodes to a space, a tab and a space. A caption of blanks alone is dropped, while the one
  // above keeps its leading blanks.
  merge(pos_zeros, "caption", "\" \\t \"", pos_zeros);
  const auto pos_one = kept({});
  merge(pos_one, "gps", "[1.5]", pos_one);
  merge(pos_one, "title", "not json", pos_one);
  const auto pos_text_first = kept({});
  merge(pos_text_first, "gps", "[\"1\", 2]", pos_text_first);
  const auto pos_replaced = kept({});
  merge(pos_replaced, "gps", "[3, 4, 5]", pos_replaced);
  // Replaces the whole position, not number by number: the altitude 5 of the earlier row must not
  // survive, giving 6.0,7.0 and no altitude.
  merge(pos_replaced, "gps", "[6, 7]", pos_replaced);
  merge(pos_replaced, "title", "\"Old\"", pos_replaced);
  // A number is no title, yet the row still replaces "Old", so the title ends up NULL instead of
  // falling back.
  merge(pos_replaced, "title", "42", pos_replaced);
  // Own position and sidecar texts.
  const auto json = test::add_file(db_, {.rel_path = "g.jpg.json", .kind = "json", .ext = "json"});
  // Shared by two files to show both sides of the title rule: "G.JPG" is dropped for g.jpg, whose
  // name it repeats apart from case, and kept for h.jpg.
  const auto sidecar = test::add_sidecar(
      db_, {.file_id = json, .title = "G.JPG", .description = "  on the beach", .geo_lat = 5, .geo_lon = 6});
  const auto with_sidecar = kept({.rel_path = "g.jpg", .gps_lat = 1, .gps_lon = 2, .gps_alt = 3},
                                 "sidecar_id=" + std::to_string(sidecar));
  const auto sidecar_only = kept({.rel_path = "h.jpg", .gps_lat = 0, .gps_lon = 0},
                                 "sidecar_id=" + std::to_string(sidecar));
  // Two accepted folder dates: the higher suggestion id counts.
  const auto in_two_folders = kept({});
  // Id 5 is inserted before id 3, so insertion order cannot explain the result. Id 9 is the
  // highest but still pending, so it is passed over and May 1990 wins.
  exec("INSERT INTO folder_date_suggestions(id, job_id, folder, year, month, status, created_at) VALUES"
       "(5, 1, 'b', 1990, 5, 'accepted', 0), (3, 1, 'a', 1985, NULL, 'accepted', 0), "
       "(9, 1, 'c', 1999, 1, 'pending', 0)");
  for (int s : {3, 5, 9})
    exec("INSERT INTO folder_date_files(suggestion_id, file_id) VALUES(" + std::to_string(s) + ", " +
         std::to_string(in_two_folders) + ")");
  const auto suggested = kept({});
  // The 1996 row comes last but is rejected, so 1995 with month 7 counts and gives 1995-07-01 with
  // month precision. The 1994 row would have given year precision.
  exec("INSERT INTO date_suggestions(job_id, file_id, year, source, created_at, status, month) VALUES"
       "(1, " + std::to_string(suggested) + ", 1994, 'a', 0, 'accepted', NULL), "
       "(1, " + std::to_string(suggested) + ", 1995, 'b', 0, 'accepted', 7), "
       "(1, " + std::to_string(suggested) + ", 1996, 'c', 0, 'rejected', NULL)");

  rebuild();
  const struct {
    const char* name;
    std::int64_t id;
    std::string out;
  } cases[] = {
      {"the 1962 scan", print, "1962-01-01 00:00:00|-|-|year|scan_date|-,-,-|-|-|-|-"},
      {"Takeout keeper takes the copy's EXIF date", takeout_keeper,
       "2010-07-01 09:00:00|60|exif|second|merged_date|-,-,-|-|-|-|-"},
      {"EXIF keeper keeps its own", exif_keeper, "2012-01-01 10:00:00|-|-|second||-,-,-|-|-|-|-"},
      {"date row naming the keeper", self_named, "2013-01-01 10:00:00|-|-|second|filename_date|-,-,-|-|-|-|-"},
      {"date row without a readable source date", unset, "-|-|-|second||-,-,-|-|-|-|-"},
      {"position with a text altitude", pos_alt_string,
       "-|-|-|second||1.5,2.5,-|merged|  kept with its blanks|-|-"},
      {"zeros and a blank caption", pos_zeros, "-|-|-|second||-,-,-|-|-|-|-"},
      {"one number and unparsable JSON", pos_one, "-|-|-|second||-,-,-|-|-|-|-"},
      {"text first", pos_text_first, "-|-|-|second||-,-,-|-|-|-|-"},
      {"later rows replace earlier ones", pos_replaced, "-|-|-|second||6.0,7.0,-|merged|-|-|-"},
      {"own position, sidecar texts", with_sidecar, "-|-|-|second||1.0,2.0,3.0|exif|  on the beach|-|-"},
      {"sidecar position when the own one is (0, 0)", sidecar_only,
       "-|-|-|second||5.0,6.0,-|takeout_json|  on the beach|G.JPG|-"},
      {"two accepted folders", in_two_folders, "1990-05-01 00:00:00|-|-|month|folder_date|-,-,-|-|-|-|-"},
      {"last accepted suggestion", suggested, "1995-07-01 00:00:00|-|-|month|suggestion|-,-,-|-|-|-|-"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, which would otherwise show just two long strings.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row(c.id), c.out);
  }
}

TEST_F(BuildEffectiveDates, OnceTheBuildStartedRowsStay) {
  const auto photo = kept({.best_date = "2020-01-01 10:00:00", .date_source = "exif_original"});
  exec("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
       "VALUES(1, '/lib', 'running', 'copy', 0, 0)");
  // No rows yet: one rebuild still happens.
  rebuild();
  EXPECT_EQ(row(photo), "2020-01-01 10:00:00|-|-|second||-,-,-|-|-|-|-");

  // The inner kept({}) also adds a new file, so a rebuild would differ in two ways: an extra row
  // here and a changed date for the photo below.
  exec("INSERT INTO date_suggestions(job_id, file_id, year, source, created_at, status) VALUES(1, " +
       std::to_string(kept({})) + ", 1994, 'a', 0, 'accepted')");
  exec("UPDATE files SET best_date='2021-01-01 10:00:00' WHERE id=" + std::to_string(photo));
  const std::string before = table_dump("date_effective");
  auto built = build_effective_dates(db_, 1);
  ASSERT_TRUE(built) << built.error();
  // False without an error means the call succeeded but left the existing rows alone.
  EXPECT_FALSE(*built);
  EXPECT_EQ(table_dump("date_effective"), before);
}

TEST_F(BuildEffectiveDates, EmptyJobClearsItsRowsOnly) {
  const auto photo = kept({});
  const auto other = kept({.job_id = 2, .source_id = 2});
  rebuild();
  // Gives job 2 its own row first, so the last check can tell clearing one job from clearing the
  // table.
  ASSERT_TRUE(build_effective_dates(db_, 2));
  // Without its ledger row the photo is no longer kept and job 1 has no files left. The build must
  // still run and delete the old row.
  exec("DELETE FROM ledger WHERE file_id=" + std::to_string(photo));
  rebuild();
  EXPECT_TRUE(row_ids(1).empty());
  EXPECT_EQ(row_ids(2), std::vector<std::int64_t>{other});
}

// Six camera photos, each an hour and 40 seconds behind a phone photo in
// the same folder: an offset is proposed, and once accepted moves them.
TEST_F(BuildEffectiveDates, AcceptedClockOffsetMovesTheCamerasDates) {
  std::vector<std::int64_t> cameras;
  for (int day = 1; day <= 6; ++day) {
    const std::string d = "2020-05-0" + std::to_string(day);
    cameras.push_back(kept({.rel_path = "trip/c" + std::to_string(day) + ".jpg",
                            .make = "Canon",
                            .model = "EOS 5D",
                            .best_date = d + " 10:00:00",
                            .date_source = "exif_original"}));
    kept({.rel_path = "trip/p" + std::to_string(day) + ".jpg",
          .make = "Apple",
          .model = "iPhone 12",
          .best_date = d + " 11:00:40",
          .date_source = "exif_original"});
  }
  rebuild();
  // The gap is 3640 seconds, but the proposal is 3600: the 40 odd seconds do not go into the
  // offset. All six pairs support it.
  EXPECT_EQ(*db_.query_int64("SELECT offset_seconds FROM clock_offsets WHERE job_id=1 AND body_key='canon|eos 5d' "
                             "AND status='proposed' AND support=6 AND files=6"),
            3600);
  // A proposal alone moves nothing; the body key is already filled in.
  EXPECT_EQ(row(cameras[0]), "2020-05-01 10:00:00|-|-|second||-,-,-|-|-|-|canon|eos 5d");

  exec("UPDATE clock_offsets SET status='accepted'");
  rebuild();
  // 10:00:00 plus 3600 seconds. The rebuild has to keep the accepted status it finds, or the date
  // would fall back to 10:00:00.
  EXPECT_EQ(row(cameras[0]), "2020-05-01 11:00:00|-|-|second|clock_offset|-,-,-|-|-|-|canon|eos 5d");
}

TEST_F(BuildEffectiveDates, UnchangedInputsWriteIdenticalRows) {
  for (int i = 0; i < 5; ++i)
    kept({.make = "Canon", .model = "EOS 5D", .best_date = "2020-05-01 10:00:00", .date_source = "exif_original",
          .gps_lat = 1.25, .gps_lon = 2.5});
  rebuild();
  const std::string first = table_dump("date_effective");
  rebuild();
  // The dump covers all columns, so a value that changed from run to run, such as a write time,
  // would fail here.
  EXPECT_EQ(table_dump("date_effective"), first);
}

TEST_F(BuildEffectiveDates, FailedWriteLeavesBothTables) {
  const auto photo = kept({.best_date = "2020-01-01 10:00:00", .date_source = "exif_original"});
  rebuild();
  exec("INSERT INTO clock_offsets(job_id, body_key, offset_seconds, support, files, status, updated_at) "
       "VALUES(1, 'gone|body', 60, 5, 5, 'proposed', 0)");
  // Makes the new row differ from the stored one, so a build that got through would be noticed.
  exec("UPDATE files SET best_date='2021-01-01 10:00:00' WHERE id=" + std::to_string(photo));
  const std::string rows = table_dump("date_effective");
  const std::string offsets = table_dump("clock_offsets");
  // The stale proposal is deleted and the old rows too before the insert fails.
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.date_effective BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto built = build_effective_dates(db_, 1);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("disk full"), std::string::npos);
  // RAISE(ABORT) undoes only the failing insert and leaves the transaction open. The deletes
  // before it come back only if the build itself rolls back, which this and the two dumps check.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(table_dump("date_effective"), rows);
  EXPECT_EQ(table_dump("clock_offsets"), offsets);
}

}  // namespace
}  // namespace pm::repair
