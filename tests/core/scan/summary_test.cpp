// The totals are summed in one walk of the job's rows and the ledger audit
// in one walk of the ledger (the summary shares both); each case checks them
// against the same counts made by the grouping and per-file queries they
// replace, on a small job that has every kind of row those counts tell
// apart.
#include "core/scan/summary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/sources/source.hpp"
#include "core/base/text.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// Counts and sizes are unsigned in the reports while a column reads as signed, so a negative value
// becomes 0 here instead of wrapping round to a huge number.
std::uint64_t u64(const db::Statement& st, int col) {
  const auto v = st.int64(col);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Runs a query that yields one number for job 1. The text has to use ?1 for the job and return one
// row with the count in its first column. A query that doesn't prepare is recorded as a failure
// and counts as 0, so the test goes on to its comparison.
std::uint64_t count_of(db::JobDatabase& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return 0;
  st->bind(1, 1);
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return u64(*st, 0);
}

// Works out the totals of job 1 from grouped counts. Each file falls into exactly one pair of
// source and kind, so adding up the groups counts it once. Skipped and unreadable files are the
// exception: they come from the ledger, not from the files table.
ScanTotals reference_totals(db::JobDatabase& db) {
  ScanTotals t;
  auto sources = load_sources(db, 1);
  EXPECT_TRUE(sources) << sources.error();
  if (!sources) return t;
  std::unordered_map<std::int64_t, std::string> paths;
  // Sources are reported by path as text, so bytes that aren't valid UTF-8 are replaced. Two
  // sources whose paths read the same afterwards would share one entry, which is why the counts
  // below are added and not assigned.
  for (const auto& s : *sources) paths[s.id] = text::lossy_utf8(s.path.native());
  // A file with a full hash counts as hashed even when it has a light key too; the light counts
  // take only files with a light key and no hash. A file with neither adds to the total bytes
  // alone, and a placeholder is not counted as undated.
  auto st = db.prepare(
      "SELECT source_id, kind, count(*), sum(is_placeholder=1), sum(is_package=1),\n"
      "       sum(kind IN ('photo','video') AND is_placeholder=0 AND best_date IS NULL), sum(size),\n"
      "       sum(CASE WHEN blake3 IS NOT NULL THEN size ELSE 0 END), sum(blake3 IS NULL AND light_key IS NOT NULL),\n"
      "       sum(CASE WHEN blake3 IS NULL AND light_key IS NOT NULL THEN size ELSE 0 END), sum(sidecar_id IS NOT NULL)\n"
      "FROM files WHERE job_id=?1 GROUP BY source_id, kind");
  EXPECT_TRUE(st) << st.error();
  st->bind(1, 1);
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
    const std::uint64_t n = u64(r, 2);
    t.files += n;
    t.placeholders += u64(r, 3);
    t.packages += u64(r, 4);
    t.undated += u64(r, 5);
    t.bytes_total += u64(r, 6);
    t.bytes_hashed += u64(r, 7);
    t.light_files += u64(r, 8);
    t.bytes_light += u64(r, 9);
    t.takeout_linked += u64(r, 10);
    t.by_kind[std::string(r.text(1))] += n;
    // A group whose source row no longer exists has no path to be listed under. It is left out
    // here only, so the counts by source can add up to less than the number of files.
    if (auto it = paths.find(r.int64(0)); it != paths.end()) t.by_source[it->second] += n;
  }));
  // A sum over no rows is NULL in SQL, so coalesce makes a job with an empty ledger count as 0.
  t.skipped = count_of(db, "SELECT coalesce(sum(outcome IN ('skipped','skipped_non_media')),0) FROM ledger WHERE job_id=?1");
  t.unreadable = count_of(db, "SELECT coalesce(sum(outcome='unreadable'),0) FROM ledger WHERE job_id=?1");
  return t;
}

