/*
 * Checks a stamp that moves when rows the scan's passes depend on change, and a stored scan
 * summary that holds only until such a change. The stamp is compared before and after single SQL
 * statements. The summary is recorded for a job, read back, and then expected to vanish once a
 * file row is updated or its stored text is unreadable. A last test takes the summary's JSON form
 * through a round trip and then breaks it one field at a time.
 */
#include "core/scan/settled.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/db/accessors.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// Gives each test one source with a.jpg, b.jpg and c.jpg, stored in that order. The SQL in the
// stamp cases names them by the file ids 1, 2 and 3, so the order and number of these inserts
// matter.
class SettledTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The wrapper stops here
    // too, before db_ is used.
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    test::add_source(db_, 1, 1, "/photos");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
      test::FileRow r;
      r.rel_path = name;
      r.size = 10;
      ids_.push_back(test::add_file(db_, r));
    }
  }
  std::string stamp() {
    auto s = change_stamp(db_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : std::string();
  }
  // The figures agree with each other and with the fixture: 3 files of 10 bytes make 30, and 2
  // kept plus 1 duplicate make the 3 with an outcome.
  ScanSummary sample() {
    ScanSummary s;
    s.summary.files = 3;
    s.summary.by_kind = {{"photo", 3}};
    s.summary.by_source = {{"/photos", 3}};
    s.summary.bytes_total = 30;
    s.summary.takeout_linked = 1;
    s.summary.complete = true;
    s.ledger.files = 3;
    s.ledger.with_outcome = 3;
    s.ledger.by_outcome = {{"kept", 2}, {"duplicate_of", 1}};
    s.ledger_complete = true;
    return s;
  }
  std::vector<std::int64_t> ids_;
};

// The cases run in order on one database and build on each other: d.jpg is added and later
// deleted, the ledger row is inserted, changed and removed, and '/more' is added before it is
// marked read-only. Moved out of order, a statement could touch no row at all.
TEST_F(SettledTest, StampMovesWithEveryChangeThePassesRead) {
  const struct {
    const char* name;
    const char* sql;
    // Not simply a matter of the table: setting read_only on a source moves the stamp, while
    // storing its seek_ms and disk fields does not.
    bool moves;
  } cases[] = {
      {"a file added",
       "INSERT INTO files(job_id, source_id, rel_path, size, mtime, kind, ext) VALUES (1, 1, 'd.jpg', 1, 0, 'photo', "
       "'jpg')",
       true},
      {"a file's date chosen", "UPDATE files SET best_date='2020-01-01T00:00:00' WHERE rel_path='a.jpg'", true},
      {"a file removed", "DELETE FROM files WHERE rel_path='d.jpg'", true},
      {"an outcome given", "INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, 1, 'kept')", true},
      {"an outcome changed", "UPDATE ledger SET outcome='duplicate_of' WHERE file_id=1", true},
      {"an outcome removed", "DELETE FROM ledger WHERE file_id=1", true},
      {"a sidecar stored",
       "INSERT INTO sidecars(job_id, file_id, album_dir, json_name) VALUES (1, 3, 'Trip', 'b.jpg.json')", true},
      {"a sidecar matched", "UPDATE sidecars SET matched_file_id=2, match_rule='exact'", true},
      {"a source added", "INSERT INTO sources(job_id, kind, path) VALUES (1, 'folder', '/more')", true},
      {"a source marked read-only", "UPDATE sources SET read_only=1 WHERE path='/more'", true},
      {"a library copy recorded",
       "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (2, 1, '2020/b.jpg', 'x', 10)",
       true},
      {"an enrichment recorded",
       "INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, library_blake3, at) "
       "VALUES (2, 1, 'exif', '[]', 'i', 's', 'l', 0)",
       true},
      {"a disk measured", "UPDATE sources SET seek_ms=4.5, disk_medium='hdd', disk_origin='probe' WHERE id=1", false},
      {"a setting written", "INSERT INTO settings(job_id, key, value) VALUES (1, 'k', 'v')", false},
      {"rows only read", "SELECT count(*) FROM files", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = stamp();
    ASSERT_TRUE(db_.exec(c.sql));
    EXPECT_EQ(stamp() != before, c.moves) << before;
  }
}

// The outer Result tells whether the lookup worked, the optional inside it whether a usable record
// exists. A missing record is therefore a success holding an empty optional.
TEST_F(SettledTest, RecordedSummaryHoldsUntilTheRowsChange) {
  auto none = settled_summary(db_, 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);  // never recorded

  const ScanSummary recorded = sample();
  ASSERT_TRUE(record_settled_scan(db_, 1, recorded));
  auto held = settled_summary(db_, 1);
  ASSERT_TRUE(held) << held.error();
  ASSERT_TRUE(*held);
  ScanSummary want = recorded;
  want.summary.complete = false;  // the caller says whether this scan completed
  EXPECT_EQ(serialize_scan_summary(**held), serialize_scan_summary(want));
  EXPECT_TRUE((*held)->ledger_complete);
  // Per job: another job has no record.
  EXPECT_FALSE(*settled_summary(db_, 2));

  // The album is no part of the summary's figures, yet the record must go: validity hangs on the
  // stamp, not on whether the totals would still be right.
  ASSERT_TRUE(db_.exec("UPDATE files SET album='x' WHERE rel_path='c.jpg'"));
  EXPECT_FALSE(*settled_summary(db_, 1));

  // A record that cannot be read is no record.
  for (const char* text : {"not json", "{\"stamp\": 5}", "[]"}) {
    SCOPED_TRACE(text);
    // The three texts fail at different depths: no JSON at all, an object whose stamp is a number,
    // and an array without fields.
    ASSERT_TRUE(db::put_setting(db_, 1, kSettingSettledScan, text));
    auto got = settled_summary(db_, 1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(*got);
  }
}

// The round trip comes first to show that the full form parses. A refusal below can then only come
// from the one field that was spoiled.
TEST_F(SettledTest, SummaryReadBackNeedsEveryField) {
  const Json full = serialize_scan_summary(sample());
  auto back = parse_scan_summary(full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(serialize_scan_summary(*back), full);

  const struct {
    const char* name;
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"a total missing", [](Json& j) { j["summary"].erase("bytes_hashed"); }},
      {"a negative count", [](Json& j) { j["summary"]["files"] = -3; }},
      {"a count as text", [](Json& j) { j["ledger"]["missing"] = "0"; }},
      {"complete missing", [](Json& j) { j["summary"].erase("complete"); }},
      {"a kind count as text", [](Json& j) { j["summary"]["by_kind"]["photo"] = "3"; }},
      {"outcomes not an object", [](Json& j) { j["ledger"]["by_outcome"] = Json::array(); }},
      {"the audit missing", [](Json& j) { j.erase("ledger"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a fresh copy, so damage does not pile up. Erasing a field that sample()
    // leaves at its default also shows that the serializer writes it, since otherwise nothing
    // would be missing.
    Json spoiled = full;
    c.spoil(spoiled);
    EXPECT_FALSE(parse_scan_summary(spoiled));
  }
}

}  // namespace
}  // namespace pm::scan
