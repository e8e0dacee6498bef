// The build's records: each kind of copy result and what it writes, and
// the lists the build reads back (what is left to copy, set-aside bytes).
#include "core/library/records.hpp"

#include <gtest/gtest.h>

#include "core/db/accessors.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::library {
namespace {

// Each test starts with job 1 and two sources. Tests add files through file(), call the function
// under test, and read tables back through column() as text, so one comparison covers whole rows.
class Records : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, "/media/disk/photos");
    test::add_source(db_, 1, 2, "/media/disk/Exports");
  }
  // Joins the columns of a row with | and writes NULL for a null value, which keeps it apart from
  // an empty string. It returns a value, so it cannot use ASSERT: a failed prepare or walk is
  // reported with EXPECT, and the rows read so far are returned.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    auto walked = st->for_each_row([&](db::Statement& s) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s.handle()); ++i)
        row += (i ? "|" : "") + (s.is_null(i) ? std::string("NULL") : std::string(s.text(i)));
      out.push_back(row);
    });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }
  // A light file gets a light key (h and 64 digits) in place of a BLAKE3 digest. Full files all
  // share one digest of 64 a's, so tests that need to tell files apart must do it by path or id.
  std::int64_t file(const std::string& rel, const std::string& zip_entry = "", bool light = false) {
    test::FileRow row;
    row.rel_path = rel;
    row.zip_entry = zip_entry;
    row.size = 10;
    if (light)
      row.light_key = "h" + std::string(64, '1');
    else
      row.blake3 = std::string(64, 'a');
    return test::add_file(db_, row);
  }
};