// Builds the audit of job 1 with a separate query for each figure, most of them looking up related
// rows one by one. That is slow but easy to check against the rule each figure stands for.
LedgerReport reference_report(db::JobDatabase& db) {
  LedgerReport r;
  // For each file of the job, n is the number of its ledger rows under whatever job they were
  // written. The three sums split the files by n being one, zero or more, so together they make up
  // the file count.
  auto per_file = db.prepare(
      "SELECT count(*), coalesce(sum(n=1),0), coalesce(sum(n=0),0), coalesce(sum(n>1),0) FROM (SELECT (SELECT "
      "count(*) FROM ledger l WHERE l.file_id=f.id) AS n FROM files f WHERE f.job_id=?1)");
  EXPECT_TRUE(per_file) << per_file.error();
  per_file->bind(1, 1);
  EXPECT_TRUE(per_file->step());
  r.files = u64(*per_file, 0);
  r.with_outcome = u64(*per_file, 1);
  r.missing = u64(*per_file, 2);
  r.duplicated = u64(*per_file, 3);
  // Here the job is that of the ledger row, and the file may belong to another job: a row is
  // orphaned only when no file at all has its id.
  r.orphaned = count_of(db, "SELECT count(*) FROM ledger l WHERE l.job_id=?1 AND NOT EXISTS(SELECT 1 FROM files f "
                            "WHERE f.id=l.file_id)");
  // A duplicate or merged row must point at a file that was itself kept. No target, a target
  // without a ledger row and a target with another outcome all count as dangling.
  r.dangling_targets = count_of(
      db, "SELECT count(*) FROM ledger l WHERE l.job_id=?1 AND l.outcome IN ('duplicate_of','merged_into') AND "
          "(l.target_file_id IS NULL OR NOT EXISTS(SELECT 1 FROM ledger t WHERE t.file_id=l.target_file_id AND "
          "t.outcome='kept'))");
  r.metadata_enriched = count_of(db, "SELECT count(*) FROM metadata_enriched WHERE job_id=?1 AND method<>'none'");
  // A record has to match a library copy with the same hash, and its file has to be kept. Failing
  // both still counts once. Records with method 'none' are checked too, although the count above
  // leaves them out.
  r.enriched_inconsistent = count_of(
      db, "SELECT count(*) FROM metadata_enriched m WHERE m.job_id=?1 AND (NOT EXISTS(SELECT 1 FROM library_files lf "
          "WHERE lf.file_id=m.file_id AND lf.blake3=m.library_blake3) OR NOT EXISTS(SELECT 1 FROM ledger l WHERE "
          "l.file_id=m.file_id AND l.outcome='kept'))");
  r.copies_without_hash = count_of(
      db, "SELECT count(*) FROM library_files lf JOIN files f ON f.id=lf.file_id WHERE lf.job_id=?1 AND f.blake3 IS "
          "NULL");
  auto st = db.prepare("SELECT outcome, count(*) FROM ledger WHERE job_id=?1 GROUP BY outcome ORDER BY outcome");
  EXPECT_TRUE(st) << st.error();
  st->bind(1, 1);
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& row) { r.by_outcome[std::string(row.text(0))] = u64(row, 1); }));
  return r;
}

// Adds one file row and returns what add_file gives back. Hash and light key stay null unless
// passed, and the job is 1 unless given last, so a row for another job needs a source of that job
// as well.
std::int64_t file(db::JobDatabase& db, std::int64_t source, const std::string& rel, const std::string& kind,
                  std::int64_t size, std::optional<std::string> blake3 = std::nullopt,
                  std::optional<std::string> light = std::nullopt, std::int64_t job = 1) {
  test::FileRow r;
  r.job_id = job;
  r.source_id = source;
  r.rel_path = rel;
  r.kind = kind;
  r.size = size;
  r.blake3 = std::move(blake3);
  r.light_key = std::move(light);
  return test::add_file(db, r);
}

// Returns nothing because a fatal assertion needs a void function. The assertion leaves only this
// helper, so callers wrap the whole build or change step to stop the test when a statement fails.
void sql(db::JobDatabase& db, const std::string& text) { ASSERT_TRUE(db.exec(text)) << text; }

