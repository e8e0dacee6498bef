// Which service a source belongs to, each item's status and kept file, the
// files held outside the service, the year of an item, and the pages of
// cloud-only items, on fixture jobs.
#include "core/leave_cloud/items.hpp"

#include <gtest/gtest.h>

#include "tests/core/leave_cloud/cloud_job.hpp"

namespace pm::leave_cloud {
namespace {

using test::CloudJob;
using test::kJob;
using S = CloudItemStatus;

// The two Takeout kinds lead to the same service, while a folder, a disk and an id with no source
// row each give their own error text, compared word for word.
TEST(CloudService, OfASourceByItsKind) {
  CloudJob j;
  j.source(1, "takeout_zip");
  j.source(2, "takeout_folder");
  j.source(3, "amazon");
  j.source(4, "icloud");
  j.source(7, "folder");
  j.source(8, "disk");
  const struct {
    std::int64_t source;
    std::optional<CloudService> service;
    const char* error;
  } cases[] = {
      {1, CloudService::google_photos, nullptr},
      {2, CloudService::google_photos, nullptr},
      {3, CloudService::amazon_photos, nullptr},
      {4, CloudService::icloud, nullptr},
      {7, std::nullopt, "source 7 is a folder and not a cloud export"},
      {8, std::nullopt, "source 8 is a disk and not a cloud export"},
      {9, std::nullopt, "no source 9 in this job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto s = cloud_service_of_source(j.db, kJob, c.source);
    if (c.service) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(*s, *c.service);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), c.error);
    }
  }
  // Sources 1 and 2 differ in kind but share a service, so both ids come back, in ascending order
  // and without 3, 4, 7 or 8.
  auto google = sources_of_service(j.db, kJob, CloudService::google_photos);
  ASSERT_TRUE(google);
  EXPECT_EQ(*google, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(service_label(CloudService::icloud), "iCloud Photos");
}

// Places file 1 next to four shared files and checks the status its ledger row gives it and which
// file stands for it in the library. Before the build the ledger's word is enough; once the build
// is done a library_files row is needed too. That is why a copy of file 53, which is kept but has
// no library copy, is already_had before the build and missing after it.
TEST(ClassifyCloudItem, StatusAndKeptFile) {
  // Sources: 1 and 2 the service's Takeouts, 3 a disk. File 50 is a kept
  // disk photo with its copy, 51 a kept cloud photo with its copy, 52 a
  // set-aside disk photo, 53 a kept disk photo without a copy.
  const std::vector<test::File> shared = {
      {.id = 50, .source = 3, .outcome = "kept", .copy = true},
      {.id = 51, .source = 2, .outcome = "kept", .copy = true},
      {.id = 52, .source = 3, .outcome = "set_aside", .copy = true},
      {.id = 53, .source = 3, .outcome = "kept"},
  };
  // In kept, {} means that no file stands for the item. A duplicate or merged item needs a target
  // that is itself kept: 52 is set aside, so pointing at it gives missing although 52 has a
  // library copy. A set-aside item is represented by its target (51) or, without one, by itself
  // (1).
  const struct {
    const char* name;
    test::File item;
    bool built;
    S status;
    std::optional<std::int64_t> kept;
  } cases[] = {
      {"no ledger row", {.id = 1, .source = 1}, false, S::missing, {}},
      {"kept, before the build", {.id = 1, .source = 1, .outcome = "kept"}, false, S::in_library, 1},
      {"kept without a copy after the build", {.id = 1, .source = 1, .outcome = "kept"}, true, S::missing, {}},
      {"kept with its copy", {.id = 1, .source = 1, .outcome = "kept", .copy = true}, true, S::in_library, 1},
      {"set aside with a target", {.id = 1, .source = 1, .outcome = "set_aside", .target = 51, .copy = true}, true,
       S::set_aside, 51},
      {"set aside alone", {.id = 1, .source = 1, .outcome = "set_aside", .copy = true}, true, S::set_aside, 1},
      {"set aside without a copy after the build", {.id = 1, .source = 1, .outcome = "set_aside"}, true, S::missing,
       {}},
      {"unreadable", {.id = 1, .source = 1, .outcome = "unreadable"}, true, S::unreadable, {}},
      {"skipped", {.id = 1, .source = 1, .outcome = "skipped"}, true, S::skipped, {}},
      {"skipped as not media", {.id = 1, .source = 1, .outcome = "skipped_non_media"}, true, S::skipped, {}},
      {"copy of a disk photo", {.id = 1, .source = 1, .outcome = "duplicate_of", .target = 50}, true, S::already_had,
       50},
      {"merged into a photo of the other Takeout", {.id = 1, .source = 1, .outcome = "merged_into", .target = 51},
       true, S::same_in_cloud, 51},
      {"copy of a set-aside file", {.id = 1, .source = 1, .outcome = "duplicate_of", .target = 52}, true, S::missing,
       {}},
      {"copy without a target", {.id = 1, .source = 1, .outcome = "duplicate_of"}, true, S::missing, {}},
      {"copy of a file the job does not have", {.id = 1, .source = 1, .outcome = "duplicate_of", .target = 999}, false,
       S::missing, {}},
      {"copy of a kept file without a copy, after the build",
       {.id = 1, .source = 1, .outcome = "duplicate_of", .target = 53}, true, S::missing, {}},
      {"copy of a kept file without a copy, before the build",
       {.id = 1, .source = 1, .outcome = "duplicate_of", .target = 53}, false, S::already_had, 53},
      {"an outcome of another spelling", {.id = 1, .source = 1, .outcome = "Kept", .copy = true}, true, S::missing, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudJob j;
    j.source(1, "takeout_zip");
    j.source(2, "takeout_folder");
    j.source(3, "disk");
    j.files(shared);
    j.file(c.item);
    if (c.built) j.build_done();
    auto index = load_cloud_items(j.db, kJob);
    ASSERT_TRUE(index) << index.error();
    // Sources 1 and 2 count as the service. This set decides between the two duplicate statuses:
    // target 50 lies in source 3, outside it, and gives already_had, while 51 lies in source 2 and
    // gives same_in_cloud.
    const Classified got = classify_cloud_item(*index, 1, {1, 2});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.kept, c.kept);
  }
}

// A cloud-only photo must be in the library, directly or through its target, and no file from
// another source may be tied to it by a ledger target in either direction or by a same_photo
// group. The unreadable photo has no other holder here, yet is not cloud-only because it is not in
// the library at all.
TEST(CloudOnly, HeldElsewhereByAFileItsTargetOrACopyGroup) {
  const struct {
    const char* name;
    std::vector<test::File> files;  // file 1 is the cloud photo asked about
    std::vector<std::vector<std::int64_t>> groups;
    bool cloud_only;
  } cases[] = {
      {"kept and nowhere else", {{.id = 1, .source = 1, .outcome = "kept"}}, {}, true},
      {"a disk file points at it",
       {{.id = 1, .source = 1, .outcome = "kept"}, {.id = 2, .source = 3, .outcome = "duplicate_of", .target = 1}},
       {},
       false},
      {"a same-photo group with a disk photo",
       {{.id = 1, .source = 1, .outcome = "kept"}, {.id = 2, .source = 3, .outcome = "kept"}},
       {{1, 2}},
       false},
      {"a group whose other member the job does not have",
       {{.id = 1, .source = 1, .outcome = "kept"}},
       {{1, 999}},
       true},
      {"a copy of a photo of the same export",
       {{.id = 1, .source = 1, .outcome = "duplicate_of", .target = 2}, {.id = 2, .source = 1, .outcome = "kept"}},
       {},
       true},
      {"a copy of a disk photo", {{.id = 1, .source = 1, .outcome = "duplicate_of", .target = 2}, {.id = 2, .source = 3, .outcome = "kept"}},
       {},
       false},
      {"unreadable", {{.id = 1, .source = 1, .outcome = "unreadable"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudJob j;
    j.source(1, "takeout_zip");
    j.source(3, "disk");
    j.files(c.files);
    // Group ids start at 1. The list {1, 999} names a member without a files row, which must not
    // count as a copy held elsewhere.
    for (std::size_t g = 0; g < c.groups.size(); ++g) j.group(static_cast<std::int64_t>(g + 1), "same_photo", c.groups[g]);
    auto index = load_cloud_items(j.db, kJob);
    ASSERT_TRUE(index) << index.error();
    const SourceSet service = {1};
    EXPECT_EQ(is_cloud_only(classify_cloud_item(*index, 1, service), also_elsewhere_ids(*index, service)), c.cloud_only);
  }
}

// Uses the same pair of files as the same_photo case above but under two other classes, so only
// the class word can make the result differ.
TEST(CloudOnly, GroupsOfOtherClassesDoNotCount) {
  CloudJob j;
  j.source(1, "takeout_zip");
  j.source(3, "disk");
  j.files({{.id = 1, .source = 1, .outcome = "kept"}, {.id = 2, .source = 3, .outcome = "kept"}});
  j.group(1, "lookalike", {1, 2});
  j.group(2, "burst", {1, 2});
  auto index = load_cloud_items(j.db, kJob);
  ASSERT_TRUE(index);
  // Groups of other classes are already dropped while loading, so also_elsewhere_ids has none to
  // go by.
  EXPECT_TRUE(index->duplicate_groups.empty());
  EXPECT_FALSE(also_elsewhere_ids(*index, {1}).contains(1));
  // With no service sources every file and every group counts as outside.
  EXPECT_TRUE(also_elsewhere_ids(*index, {}).contains(1));
}

// The date text is chosen first: the item's own effective date, then the kept file's if use_kept
// is set, then best_date. Only the chosen text is read, so 19x9-01-01 gives no year even though
// 2005 and 2010 stand behind it. The four characters are read as a signed number: -123-01-01 gives
// -123 and +201 gives 201, while 201 is one character too short.
TEST(CloudItemYear, ChoosesTheTextThenReadsItsFirstFourCharacters) {
  const struct {
    const char* name;
    const char* own_effective;
    const char* kept_effective;
    const char* best_date;
    bool use_kept;
    std::optional<std::int32_t> year;
  } cases[] = {
      {"effective date", "1999-12-31 23:59:59", "2005-01-01", "2010-01-01", true, 1999},
      {"a bare year", "2019", nullptr, nullptr, false, 2019},
      {"too short", "201", nullptr, "2010-01-01", false, std::nullopt},
      {"an unreadable effective date is not passed over", "19x9-01-01", "2005-01-01", "2010-01-01", true, std::nullopt},
      {"a sign", "-123-01-01", nullptr, nullptr, false, -123},
      {"a plus sign", "+201", nullptr, nullptr, false, 201},
      {"the kept file's date", nullptr, "2005-06-01", "2010-01-01", true, 2005},
      {"the kept file's date unasked", nullptr, "2005-06-01", "2010-01-01", false, 2010},
      {"the best date", nullptr, nullptr, "2010-01-01 10:00:00", true, 2010},
      {"no date at all", nullptr, nullptr, nullptr, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudJob j;
    j.source(1, "takeout_zip");
    j.files({{.id = 1, .source = 1, .outcome = "duplicate_of", .target = 2, .best_date = c.best_date},
             {.id = 2, .source = 1, .outcome = "kept"}});
    if (c.own_effective) j.effective({.file_id = 1, .date = c.own_effective});
    if (c.kept_effective) j.effective({.file_id = 2, .date = c.kept_effective});
    j.effective({.file_id = 3, .date = nullptr});  // a row without a date is not an entry
    auto index = load_cloud_items(j.db, kJob);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(cloud_item_year(*index, 1, c.use_kept, 2), c.year);
  }
}

// Pages through 599 cloud-only photos: 600 from the export less id 700, which file 5 on the disk
// also holds. The first page runs from 401 to 901 without 700, which is 500 rows, so offset 500
// starts at 902 and has the last 99. Sidecar 6 has the lowest id of the export and would come
// first if sidecars counted.
TEST(CloudOnlyPage, AscendingIdsAtMost500AndStable) {
  CloudJob j;
  j.source(1, "takeout_zip");
  j.source(2, "disk");
  // One transaction around all the rows avoids a commit for each insert.
  ASSERT_TRUE(j.db.exec("BEGIN"));
  // 600 cloud-only photos (ids 1000 down to 401, inserted in falling order),
  // a disk copy of one of them, and a sidecar of the export.
  for (std::int64_t id = 1000; id > 400; --id) j.file({.id = id, .source = 1, .outcome = "kept"});
  j.file({.id = 5, .source = 2, .outcome = "duplicate_of", .target = 700});
  j.file({.id = 6, .source = 1, .outcome = "kept", .kind = "sidecar"});
  ASSERT_TRUE(j.db.exec("COMMIT"));
  const struct {
    const char* name;
    std::uint64_t offset, limit;
    std::size_t size;
    std::int64_t first;
  } cases[] = {
      {"the limit is cut to 500", 0, 1000, 500, 401},
      {"a later page", 500, 1000, 99, 902},
      {"offset equal to the count", 599, 10, 0, 0},
      {"offset beyond the count", 10'000, 10, 0, 0},
      {"limit 0", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = cloud_only_page(j.db, kJob, CloudService::google_photos, c.offset, c.limit);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->size(), c.size);
    // An empty page has no front to read; first is a filler 0 in those rows.
    if (c.size == 0) continue;
    EXPECT_EQ(page->front().file_id, c.first);
    for (std::size_t i = 1; i < page->size(); ++i) EXPECT_LT((*page)[i - 1].file_id, (*page)[i].file_id);
    for (const auto& item : *page) EXPECT_NE(item.file_id, 700);
  }
}

TEST(CloudOnlyPage, RowNamesPathsAndYears) {
  CloudJob j;
  j.source(1, "takeout_zip");
  // With the build done, files 1 and 3 are in the library because of their own library_files rows,
  // and file 2 only through file 1.
  j.build_done();
  j.files({
      {.id = 1, .source = 1, .outcome = "kept", .copy = true, .album = "Alps", .size = 7, .rel_path = "t.zip",
       .zip_entry = "Takeout/Google Photos/Alps/a.jpg"},
      {.id = 2, .source = 1, .outcome = "duplicate_of", .target = 1, .best_date = "2001-02-03 00:00:00",
       .rel_path = "Takeout\\Photos from 2001\\b.jpg"},
      {.id = 3, .source = 1, .outcome = "set_aside", .target = 1, .copy = true, .rel_path = "plain"},
  });
  // Only file 1 gets an effective date. File 2 shows 1998 through it, as the kept file's date goes
  // before its own best_date of 2001.
  j.effective({.file_id = 1, .date = "1998-01-01 00:00:00"});
  auto page = cloud_only_page(j.db, kJob, CloudService::google_photos, 0, 10);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 3u);
  const auto& a = (*page)[0];
  // The name is the last part of the path inside the archive, not of rel_path, which here is the
  // archive t.zip.
  EXPECT_EQ(a.name, "a.jpg");
  EXPECT_EQ(a.album, "Alps");
  EXPECT_EQ(a.size, 7);
  EXPECT_EQ(a.library_path, "lib/1.jpg");
  EXPECT_EQ(a.year, 1998);
  const auto& b = (*page)[1];  // same_in_cloud: the kept file's copy and date
  // Backslashes separate folders too, so the name is what follows the last one.
  EXPECT_EQ(b.name, "b.jpg");
  EXPECT_EQ(b.album, std::nullopt);
  EXPECT_EQ(b.library_path, "lib/1.jpg");
  EXPECT_EQ(b.year, 1998);
  const auto& c = (*page)[2];  // set aside: its own copy
  EXPECT_EQ(c.name, "plain");
  EXPECT_EQ(c.library_path, "lib/3.jpg");
}

}  // namespace
}  // namespace pm::leave_cloud
