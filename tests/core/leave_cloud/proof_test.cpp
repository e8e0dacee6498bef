// The cloud proof's counts, tallies and metadata on fixture jobs.
#include "core/leave_cloud/proof.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/core/leave_cloud/cloud_job.hpp"

namespace pm::leave_cloud {
namespace {

using test::CloudJob;
using test::kJob;

// Builds the proof and checks that its four groups add up to the total, so each test that goes
// through here checks that sum too. ASSERT cannot be used in a function that returns a value, so a
// failed build is marked by EXPECT and an empty proof is returned.
CloudProof proof(CloudJob& j, CloudService service = CloudService::google_photos) {
  auto p = build_cloud_proof(j.db, kJob, service);
  EXPECT_TRUE(p) << p.error();
  if (!p) return {};
  // Every item has exactly one status.
  EXPECT_EQ(p->total, p->in_library_total + p->unreadable + p->skipped + p->missing);
  return *p;
}

// Photos and videos make up total, while sidecars and other files go to other_files and need a
// ledger row to be accounted for: file 1 of the first case has one, file 2 has not. Unreadable and
// skipped photos leave a proof complete; a missing photo, or an export with no photos at all, does
// not.
TEST(CloudProof, CountsAndCompleteness) {
  const struct {
    const char* name;
    std::vector<test::File> files;
    bool built;
    std::vector<std::int64_t> read_back;  // files with a good read-back row
    // in_library includes set_aside, so the set-aside case has 1 in both and still a total of 1.
    // already_had and same_in_cloud are counted apart from it: in the last case 1 + 1 + 1 make the
    // 3 photos.
    std::uint64_t total, in_library, set_aside, already_had, same_in_cloud, unreadable, skipped, missing;
    std::uint64_t cloud_only, verified, other_files, other_accounted;
    bool complete;
  } cases[] = {
      {"only sidecars",
       {{.id = 1, .source = 1, .outcome = "kept", .kind = "sidecar"}, {.id = 2, .source = 1, .kind = "other"}},
       false, {1}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, false},
      {"unreadable and skipped photos keep it complete",
       {{.id = 1, .source = 1, .outcome = "kept", .copy = true},
        {.id = 2, .source = 1, .outcome = "unreadable"},
        {.id = 3, .source = 1, .outcome = "skipped", .kind = "video"}},
       true, {1, 2}, 3, 1, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, true},
      {"one photo without a copy after the build",
       {{.id = 1, .source = 1, .outcome = "kept", .copy = true}, {.id = 2, .source = 1, .outcome = "kept"}},
       true, {1}, 2, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, false},
      {"before the build, kept photos are in the library and nothing is verified",
       {{.id = 1, .source = 1, .outcome = "kept"}, {.id = 2, .source = 1, .outcome = "kept"}},
       false, {}, 2, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, true},
      {"a set-aside photo counts twice and is looked up itself",
       {{.id = 1, .source = 1, .outcome = "set_aside", .target = 9, .copy = true},
        {.id = 9, .source = 3, .outcome = "kept", .copy = true}},
       true, {1}, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, true},
      {"copies of a disk photo and of another photo of the export",
       {{.id = 1, .source = 1, .outcome = "duplicate_of", .target = 9},
        {.id = 2, .source = 1, .outcome = "duplicate_of", .target = 3},
        {.id = 3, .source = 2, .outcome = "kept", .copy = true},
        {.id = 9, .source = 3, .outcome = "kept", .copy = true}},
       true, {9}, 3, 1, 0, 1, 1, 0, 0, 0, 2, 1, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudJob j;
    j.source(1, "takeout_zip");
    j.source(2, "takeout_folder");
    j.source(3, "disk");
    j.files(c.files);
    if (c.built) j.build_done();
    // A read-back row counts for the file that stands in the library for a photo. In the last case
    // id 9 verifies photo 1, whose target it is, while the set-aside photo is looked up under its
    // own id 1 and not under target 9. Rows for an unreadable photo or a sidecar add nothing.
    for (const std::int64_t id : c.read_back) j.verified(id);
    const CloudProof p = proof(j);
    EXPECT_EQ(p.source_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(p.library_done, c.built);
    EXPECT_EQ(p.total, c.total);
    // No case sets a size, so each photo has the default 10 bytes.
    EXPECT_EQ(p.total_bytes, c.total * 10);
    EXPECT_EQ(p.in_library, c.in_library);
    EXPECT_EQ(p.set_aside, c.set_aside);
    EXPECT_EQ(p.already_had, c.already_had);
    EXPECT_EQ(p.same_in_cloud, c.same_in_cloud);
    EXPECT_EQ(p.unreadable, c.unreadable);
    EXPECT_EQ(p.skipped, c.skipped);
    EXPECT_EQ(p.missing, c.missing);
    EXPECT_EQ(p.cloud_only, c.cloud_only);
    EXPECT_EQ(p.also_elsewhere, p.in_library_total - c.cloud_only);
    EXPECT_EQ(p.verified, c.verified);
    EXPECT_EQ(p.other_files, c.other_files);
    EXPECT_EQ(p.other_files_accounted, c.other_accounted);
    EXPECT_EQ(p.complete, c.complete);
  }
}

// A single photo without a library copy, next to 1000 that have one, must be enough to make the
// proof incomplete.
TEST(CloudProof, OneMissingPhotoAmongAThousand) {
  CloudJob j;
  j.source(1, "icloud");
  j.build_done();
  ASSERT_TRUE(j.db.exec("BEGIN"));
  for (std::int64_t id = 1; id <= 1000; ++id) j.file({.id = id, .source = 1, .outcome = "kept", .copy = true});
  j.file({.id = 1001, .source = 1, .outcome = "kept"});
  ASSERT_TRUE(j.db.exec("COMMIT"));
  const CloudProof p = proof(j, CloudService::icloud);
  EXPECT_EQ(p.total, 1001u);
  EXPECT_EQ(p.missing, 1u);
  EXPECT_FALSE(p.complete);
  // The other services have no sources here: nothing to prove.
  EXPECT_EQ(proof(j, CloudService::amazon_photos).total, 0u);
  EXPECT_FALSE(proof(j, CloudService::amazon_photos).complete);
}

// The second number of a tally is its cloud-only photos. Albums are sorted by count, largest
// first, then by name: Alps, Beach and Alp are added in that order with 3 photos each and come
// back as Alp, Alps, Beach. Years rise, with the undated photos last.
TEST(CloudProof, AlbumAndYearTallies) {
  CloudJob j;
  j.source(1, "takeout_zip");
  j.source(3, "disk");
  std::int64_t id = 1;
  const auto add = [&](const char* album, int n, const char* date) {
    for (int i = 0; i < n; ++i) j.file({.id = id++, .source = 1, .outcome = "kept", .album = album, .best_date = date});
  };
  add("Zoo", 5, "2019-01-01 00:00:00");
  add("Alps", 3, nullptr);
  add("Beach", 3, "2018-05-05 00:00:00");
  add("Alp", 3, "2018-05-05 00:00:00");
  add("Two", 2, "2021-01-01 00:00:00");
  add(nullptr, 1, "2021-01-01 00:00:00");
  // One photo of "Two" is also on the disk.
  j.file({.id = 100, .source = 3, .outcome = "duplicate_of", .target = id - 2});
  // The export photos have ids 1 to 17, so id ends at 18 and id - 2 is 16, the second photo of
  // Two. Its disk copy takes one off the second number of Two and of 2021, and leaves 16 of the 17
  // cloud-only.
  const CloudProof p = proof(j);
  EXPECT_EQ(p.by_album, (std::vector<AlbumTally>{
                            {"Zoo", 5, 5}, {"Alp", 3, 3}, {"Alps", 3, 3}, {"Beach", 3, 3}, {"Two", 2, 1}}));
  EXPECT_EQ(p.not_in_album, 1u);
  EXPECT_EQ(p.by_year, (std::vector<YearTally>{
                           {2018, 6, 6}, {2019, 5, 5}, {2021, 3, 2}, {std::nullopt, 3, 3}}));
  EXPECT_EQ(p.cloud_only, 16u);
  EXPECT_EQ(p.also_elsewhere, 1u);
}

// Counts what the export's metadata gave to the library, judged at the kept file: 1 and 2 for
// themselves, 10 and 11 for cloud photos 3 and 4. Disk photo 13 has fitting date, album and
// written-file rows but stands for no export photo, so it must add nothing.
TEST(CloudProof, ExportMetadataThatReachedTheLibrary) {
  CloudJob j;
  j.source(1, "takeout_zip");
  j.source(3, "disk");
  j.files({
      // Kept cloud photos.
      {.id = 1, .source = 1, .outcome = "kept", .album = "Trip"},
      {.id = 2, .source = 1, .outcome = "kept", .album = "Unused"},
      // A cloud photo whose kept copy is disk photo 10; the merge plan took
      // the disk photo's date and place from the cloud photo's JSON.
      {.id = 3, .source = 1, .outcome = "duplicate_of", .target = 10},
      {.id = 10, .source = 3, .outcome = "kept"},
      // Disk photo 11, kept, pointed at by cloud photo 4, but merged from a
      // disk file only.
      {.id = 4, .source = 1, .outcome = "duplicate_of", .target = 11},
      {.id = 11, .source = 3, .outcome = "kept"},
      {.id = 12, .source = 3, .outcome = "kept"},
      // A disk photo nobody from the export points at.
      {.id = 13, .source = 3, .outcome = "kept"},
  });
  // A merged value counts when the plan's source file belongs to the export. Keeper 10 took its
  // date and place from cloud photo 3; keeper 11 took its date from disk file 12, which does not
  // count although the source column says takeout_json there too.
  j.exec(fmt::format(
      "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) VALUES "
      "({0}, 10, 'date', 'x', 3, 'takeout_json'), ({0}, 10, 'gps', 'x', 3, 'takeout_json'), "
      "({0}, 11, 'date', 'x', 12, 'takeout_json')",
      kJob));
  // fixes is a comma-separated list whose words are trimmed and compared whole: takeout_date is
  // found here despite the spaces, while takeout_dates on file 2 is no match. Captions and titles
  // made of blanks alone do not count.
  j.effective({.file_id = 1, .date = "2020", .fixes = " takeout_date , tz_gps", .gps_from = "takeout_json",
               .caption = "At the lake", .title = "   "});
  j.effective({.file_id = 2, .date = "2020", .fixes = "takeout_dates", .gps_from = "exif", .caption = " \t "});
  j.effective({.file_id = 10, .date = "2020", .fixes = "merged_date", .gps_from = "merged", .title = "Lake"});
  j.effective({.file_id = 11, .date = "2020", .fixes = "merged_date", .gps_from = "merged"});
  j.effective({.file_id = 13, .date = "2020", .fixes = "takeout_date", .gps_from = "takeout_json", .caption = "x"});
  // Only Trip counts: it is of the takeout kind and holds export photos, and its two rows make one
  // album. Elsewhere holds just file 13, and Unused is of another kind.
  j.exec(fmt::format("INSERT INTO organize_albums(job_id, name, kind, file_id) VALUES ({0}, 'Trip', 'takeout', 1), "
                     "({0}, 'Trip', 'takeout', 2), ({0}, 'Elsewhere', 'takeout', 13), ({0}, 'Unused', 'event', 2)",
                     kJob));
  // A row with the method none does not count as written and file 13 stands for no export photo,
  // which leaves file 1.
  j.exec(fmt::format("INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, "
                     "library_blake3, at) VALUES (1, {0}, 'exif', '', '', '', '', 0), (2, {0}, 'none', '', '', '', '', "
                     "0), (13, {0}, 'xmp', '', '', '', '', 0)",
                     kJob));
  const CloudProof p = proof(j);
  // The two dates and two places come from files 1 and 10, the caption from file 1 and the title
  // from file 10.
  EXPECT_EQ(p.metadata, (TakeoutMetadata{.dates_from_json = 2,
                                         .gps_from_json = 2,
                                         .captions = 1,
                                         .titles = 1,
                                         .albums_used = 1,
                                         .written_into_files = 1}));
}

}  // namespace
}  // namespace pm::leave_cloud