TEST(Summary, CountsAsTheGroupingAndPerFileQueries) {
  const struct {
    const char* name;
    std::function<void(db::JobDatabase&)> build;
  } cases[] = {
      {"a job without files", [](db::JobDatabase&) {}},
      {"kinds, sources, hashes, light keys, placeholders, packages, dates and links",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/b");
         // The byte 0xff is never valid in UTF-8, so this path checks that both ways of counting
         // turn it into the same text.
         test::add_source(db, 1, 2, "/a\xff");
         test::add_source(db, 2, 3, "/other job");
         file(db, 1, "1.jpg", "photo", 10, "h1");
         // The one file with both hash and light key: its 20 bytes count as hashed and not as
         // light. Over job 1 the sizes come to 3082 bytes, 37 of them hashed (10, 20 and 7) and
         // 3000 light.
         file(db, 1, "2.jpg", "photo", 20, "h2", "k2");
         file(db, 1, "3.mov", "video", 3000, std::nullopt, "k3");
         file(db, 2, "4.mov", "video", 40);
         file(db, 2, "5.txt", "other", 5);
         file(db, 2, "6.jpg", "photo", 0);
         // The capital letter makes this a kind of its own spelling, which shows up any difference
         // in how the two sides compare kinds.
         file(db, 1, "7.heic", "Photo", 7, "h7");
         // Belongs to job 2, so neither its 800 bytes nor the sidecar link set on it below may
         // appear in the totals of job 1.
         file(db, 3, "8.jpg", "photo", 800, "h8", std::nullopt, 2);
         sql(db, "UPDATE files SET is_placeholder=1 WHERE rel_path IN ('2.jpg','6.jpg')");
         sql(db, "UPDATE files SET is_package=1 WHERE rel_path IN ('3.mov','5.txt')");
         sql(db, "UPDATE files SET best_date='2020-01-01 00:00:00' WHERE rel_path='1.jpg'");
         sql(db, "UPDATE files SET sidecar_id=4 WHERE rel_path IN ('1.jpg','5.txt','8.jpg')");
       }},
      {"rows of a source that is gone count everywhere but by source",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         test::add_source(db, 1, 2, "/gone");
         file(db, 1, "1.jpg", "photo", 1, "h1");
         file(db, 2, "1.jpg", "photo", 2, "h1");
         file(db, 2, "2.jpg", "video", 4);
         // With foreign keys on, the delete could be refused or take the files with it. They are
         // off just for this statement, leaving two files without a source: 3 files and 7 bytes in
         // total, but only 1 file by source.
         sql(db, "PRAGMA foreign_keys = OFF; DELETE FROM sources WHERE id=2; PRAGMA foreign_keys = ON");
       }},
      {"every outcome, missing and orphaned rows, outcomes across jobs, dangling targets",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         test::add_source(db, 2, 2, "/b");
         // The ledger rows below name files by id, so they rely on a fresh database numbering
         // these 1 to 9 and the two of job 2 as 10 and 11.
         for (int i = 1; i <= 9; ++i) file(db, 1, std::to_string(i) + ".jpg", "photo", i, "h");
         file(db, 2, "10.jpg", "photo", 10, "h", std::nullopt, 2);
         file(db, 2, "11.jpg", "photo", 11, "h", std::nullopt, 2);
         // File 8 has its only outcome under job 2 and still counts as having one, so just file 9
         // is missing. File 11 belongs to job 2 but has a row under job 1; as the file exists,
         // that row isn't orphaned.
         sql(db, 
             "INSERT INTO ledger(job_id, file_id, outcome, reason, target_file_id) VALUES"
             "(1, 1, 'kept', 'r', NULL), (1, 2, 'duplicate_of', 'r', 1), (1, 3, 'duplicate_of', 'r', 4),"
             "(1, 4, 'merged_into', 'r', NULL), (1, 5, 'skipped', NULL, NULL), (1, 6, 'skipped_non_media', NULL, NULL),"
             "(1, 7, 'unreadable', 'x', NULL), (2, 8, 'kept', 'r', NULL), (2, 10, 'duplicate_of', 'r', 99),"
             "(1, 11, 'kept', 'r', NULL)");
         // Files 500 to 502 don't exist, which foreign keys would refuse. Job 1 gets 2 orphaned
         // rows, 500 and 502. Its dangling rows are 3: file 3 points at a file that was merged,
         // and files 4 and 502 have no target.
         sql(db, "PRAGMA foreign_keys = OFF; INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, 500, 'kept'), "
               "(2, 501, 'kept'), (1, 502, 'duplicate_of'); PRAGMA foreign_keys = ON");
       }},
      {"library copies and enrichment records",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         file(db, 1, "1.jpg", "photo", 1, "h1");
         file(db, 1, "2.jpg", "photo", 2, "h2");
         file(db, 1, "3.mov", "video", 3, std::nullopt, "k3");
         sql(db, "INSERT INTO ledger(job_id, file_id, outcome, reason) VALUES (1, 1, 'kept', 'r'), (1, 2, 'kept', 'r'), "
               "(1, 3, 'duplicate_of', 'r')");
         // The third copy is of a file that has only a light key, so it is the one copy without a
         // hash.
         sql(db, "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (1, 1, 'x/1.jpg', 'h1', 1), "
               "(2, 1, 'x/2.jpg', 'h2', 2), (3, 1, 'x/3.mov', 'k3', 3)");
         // Record 1 is consistent. Record 2 names a library hash that its copy doesn't have, and
         // record 3 matches its copy but its file wasn't kept, so 2 are inconsistent. The count of
         // enriched files is also 2, records 1 and 3, since method 'none' is left out.
         sql(db, "INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, "
               "library_blake3, at) VALUES (1, 1, 'xmp', '', '', 'h1', 'h1', 0), (2, 1, 'none', '', '', 'h2', "
               "'other', 0), (3, 1, 'xmp', '', '', 'k3', 'k3', 0)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto opened = db::open_job_database(dir / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    auto& db = *opened;
    ASSERT_NO_FATAL_FAILURE(c.build(db));
    auto totals = summarize_scan(db, 1);
    ASSERT_TRUE(totals) << totals.error();
    const ScanTotals want = reference_totals(db);
    // Comparing the serialized form covers the fields it writes in one check. The audit is left
    // empty on both sides, so a difference here comes from the totals.
    EXPECT_EQ(serialize_scan_summary({*totals, {}, false}), serialize_scan_summary({want, {}, false}));
    auto report = build_ledger_report(db, 1);
    ASSERT_TRUE(report) << report.error();
    const LedgerReport expected = reference_report(db);
    EXPECT_EQ(serialize_scan_summary({{}, *report, false}), serialize_scan_summary({{}, expected, false}));
    // The summary shares one walk of the files between totals and audit,
    // and takes the verdicts from the audit's walk of the ledger.
    auto summary = load_scan_summary(db, 1, std::nullopt);
    ASSERT_TRUE(summary) << summary.error();
    // No value was passed for completeness, so the summary is expected to take it from the
    // ledger's own verdict.
    ScanSummary whole{want, expected, ledger_is_complete(expected)};
    whole.summary.complete = whole.ledger_complete;
    EXPECT_EQ(serialize_scan_summary(*summary), serialize_scan_summary(whole));
  }
}

