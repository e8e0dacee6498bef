/*
 * Checks the size counts gathered ahead of reading and the rows loaded from earlier scans. A count
 * stops at 2, so it tells only whether a size is unique or shared. Counts can come from single
 * sizes, from merged groups, from zip listings and from database rows of sources outside the scan,
 * and they build up in the caller's map. The database tests share a fixture whose sources must
 * exist before rows are added to them.
 */
#include "core/scan/precount.hpp"

#include <gtest/gtest.h>

#include "core/scan/previous.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::scan {
namespace {

TEST(SizeCounts, CountAndMerge) {
  SizeCounts c;
  EXPECT_EQ(count_size(c, 1024), 1u);
  EXPECT_EQ(count_size(c, 1024), 2u);
  EXPECT_EQ(count_size(c, 1025), 1u);
  // A third sighting changes nothing, since 2 already means shared.
  EXPECT_EQ(count_size(c, 1024), 2u);  // stays at 2
  // Two disk groups each seeing 5,000 once give 2 after the merge.
  SizeCounts g1{{5000, 1}}, g2{{5000, 1}, {7, 2}};
  SizeCounts merged;
  // Merging into an empty map takes over g1 as it is; g2 then raises 5,000 from 1 to 2 and brings
  // in 7 with its count of 2.
  merge_size_counts(merged, g1);
  merge_size_counts(merged, g2);
  EXPECT_EQ(merged, (SizeCounts{{5000, 2}, {7, 2}}));
}

TEST(SizeCounts, TotalsSaturate) {
  Totals t;
  // Plain 64-bit addition would wrap here: UINT64_MAX - 1 plus 5 comes out as 3. The total has to
  // stay at the maximum instead.
  t.add(1, UINT64_MAX - 1);
  t.add(1, 5);
  EXPECT_EQ(t.files, 2u);
  EXPECT_EQ(t.bytes, UINT64_MAX);
}

test::ZipEntry entry(std::string name, std::size_t size) {
  test::ZipEntry e;
  e.name = std::move(name);
  // A run of one letter deflates to far fewer bytes, so expecting 2,000 for a 2,000-byte member
  // shows that uncompressed sizes are reported.
  e.data = std::string(size, 'x');
  e.deflate = true;
  return e;
}

// A stand-in for the name rules: media and sidecars inside a Google Photos
// folder.
bool counts_in_photos(std::string_view name) {
  // The folder may stand at any depth in the name. A folder member such as Trip/ fails the suffix
  // test.
  return name.find("Google Photos/") != std::string_view::npos &&
         (name.ends_with(".jpg") || name.ends_with(".json"));
}

TEST(ZipListing, TakeoutExamples) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::string bytes;
    // No value means the archive could not be listed. It then still adds one file and no bytes to
    // the totals, hence {1, 0} for the damaged cases.
    std::optional<std::vector<ZipMember>> want;
    Totals totals;
    // The name rule limits only these counts. In the first case the HTML page is listed and
    // totalled (2,000 + 500 + 300 = 2,800 bytes in 3 files), but its size of 300 is not counted;
    // the folder member appears nowhere.
    SizeCounts counts;
  } cases[] = {
      {"photo, sidecar, folder member and HTML",
       test::make_zip({entry("Takeout/Google Photos/Trip/IMG_1.jpg", 2000),
                       entry("Takeout/Google Photos/Trip/IMG_1.jpg.json", 500),
                       entry("Takeout/Google Photos/Trip/", 0), entry("Takeout/archive_browser.html", 300)}),
       std::vector<ZipMember>{{"Takeout/Google Photos/Trip/IMG_1.jpg", 2000},
                              {"Takeout/Google Photos/Trip/IMG_1.jpg.json", 500},
                              {"Takeout/archive_browser.html", 300}},
       {3, 2800},
       {{2000, 1}, {500, 1}}},
      {"JSON outside a Google Photos folder",
       test::make_zip({entry("Takeout/Google Photos/Trip/IMG_1.jpg", 2000), entry("Takeout/IMG_1.jpg.json", 500)}),
       std::vector<ZipMember>{{"Takeout/Google Photos/Trip/IMG_1.jpg", 2000}, {"Takeout/IMG_1.jpg.json", 500}},
       {2, 2500},
       {{2000, 1}}},
      {"backslash folder and empty name", test::make_zip({entry("dir\\", 0), entry("", 3)}),
       std::vector<ZipMember>{{"", 3}}, {1, 3}, {}},
      {"not a zip", "just some text with a .zip name", std::nullopt, {1, 0}, {}},
      {"truncated zip", test::make_zip({entry("a.jpg", 10)}).substr(0, 40), std::nullopt, {1, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("takeout-1.zip", c.bytes);
    Totals totals;
    SizeCounts counts;
    EXPECT_EQ(list_zip_members(path, counts_in_photos, totals, counts), c.want);
    EXPECT_EQ(totals.files, c.totals.files);
    EXPECT_EQ(totals.bytes, c.totals.bytes);
    EXPECT_EQ(counts, c.counts);
  }
  Totals totals;
  SizeCounts counts;
  // A path that does not exist is treated like a damaged archive: no list, yet one file in the
  // totals.
  EXPECT_FALSE(list_zip_members(dir / "missing.zip", counts_in_photos, totals, counts));
  EXPECT_EQ(totals.files, 1u);
}

// Gives each test three sources in job 1 and a fourth in job 2, so that leaks between sources and
// between jobs both show up.
class PreviousRowsTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves only the function it is in, so without this wrapper a failed base
    // SetUp would carry on into the inserts below.
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    test::add_source(db_, 1, 1, "/scanned");
    test::add_source(db_, 1, 2, "/other");
    test::add_source(db_, 1, 3, "/never");
    test::add_source(db_, 2, 4, "/other-job");
  }
  // The two flags choose which keys the row has; with both false it has neither. The key text is
  // the same for every row, as these tests depend only on a key being present. Rows for source 4
  // must also pass job 2.
  std::int64_t add(std::int64_t source, std::string rel, std::int64_t size, bool blake3, bool light,
                   std::string zip_entry = "", std::int64_t mtime = 100, std::int64_t job = 1) {
    test::FileRow r;
    r.job_id = job;
    r.source_id = source;
    r.rel_path = std::move(rel);
    r.zip_entry = std::move(zip_entry);
    r.size = size;
    r.mtime = mtime;
    if (blake3) r.blake3 = std::string(64, 'b');
    if (light) r.light_key = "h" + std::string(64, 'c');
    return test::add_file(db_, r);
  }
};