// Feeds each kind of copy result to copy_into_library and checks all that can come of it: the
// returned copy, the error lines, and the rows in the tables it may write. The three digests
// differ, so one stored in the wrong column shows up.
TEST_F(Records, CopyIntoLibraryByResult) {
  const std::string src(64, 'a'), lib(64, 'b'), head(64, 'c');
  struct Case {
    const char* name;
    bool light;
    const char* zip_entry;
    // Called once, when its case runs. The lambdas that capture by reference read src, lib, head
    // and enrichment, which must therefore be declared before the table and outlive it.
    std::function<ItemCopyResult()> result;
    // When set, the head's path is already in library_extras with a digest of 9s and size 1. Those
    // values must still be there afterwards, which tells a kept row from an overwritten one.
    bool head_recorded_before;
    std::optional<std::string> recorded;  // "blake3|size" of the returned copy
    std::vector<std::string> errors;
    // The last field is the digest in the source's own files row: "NULL" means that a light-keyed
    // file still has none after the call.
    std::string library_files, extras, enriched, ledger, files_blake3;  // rows after, "" for none
  };
  // Stands for a copy whose bytes were changed by enrichment, so its digest is lib while the
  // source keeps src. The head's path is fixed, which lets a case record the same path beforehand.
  const auto enrichment = [&](bool with_head) {
    EnrichmentResult e{"exif", {"date", "gps"}, "scan_data_identical", lib, 12, std::nullopt};
    if (with_head) e.head = SavedHeadRecord{"_Recovery/_Metadata/aa/x.jpghead", head, 3};
    return e;
  };
  const Case cases[] = {
      {"a failed member copy names the archive and the member", false, "DCIM/a.jpg",
       [] { return CopyFailed{"disk full"}; }, false, std::nullopt,
       {"/media/disk/Exports/Photos.zip!DCIM/a.jpg: disk full"}, "", "", "", "", src},
      {"an unreadable light-keyed source gets its ledger row", true, "",
       [] { return SourceUnreadable{"bad sector"}; }, false, std::nullopt, {}, "", "", "",
       "unreadable|read failed while copying (light scan): bad sector", "NULL"},
      {"a copy without a source digest is an error line", false, "",
       [] { return Copied{"", 10, std::nullopt}; }, false, std::nullopt,
       {"/media/disk/Exports/Photos.zip: no BLAKE3 for the source"}, "", "", "", "", src},
      {"a plain copy records the source's digest and the copied size", false, "",
       [&] { return Copied{src, 9, std::nullopt}; }, false, src + "|9", {}, "2020/a.jpg|" + src + "|9", "", "", "", src},
      {"a copy adopted without a size records the planned size", false, "",
       [&] { return Copied{src, std::nullopt, std::nullopt}; }, false, src + "|10", {}, "2020/a.jpg|" + src + "|10",
       "", "", "", src},
      {"a light-keyed copy stores the digest read while copying", true, "",
       [&] { return Copied{src, 10, std::nullopt}; }, false, src + "|10", {}, "2020/a.jpg|" + src + "|10", "", "", "",
       src},
      {"an enriched copy records its own digest and both in its enrichment", false, "",
       [&] { return Copied{src, 12, enrichment(true)}; }, false, lib + "|12", {}, "2020/a.jpg|" + lib + "|12",
       "_Recovery/_Metadata/aa/x.jpghead|jpeg_head|" + head + "|3",
       "exif|[\"date\",\"gps\"]|scan_data_identical|" + src + "|" + lib + "|_Recovery/_Metadata/aa/x.jpghead|NULL", "",
       src},
      {"a head recorded before keeps its row", false, "",
       [&] { return Copied{src, 12, enrichment(true)}; }, true, lib + "|12", {}, "2020/a.jpg|" + lib + "|12",
       "_Recovery/_Metadata/aa/x.jpghead|jpeg_head|" + std::string(64, '9') + "|1",
       "exif|[\"date\",\"gps\"]|scan_data_identical|" + src + "|" + lib + "|_Recovery/_Metadata/aa/x.jpghead|NULL", "",
       src},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by one would be read by the next. The files table
    // is emptied last, after tables such as library_files and ledger that refer to its ids.
    ASSERT_TRUE(db_.exec("DELETE FROM library_files; DELETE FROM library_extras; DELETE FROM metadata_enriched; "
                         "DELETE FROM ledger; DELETE FROM files"));
    const auto id = file("Photos.zip", c.zip_entry, c.light);
    // A second file to own the head recorded beforehand: the path is then taken by another file
    // than the one being copied.
    test::FileRow other;
    other.rel_path = "other.jpg";
    const auto other_id = test::add_file(db_, other);
    if (c.head_recorded_before) {
      ASSERT_TRUE(db::insert_library_extra(
          db_, 1, {"_Recovery/_Metadata/aa/x.jpghead", other_id, "jpeg_head", std::string(64, '9'), 1}));
    }
    // The planned size is 10. A copy that reports 9 bytes is recorded with 9, and one that reports
    // no size falls back to this 10.
    CopyPlanRow row{id, 2, "Photos.zip", c.zip_entry, std::nullopt, 10, std::nullopt, true, std::nullopt};
    const auto identity = c.light ? hashio::ScanIdentity::light("h" + std::string(64, '1'))
                                  : hashio::ScanIdentity::blake3(src);
    std::vector<ErrorLine> errors;
    auto recorded = copy_into_library(db_, 1, row, identity, "/media/disk/Exports/Photos.zip", "2020/a.jpg",
                                      c.result(), errors, 4);
    // The outer result must hold even when the copy failed: a full disk or an unreadable source is
    // an expected outcome, told by an empty inner optional together with an error line or a ledger
    // row.
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(recorded->has_value(), c.recorded.has_value());
    if (*recorded && c.recorded) {
      EXPECT_EQ((*recorded)->blake3 + "|" + std::to_string((*recorded)->size), *c.recorded);
    }
    std::vector<std::string> texts;
    for (const auto& e : errors) {
      // The row index handed in as 4 must come back on each error line, so that the caller can tie
      // the text to its row.
      EXPECT_EQ(e.row_index, 4u);
      texts.push_back(e.text);
    }
    EXPECT_EQ(texts, c.errors);
    // An empty table gives an empty string, which is how the cases write "no row".
    const auto one = [](std::vector<std::string> rows) { return rows.empty() ? std::string() : rows.front(); };
    EXPECT_EQ(one(column("SELECT dest_path, blake3, size FROM library_files")), c.library_files);
    EXPECT_EQ(one(column("SELECT dest_path, kind, blake3, size FROM library_extras")), c.extras);
    EXPECT_EQ(one(column("SELECT method, fields, identity, source_blake3, library_blake3, head_path, sidecar_path "
                         "FROM metadata_enriched")),
              c.enriched);
    EXPECT_EQ(one(column("SELECT outcome, reason FROM ledger")), c.ledger);
    EXPECT_EQ(one(column("SELECT blake3 FROM files WHERE id=" + std::to_string(id))), c.files_blake3);
  }
}

// The second call names a free destination and must still fail, so the rule hangs on the file and
// not on the path. The first row has to survive the refused call.
TEST_F(Records, AFileIsNeverRecordedTwice) {
  const auto id = file("a.jpg");
  CopyPlanRow row{id, 1, "a.jpg", "", std::string(64, 'a'), 10, std::nullopt, true, std::nullopt};
  std::vector<ErrorLine> errors;
  const auto copy = [&](const std::string& dest) {
    return copy_into_library(db_, 1, row, hashio::ScanIdentity::blake3(std::string(64, 'a')), "/x/a.jpg", dest,
                             Copied{std::string(64, 'a'), 10, std::nullopt}, errors, 0);
  };
  ASSERT_TRUE(copy("2020/a.jpg"));
  EXPECT_FALSE(copy("2020/a (2).jpg"));
  EXPECT_EQ(column("SELECT dest_path FROM library_files"), std::vector<std::string>{"2020/a.jpg"});
}