// A summary right after the totals takes their walk of the files when
// nothing the totals read has changed since; any change in between, on
// this connection or another, or another database, must show.
TEST(Summary, AfterTheTotalsSeesEveryChangeSinceThem) {
  const auto build = [](db::JobDatabase& db) {
    test::add_source(db, 1, 1, "/a");
    test::add_source(db, 1, 2, "/b");
    file(db, 1, "1.jpg", "photo", 1, "h1");
    file(db, 1, "2.jpg", "photo", 2, std::nullopt, "k2");
    file(db, 2, "3.mov", "video", 3, "h3");
  };
  const struct {
    const char* name;
    std::function<void(db::JobDatabase& db, db::JobDatabase& other)> change;
  } cases[] = {
      {"nothing", [](db::JobDatabase&, db::JobDatabase&) {}},
      {"only ledger rows added",
       [](db::JobDatabase& db, db::JobDatabase&) {
         // The files stay as they were, but the unreadable count goes from 0 to 1, so the ledger
         // has to be read again even if the walk of the files is reused.
         sql(db, "INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, 1, 'kept'), (1, 2, 'unreadable')");
       }},
      {"a best date set", [](db::JobDatabase& db, db::JobDatabase&) {
         sql(db, "UPDATE files SET best_date='2020-01-01 00:00:00' WHERE id=2");
       }},
      {"a file added", [](db::JobDatabase& db, db::JobDatabase&) { file(db, 2, "4.jpg", "photo", 4); }},
      {"a file removed", [](db::JobDatabase& db, db::JobDatabase&) { sql(db, "DELETE FROM files WHERE id=1"); }},
      {"a source moved", [](db::JobDatabase& db, db::JobDatabase&) {
         // No file row changes, yet the count by source must move from "/b" to "/c".
         sql(db, "UPDATE sources SET path='/c' WHERE id=2");
       }},
      {"a source added, its rows already there",
       [](db::JobDatabase& db, db::JobDatabase&) {
         // File 3 first points at a source that doesn't exist, which needs foreign keys off.
         // Adding source 3 then gives the file a path to be counted under without touching its row
         // again.
         sql(db, "PRAGMA foreign_keys = OFF; UPDATE files SET source_id=3 WHERE id=3; PRAGMA foreign_keys = ON");
         test::add_source(db, 1, 3, "/d");
       }},
      {"a change by another connection",
       [](db::JobDatabase&, db::JobDatabase& other) { sql(other, "UPDATE files SET kind='other' WHERE id=1"); }},
      {"totals taken inside a transaction that was rolled back",
       [](db::JobDatabase& db, db::JobDatabase&) {
         // The totals taken here see 105 bytes (100, 2 and 3). After the rollback the files hold 6
         // again, so a walk kept from inside the transaction would be wrong.
         sql(db, "BEGIN; UPDATE files SET size=100 WHERE id=1");
         ASSERT_TRUE(summarize_scan(db, 1));
         sql(db, "ROLLBACK");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto opened = db::open_job_database(dir / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    auto& db = *opened;
    ASSERT_NO_FATAL_FAILURE(build(db));
    // The second connection is opened before the totals are taken, so the change under test is all
    // that comes between them and the summary.
    auto other = db::open_job_database(dir / "jobs.db");
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(summarize_scan(db, 1));
    ASSERT_NO_FATAL_FAILURE(c.change(db, *other));
    // Completeness is given as true here, so the summary must report it even where the ledger is
    // incomplete; the ledger's own verdict is still worked out from its rows.
    auto summary = load_scan_summary(db, 1, true);
    ASSERT_TRUE(summary) << summary.error();
    ScanSummary want{reference_totals(db), reference_report(db), false};
    want.ledger_complete = ledger_is_complete(want.ledger);
    want.summary.complete = true;
    EXPECT_EQ(serialize_scan_summary(*summary), serialize_scan_summary(want));
  }
  // Two databases alike but for one row's kind: the totals of one are no
  // summary of the other.
  test::TempDir dir;
  auto a = db::open_job_database(dir / "a.db");
  auto b = db::open_job_database(dir / "b.db");
  ASSERT_TRUE(a && b);
  build(*a);
  build(*b);
  sql(*b, "UPDATE files SET kind='video' WHERE id=1");
  // Sets the kind it already has. It keeps the number of writes the same in both databases, so
  // counting changes alone can't tell them apart.
  sql(*a, "UPDATE files SET kind='photo' WHERE id=1");
  ASSERT_TRUE(summarize_scan(*a, 1));
  auto summary = load_scan_summary(*b, 1, true);
  ASSERT_TRUE(summary) << summary.error();
  // The second database has 1 photo and 2 videos, the first 2 photos and 1 video, so totals
  // carried over from the first would show.
  EXPECT_EQ(summary->summary.by_kind, reference_totals(*b).by_kind);
}

TEST(LedgerReportText, ReadsAsTheMessagesQuoteIt) {
  LedgerReport twelve;
  twelve.files = 12;
  twelve.with_outcome = 12;
  // Given out of order on purpose: the text lists outcomes sorted by name, with "duplicate_of"
  // before "kept".
  twelve.by_outcome = {{"kept", 9}, {"duplicate_of", 3}};
  LedgerReport every;
  // Filled by position with a different number in each field, so two swapped fields would show in
  // the text. The seventh place is the map of outcomes, which is why no field holds 7.
  every = {1, 2, 3, 4, 5, 6, {{"merged_into", 1}}, 8, 9, 10};
  LedgerReport odd;
  // A quote and a backslash in a name must come out escaped, or the quoted name would seem to end
  // early.
  odd.by_outcome = {{"a\"b\\c", 1}};
  const struct {
    const char* name;
    LedgerReport report;
    std::string text;
  } cases[] = {
      {"complete", twelve,
       "LedgerReport { files: 12, with_outcome: 12, missing: 0, duplicated: 0, orphaned: 0, dangling_targets: 0, "
       "by_outcome: {\"duplicate_of\": 3, \"kept\": 9}, metadata_enriched: 0, enriched_inconsistent: 0, "
       "copies_without_hash: 0 }"},
      {"no outcomes", LedgerReport{},
       "LedgerReport { files: 0, with_outcome: 0, missing: 0, duplicated: 0, orphaned: 0, dangling_targets: 0, "
       "by_outcome: {}, metadata_enriched: 0, enriched_inconsistent: 0, copies_without_hash: 0 }"},
      {"every field in its place", every,
       "LedgerReport { files: 1, with_outcome: 2, missing: 3, duplicated: 4, orphaned: 5, dangling_targets: 6, "
       "by_outcome: {\"merged_into\": 1}, metadata_enriched: 8, enriched_inconsistent: 9, copies_without_hash: 10 }"},
      {"a damaged outcome name", odd,
       "LedgerReport { files: 0, with_outcome: 0, missing: 0, duplicated: 0, orphaned: 0, dangling_targets: 0, "
       "by_outcome: {\"a\\\"b\\\\c\": 1}, metadata_enriched: 0, enriched_inconsistent: 0, copies_without_hash: 0 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledger_report_text(c.report), c.text);
  }
}

TEST(JobFileTotals, CountsTheJobsFilesOnly) {
  test::TempDir dir;
  auto opened = db::open_job_database(dir / "jobs.db");
  ASSERT_TRUE(opened) << opened.error();
  auto& db = *opened;
  auto none = job_file_totals(db, 1);
  ASSERT_TRUE(none) << none.error();
  // A job without any rows must give zeros and not an error.
  EXPECT_EQ(*none, (JobFileTotals{0, 0}));
  test::add_source(db, 1, 1, "/a");
  test::add_source(db, 2, 2, "/b");
  // The second row is an entry inside a zip and counts as a file of its own. Job 1 comes to 2
  // files and 42 bytes (10 and 32), and the 1000 bytes of job 2 stay out.
  for (const auto& [job, size, entry] : {std::tuple{1, 10, ""}, {1, 32, "in.jpg"}, {2, 1000, ""}}) {
    test::FileRow row;
    row.job_id = job;
    // Works because each source above was given the same id as its job.
    row.source_id = job;
    row.rel_path = "f" + std::to_string(size);
    row.zip_entry = entry;
    row.size = size;
    test::add_file(db, row);
  }
  auto totals = job_file_totals(db, 1);
  ASSERT_TRUE(totals) << totals.error();
  EXPECT_EQ(*totals, (JobFileTotals{2, 42}));
}

}  // namespace
}  // namespace pm::scan