TEST_F(PreviousRowsTest, KnownSizesComeFromOtherSourcesOnly) {
  add(2, "keyed.jpg", 7000, true, false);
  add(2, "light.jpg", 8000, false, true);
  add(2, "unreadable.jpg", 9000, false, false);  // neither key: not counted
  add(1, "here.jpg", 6000, true, false);         // a source of this scan
  add(4, "x.jpg", 5000, true, false, "", 100, 2);  // another job
  add(3, "late.jpg", 4000, true, false);
  // The scan itself has seen 7,000 once. The stored row lifts that to 2, while 8,000, known only
  // from the database, enters at 1.
  SizeCounts counts{{7000, 1}};
  const std::int64_t scan[] = {1, 3};
  ASSERT_TRUE(add_known_sizes(db_, 1, scan, counts));
  EXPECT_EQ(counts, (SizeCounts{{7000, 2}, {8000, 1}}));

  // Whichever sources the scan covers, first, middle or last of the job's,
  // the others' keyed rows count, and only those.
  const struct {
    const char* name;
    // An empty list excludes no source, so all four keyed rows of job 1 count. The last case also
    // shows that the ids need not be sorted.
    std::vector<std::int64_t> scan;
    SizeCounts want;
  } cases[] = {
      {"no sources: every keyed row", {}, {{7000, 1}, {8000, 1}, {6000, 1}, {4000, 1}}},
      {"the first", {1}, {{7000, 1}, {8000, 1}, {4000, 1}}},
      {"the middle", {2}, {{6000, 1}, {4000, 1}}},
      {"the last", {3}, {{7000, 1}, {8000, 1}, {6000, 1}}},
      {"all of them", {3, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SizeCounts got;
    ASSERT_TRUE(add_known_sizes(db_, 1, c.scan, got));
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PreviousRowsTest, RowsPerSource) {
  add(1, "a.jpg", 10, true, false);
  add(1, "b.jpg", 20, false, true, "", 55);
  add(1, "t.zip", 30, false, true, "Takeout/x.jpg");
  add(1, "c.jpg", 40, false, false);
  const std::int64_t sources[] = {1, 3};
  auto rows = load_previous_rows(db_, 1, sources);
  ASSERT_TRUE(rows) << rows.error();
  // Source 3 has no rows but still gets an entry, an empty one, so at(3) is valid for a scanned
  // source without history.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(1).size(), 4u);
  EXPECT_TRUE(rows->at(3).empty());
  const PreviousRow* b = lookup_previous_row(*rows, 1, "b.jpg", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 20);
  EXPECT_EQ(b->mtime, 55);
  EXPECT_TRUE(b->light_only);
  // light_only needs a light key and no blake3: a.jpg has blake3 and c.jpg has neither key, so
  // both give false.
  EXPECT_FALSE(lookup_previous_row(*rows, 1, "a.jpg", "")->light_only);
  EXPECT_FALSE(lookup_previous_row(*rows, 1, "c.jpg", "")->light_only);
  EXPECT_TRUE(lookup_previous_row(*rows, 1, "t.zip", "Takeout/x.jpg"));
  // A row is found by source, path and zip entry together; the archive's path alone does not match
  // the row of its member.
  EXPECT_FALSE(lookup_previous_row(*rows, 1, "t.zip", ""));
  // Source 2 was not loaded, and looking it up gives null rather than an error.
  EXPECT_FALSE(lookup_previous_row(*rows, 2, "a.jpg", ""));

  // Rows of a source outside the scan and of another job are not read.
  add(2, "other.jpg", 50, true, false);
  add(4, "a.jpg", 60, true, false, "", 100, 2);
  // A text mtime makes loading fail, as the end of this test shows, so a successful load here
  // proves these rows were skipped.
  ASSERT_TRUE(db_.exec("UPDATE files SET mtime='yesterday' WHERE rel_path='other.jpg' OR source_id=4"));
  auto again = load_previous_rows(db_, 1, sources);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(again->at(1).size(), 4u);
  // Job 2 has an a.jpg of size 60 as well; getting 10 shows the two are kept apart.
  EXPECT_EQ(lookup_previous_row(*again, 1, "a.jpg", "")->size, 10);

  // A value of the wrong type is an error that ends the scan.
  ASSERT_TRUE(db_.exec("UPDATE files SET mtime='yesterday' WHERE rel_path='a.jpg'"));
  EXPECT_FALSE(load_previous_rows(db_, 1, sources));
}

}  // namespace
}  // namespace pm::scan