// Six files are kept, but c.jpg already has a copy and d.jpg is set aside, and e.jpg is a
// duplicate. That leaves the four rows expected below.
TEST_F(Records, CopyPlanListsKeptFilesWithoutACopy) {
  // Sources sort by path: "Exports" (2) before "photos" (1).
  const auto kept = file("b.jpg");
  // The second member is added before the first, so the expected order m1, m2 cannot come from the
  // order of insertion.
  const auto member2 = file("z.zip", "m2.jpg");
  const auto member1 = file("z.zip", "m1.jpg");
  const auto copied = file("c.jpg");
  const auto aside = file("d.jpg");
  const auto dup = file("e.jpg");
  test::FileRow in_exports;
  in_exports.source_id = 2;
  in_exports.rel_path = "y.jpg";
  // A failed decode does not take the file out of the plan; it only clears the row's healthy flag.
  in_exports.decode_ok = 0;
  in_exports.blake3 = std::string(64, 'f');
  const auto exported = test::add_file(db_, in_exports);
  for (auto id : {kept, member1, member2, copied, aside, exported}) test::add_ledger(db_, 1, id, "kept");
  test::add_ledger(db_, 1, dup, "duplicate_of", kept);
  ASSERT_TRUE(db::insert_library_file(db_, 1, copied, "2020/c.jpg", std::string(64, 'a'), 10));
  ASSERT_TRUE(db_.exec("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES (" +
                       std::to_string(aside) + ", 1, " + std::to_string(aside) + ")"));
  // The asset's primary names the date of its members.
  ASSERT_TRUE(db_.exec("INSERT INTO assets(id, job_id, kind, primary_file_id, rule, members) VALUES (9, 1, 'live', " +
                       std::to_string(exported) + ", 'r', 2)"));
  // b.jpg has no date of its own and gets 2018-02-03 04:05:06 purely through sharing asset 9 with
  // y.jpg.
  ASSERT_TRUE(db_.exec("UPDATE files SET asset_id=9 WHERE id IN (" + std::to_string(exported) + "," +
                       std::to_string(kept) + ")"));
  ASSERT_TRUE(db_.exec("INSERT INTO date_effective(file_id, job_id, date, precision, fixes) VALUES (" +
                       std::to_string(exported) + ", 1, '2018-02-03 04:05:06', 'second', '')"));
  // This member has no date_effective row and no asset, so its best_date is used. The other member
  // has none of these and is listed without a date.
  ASSERT_TRUE(db_.exec("UPDATE files SET best_date='2001-01-01 00:00:00' WHERE id=" + std::to_string(member1)));

  auto rows = load_copy_plan(db_, 1);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> got;
  for (const auto& r : *rows)
    got.push_back(r.rel_path + (r.zip_entry.empty() ? "" : "!" + r.zip_entry) + " " + r.date.value_or("-") +
                  (r.healthy ? "" : " unhealthy"));
  // The order is by source path, then by path within the source, then by archive member.
  EXPECT_EQ(got, (std::vector<std::string>{"y.jpg 2018-02-03 04:05:06 unhealthy", "b.jpg 2018-02-03 04:05:06",
                                           "z.zip!m1.jpg 2001-01-01 00:00:00", "z.zip!m2.jpg -"}));
  auto n = count_library_files(db_, 1);
  ASSERT_TRUE(n) << n.error();
  // Only c.jpg has a library_files row; being kept or set aside does not add to this count.
  EXPECT_EQ(*n, 1);
}

// Of the five files listed for setting aside, only p.jpg and p.mov count, at 10 bytes each, which
// gives 20 for primary p. p.aae already has its copy, and the two duplicates are left out by their
// ledger outcome.
TEST_F(Records, SetAsideBytesCountMembersStillWaiting) {
  const auto p = file("p.jpg");
  const auto waiting = file("p.mov");
  const auto placed = file("p.aae");
  const auto dup = file("q.jpg");
  const auto lone = file("r.jpg");
  test::add_ledger(db_, 1, p, "kept");
  test::add_ledger(db_, 1, waiting, "set_aside");
  test::add_ledger(db_, 1, placed, "set_aside");
  test::add_ledger(db_, 1, dup, "duplicate_of", p);
  test::add_ledger(db_, 1, lone, "duplicate_of", p);
  ASSERT_TRUE(db::insert_library_file(db_, 1, placed, "_Recovery/a/p.aae", std::string(64, 'a'), 10));
  // The primary p is listed under itself, so its own bytes are part of its sum. r.jpg is its own
  // primary too, but as a duplicate it must yield no entry at all, not one with zero bytes.
  for (auto [f, primary] : {std::pair{p, p}, {waiting, p}, {placed, p}, {dup, p}, {lone, lone}})
    ASSERT_TRUE(db_.exec("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES (" +
                         std::to_string(f) + ", 1, " + std::to_string(primary) + ")"));
  auto bytes = set_aside_bytes_by_primary(db_, 1);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, (std::vector<std::pair<std::int64_t, std::int64_t>>{{p, 20}}));
}

}  // namespace
}  // namespace pm::library
