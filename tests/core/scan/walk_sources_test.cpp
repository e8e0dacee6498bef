#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/scan/precount.hpp"
#include "tests/support/capabilities.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/zip_writer.hpp"

namespace pm::scan {
namespace {

test::ZipEntry member(std::string name, std::size_t size) {
  test::ZipEntry e;
  e.name = std::move(name);
  e.data = std::string(size, 'm');
  e.deflate = true;
  return e;
}

const std::string kTakeoutZip = test::make_zip({member("Takeout/Google Photos/Trip/IMG_1.jpg", 2000),
                                                member("Takeout/Google Photos/Trip/IMG_1.jpg.json", 500),
                                                member("Takeout/Google Photos/Trip/", 0),
                                                member("Takeout/archive_browser.html", 300)});

Source source(std::int64_t id, std::filesystem::path path) {
  Source s;
  s.id = id;
  s.path = std::move(path);
  return s;
}

bool never(std::string_view, const sources::ListedEntry&) { return false; }

const KeptEntry* find_entry(const RootListing& r, std::string_view rel) {
  for (const auto& e : r.entries)
    if (e.rel_path == rel) return &e;
  return nullptr;
}

TEST(WalkSources, CountsListsAndArchives) {
  test::TempDir dir;
  dir.write("photos/a.jpg", std::string(1024, 'a'));
  dir.write("photos/b.jpg", std::string(1024, 'b'));
  dir.write("photos/c.jpg", std::string(1025, 'c'));
  dir.write("photos/notes.txt", std::string(77, 'n'));  // not media: counted, not sized
  dir.write("photos/takeout-001.zip", kTakeoutZip);
  dir.write("photos/takeout-002.zip", "not a zip at all");
  dir.write("photos/other.zip", kTakeoutZip);  // any other name: never opened
  const auto zip_root = dir.write("single/export.zip", kTakeoutZip);

  const std::vector<Source> roots{source(1, dir / "photos"), source(2, zip_root), source(3, dir / "gone")};
  SourceTally t = walk_sources(roots, never, nullptr, nullptr);
  ASSERT_FALSE(t.cancelled);
  ASSERT_EQ(t.roots.size(), 3u);

  // Sizes: 1,024 twice, 1,025 once; the Takeout photo and sidecar in both
  // readable archives (2,000 and 500 twice); HTML and text never.
  EXPECT_EQ(t.size_counts, (SizeCounts{{1024, 2}, {1025, 1}, {2000, 2}, {500, 2}}));
  const std::uint64_t zip_size = kTakeoutZip.size();
  // Files: 3 photos, notes, other.zip, bad takeout zip (1), 3 members twice.
  EXPECT_EQ(t.totals.files, 3u + 1 + 1 + 1 + 3 + 3);
  EXPECT_EQ(t.totals.bytes, 1024u * 2 + 1025 + 77 + zip_size + 0 + 2800 * 2);

  const RootListing& photos = t.roots[0];
  EXPECT_EQ(photos.source_id, 1);
  EXPECT_EQ(photos.base_folder, dir / "photos");
  EXPECT_FALSE(photos.error);
  const KeptEntry* good = find_entry(photos, "takeout-001.zip");
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->members);
  EXPECT_EQ(good->members->size(), 3u);
  ASSERT_TRUE(find_entry(photos, "takeout-002.zip"));
  EXPECT_FALSE(find_entry(photos, "takeout-002.zip")->members);
  ASSERT_TRUE(find_entry(photos, "other.zip"));
  EXPECT_FALSE(find_entry(photos, "other.zip")->members);
  EXPECT_FALSE(find_entry(photos, "a.jpg")->members);

  const RootListing& single = t.roots[1];
  EXPECT_EQ(single.base_folder, dir / "single");  // a file root: its folder
  ASSERT_EQ(single.entries.size(), 1u);
  ASSERT_TRUE(single.entries[0].members);
  EXPECT_EQ(single.entries[0].members->at(1).name, "Takeout/Google Photos/Trip/IMG_1.jpg.json");

  const RootListing& gone = t.roots[2];
  EXPECT_TRUE(gone.error);
  EXPECT_TRUE(gone.entries.empty());
  EXPECT_EQ(gone.base_folder, dir / "gone");
}

// Sizes seen once, twice or more, in files and in archive members (the
// Takeout photo is 2,000 bytes, its sidecar 500), in one root or across two.
TEST(WalkSources, SizesCountAcrossFilesMembersAndRoots) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;  // "root/rel" -> size; a zip holds kTakeoutZip
    SizeCounts want;
  } cases[] = {
      {"members alone", {{"a/takeout-001.zip", 0}}, {{2000, 1}, {500, 1}}},
      {"a file meets a member", {{"a/takeout-001.zip", 0}, {"a/x.jpg", 2000}}, {{2000, 2}, {500, 1}}},
      {"a file in the other root meets a member",
       {{"a/takeout-001.zip", 0}, {"b/y.json.jpg", 500}},
       {{2000, 1}, {500, 2}}},
      {"three of one size, one of another", {{"a/1.jpg", 7}, {"a/2.mov", 7}, {"b/3.jpg", 7}, {"b/4.jpg", 8}},
       {{7, 2}, {8, 1}}},
      {"empty files", {{"a/e1.jpg", 0}, {"b/e2.png", 0}, {"b/n.txt", 0}}, {{0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("a/.keep", "");
    dir.write("b/.keep", "");
    for (const auto& [rel, size] : c.files)
      dir.write(rel, rel.ends_with(".zip") ? kTakeoutZip : std::string(size, 'z'));
    SourceTally t = walk_sources({source(1, dir / "a"), source(2, dir / "b")}, never, nullptr, nullptr);
    EXPECT_EQ(t.size_counts, c.want);
  }
}

TEST(WalkSources, PlaceholdersAreCountedNotSized) {
  test::TempDir dir;
  dir.write("p/cloud.jpg", std::string(5000, 'x'));
  dir.write("p/local.jpg", std::string(5000, 'x'));
  auto placeholder = [](std::string_view path, const sources::ListedEntry&) { return path.ends_with("cloud.jpg"); };
  SourceTally t = walk_sources({source(1, dir / "p")}, placeholder, nullptr, nullptr);
  EXPECT_EQ(t.totals.files, 2u);
  EXPECT_EQ(t.totals.bytes, 10000u);
  EXPECT_EQ(t.size_counts, (SizeCounts{{5000, 1}}));
}

TEST(WalkSources, CancelInTheSecondRootDropsEverything) {
  test::TempDir dir;
  dir.write("one/a.jpg", "a");
  dir.write("two/b.jpg", "b");
  dir.write("two/c.jpg", "c");
  int entries_seen = 0;
  auto cancelled = [&] { return ++entries_seen > 2; };  // the first root has one entry
  SourceTally t = walk_sources({source(1, dir / "one"), source(2, dir / "two")}, never, cancelled, nullptr);
  EXPECT_TRUE(t.cancelled);
  EXPECT_TRUE(t.roots.empty());
  EXPECT_EQ(t.totals.files, 0u);
}

// The size counts as one count_size per sized file and archive member,
// read back from the kept listing itself.
SizeCounts counted_one_by_one(const SourceTally& t) {
  SizeCounts want;
  for (const RootListing& r : t.roots)
    for (const KeptEntry& e : r.entries) {
      if (e.members) {
        for (const ZipMember& m : *e.members)
          if (member_counts_for_size(m.name)) count_size(want, m.size);
      } else if (e.cls.tag == sources::EntryTag::media || e.cls.tag == sources::EntryTag::sidecar) {
        count_size(want, e.size);
      }
    }
  return want;
}

// Sizes are counted on a thread of their own, in blocks of thousands, while
// the walk goes on: the counts must be those of one count_size per file,
// across blocks, roots, archives, links and names that are not UTF-8, and
// a cancel must leave nothing behind.
TEST(WalkSources, SizeCountsEqualCountingOneByOne) {
  const struct {
    const char* name;
    int roots, files_per_root;
    bool extras;           // a Takeout zip, links, a name that is not UTF-8
    int cancel_after = 0;  // entries; 0: never
  } cases[] = {
      {"fewer sizes than a block", 1, 300, true},
      {"many blocks in one root", 1, 9000, false},
      {"blocks across roots and archives", 3, 3000, true},
      {"cancelled while counting", 2, 6000, false, 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::vector<Source> roots;
    for (int r = 0; r < c.roots; ++r) {
      const std::string root = fmt::format("r{}", r);
      for (int f = 0; f < c.files_per_root; ++f)
        dir.write(fmt::format("{}/d{}/IMG_{}.jpg", root, f % 7, f), std::string(f % 1500 + r, 'p'));
      if (c.extras) {
        dir.write(root + "/takeout-001.zip", kTakeoutZip);
        dir.write(root + "/notes.txt", std::string(300, 'n'));
        dir.write(root + "/d1/\xff\xfe.jpg", std::string(2000, 'x'));
        std::filesystem::create_symlink(dir / root / "d1" / "IMG_1.jpg", dir / root / "link.jpg");
        std::filesystem::create_directory_symlink(dir / root / "d2", dir / root / "d2-link");
      }
      roots.push_back(source(r + 1, dir / root));
    }
    int seen = 0;
    const std::function<bool()> cancelled = [&] { return c.cancel_after > 0 && ++seen > c.cancel_after; };
    const DiskQuery hdd = [](std::string_view) { return std::optional<OsDiskInfo>(OsDiskInfo{DiskMedium::hdd, {}}); };
    const SourceTally t = walk_sources(roots, never, cancelled, hdd, true,
                                       [](const sources::ListingTiming&) { return true; });
    if (c.cancel_after > 0) {
      EXPECT_TRUE(t.cancelled);
      EXPECT_TRUE(t.size_counts.empty());
      continue;
    }
    ASSERT_FALSE(t.cancelled);
    const SizeCounts want = counted_one_by_one(t);
    EXPECT_EQ(t.size_counts, want);
    EXPECT_GE(want.size(), std::min(c.files_per_root, 1500) / 2u);  // the trees were sized at all
  }
}

// The tally as the walk's entry-by-entry step would build it on one thread:
// one kept entry per walked entry in walk order, archives listed and sizes
// counted one by one.
SourceTally tally_one_by_one(const std::vector<Source>& roots) {
  SourceTally t;
  for (const Source& root : roots) {
    RootListing listing{root.id, {}, {}, std::nullopt};
    auto walked = sources::walk_source(root.path.native(), never, 0, [&](const sources::WalkEntry& e) {
      KeptEntry kept{e.identity, e.cls, e.rel_path, e.ext, e.size, e.mtime, std::nullopt};
      if (e.cls.tag == sources::EntryTag::archive) {
        kept.members = list_zip_members(e.path, member_counts_for_size, t.totals, t.size_counts);
      } else {
        t.totals.add(1, e.size);
        if (e.cls.tag == sources::EntryTag::media || e.cls.tag == sources::EntryTag::sidecar)
          count_size(t.size_counts, e.size);
      }
      listing.entries.push_back(std::move(kept));
      return sources::WalkStep::go_on;
    });
    if (!walked) listing.error = walked.error();
    t.roots.push_back(std::move(listing));
  }
  return t;
}

// Every field of every kept entry, root by root, and the counts.
std::vector<std::string> tally_lines(const SourceTally& t) {
  std::vector<std::string> out;
  for (const RootListing& r : t.roots) {
    out.push_back(fmt::format("root {} error {}", r.source_id, r.error.value_or("none")));
    for (const KeptEntry& e : r.entries) {
      std::string members = e.members ? "members" : "no members";
      if (e.members)
        for (const ZipMember& m : *e.members) members += fmt::format(" {}:{}", m.name, m.size);
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.source_id,
                                e.identity ? fmt::format("{}:{}", e.identity->dev, e.identity->inode) : "-",
                                static_cast<int>(e.cls.tag), static_cast<int>(e.cls.media), e.cls.text, e.rel_path,
                                e.ext, e.size, e.mtime, members, e.members ? e.members->size() : 0));
    }
  }
  out.push_back(fmt::format("totals {} files {} bytes, {} sizes", t.totals.files, t.totals.bytes,
                            t.size_counts.size()));
  return out;
}

// Where the kept listing and the tally of a walk differ from the
// one-by-one tally, under every listing plan; empty when they agree.
std::string differences_from_one_by_one(const std::vector<Source>& roots) {
  const SourceTally want = tally_one_by_one(roots);
  const DiskQuery ssd = [](std::string_view) { return std::optional<OsDiskInfo>(OsDiskInfo{DiskMedium::ssd, {}}); };
  const DiskQuery hdd = [](std::string_view) { return std::optional<OsDiskInfo>(OsDiskInfo{DiskMedium::hdd, {}}); };
  const sources::WarmTest always = [](const sources::ListingTiming&) { return true; };
  const sources::WarmTest never_warm = [](const sources::ListingTiming&) { return false; };
  const struct {
    const char* name;
    const DiskQuery* disk;
    const sources::WarmTest* warm;
  } plans[] = {{"workers from the start", &ssd, nullptr},
               {"workers once warm", &hdd, &always},
               {"one thread", &hdd, &never_warm}};
  std::string out;
  for (const auto& p : plans) {
    const SourceTally got = walk_sources(roots, never, nullptr, *p.disk, true, p.warm ? *p.warm : sources::WarmTest{});
    const auto got_lines = tally_lines(got), want_lines = tally_lines(want);
    if (got.cancelled) out += fmt::format("{}: cancelled\n", p.name);
    if (got.size_counts != want.size_counts) out += fmt::format("{}: size counts differ\n", p.name);
    if (got_lines.size() != want_lines.size())
      out += fmt::format("{}: {} lines, want {}\n", p.name, got_lines.size(), want_lines.size());
    for (std::size_t i = 0; i < std::min(got_lines.size(), want_lines.size()); ++i)
      if (got_lines[i] != want_lines[i]) {
        out += fmt::format("{}: line {}: {} want {}\n", p.name, i, got_lines[i], want_lines[i]);
        break;
      }
  }
  return out;
}

// A tree of every kind of entry: nested and empty folders, Takeout zips
// good and bad, links to files and folders, names that are not UTF-8, a
// system folder and a package.
void mixed_tree(test::TempDir& dir, const std::string& root) {
  dir.write(root + "/photos/a.jpg", std::string(1024, 'a'));
  dir.write(root + "/photos/b.JPG", std::string(1024, 'b'));
  dir.write(root + "/photos/b.JPG.xmp", std::string(40, 'x'));
  dir.write(root + "/photos/notes.txt", std::string(77, 'n'));
  dir.write(root + "/photos/takeout-001.zip", kTakeoutZip);
  dir.write(root + "/photos/takeout-002.zip", "not a zip at all");
  dir.write(root + "/caf\xE9/\xFF\xFE.jpg", std::string(2000, 'x'));
  dir.write(root + "/caf\xE9/\xFF\xFD.jpg", std::string(2000, 'y'));
  dir.write(root + "/@eaDir/thumb.jpg", "t");
  dir.write(root + "/Lib.photoslibrary/x.jpg", "p");
  dir.write(root + "/Takeout/Google Photos/Trip/IMG_9.jpg", std::string(500, 'g'));
  dir.write(root + "/Takeout/Google Photos/Trip/IMG_9.jpg.json", std::string(60, 'j'));
  std::filesystem::create_directories(dir / root / "empty/also empty");
  std::filesystem::create_symlink(dir / root / "photos/a.jpg", dir / root / "link.jpg");
  std::filesystem::create_directory_symlink(dir / root / "photos", dir / root / "photos-link");
}

// Each folder is kept and tallied on the thread that listed it and joins
// the listing in walk order: the listings, in their order, the totals and
// the size counts must be the ones kept entry by entry on one thread.
TEST(WalkSources, ListingsEqualKeepingEntryByEntry) {
  const struct {
    const char* name;
    std::function<std::vector<Source>(test::TempDir&)> make;
  } cases[] = {
      {"several roots: mixed trees, a zip root, a file, a missing root, a root inside another",
       [](test::TempDir& dir) {
         mixed_tree(dir, "one");
         mixed_tree(dir, "two");
         return std::vector<Source>{source(1, dir / "one"), source(2, dir / "one/photos/takeout-001.zip"),
                                    source(3, dir / "two"), source(4, dir / "one/photos/a.jpg"),
                                    source(5, dir / "gone"), source(6, dir / "two/photos")};
       }},
      {"wider than the prefetch window",
       [](test::TempDir& dir) {
         for (int a = 0; a < 600; ++a)
           dir.write(fmt::format("w/f{:03}/IMG_{}.jpg", a, a % 50), std::string(100 + a % 300, 'w'));
         mixed_tree(dir, "w/f300");
         return std::vector<Source>{source(1, dir / "w")};
       }},
      {"one large folder and an empty root",
       [](test::TempDir& dir) {
         for (int f = 0; f < 5000; ++f) dir.write(fmt::format("big/IMG_{:05}.jpg", f), std::string(f % 900, 'b'));
         std::filesystem::create_directories(dir / "nothing");
         return std::vector<Source>{source(1, dir / "big"), source(2, dir / "nothing")};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::vector<Source> roots = c.make(dir);
    EXPECT_EQ(differences_from_one_by_one(roots), "");
  }
  // Folders that cannot be listed, deep and at a root, for a walker that
  // the mode bits bind.
  test::TempDir dir;
  mixed_tree(dir, "r");
  dir.write("r/photos/locked/inside.jpg", "l");
  dir.write("r/locked-top/inside.jpg", "l");
  ASSERT_EQ(::chmod((dir / "r/photos/locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod((dir / "r/locked-top").c_str(), 0), 0);
  const std::vector<Source> roots{source(1, dir / "r"), source(2, dir / "r/locked-top")};
  EXPECT_EXIT(
      {
        test::drop_dac_capabilities();
        const std::string diff = differences_from_one_by_one(roots);
        const SourceTally t = walk_sources(roots, never, nullptr, nullptr);
        const KeptEntry* locked = t.roots.size() == 2 ? find_entry(t.roots[0], "photos/locked") : nullptr;
        const bool failed = locked && locked->cls.tag == sources::EntryTag::failed &&
                            t.roots[1].entries.size() == 1 &&
                            t.roots[1].entries[0].cls.tag == sources::EntryTag::failed;
        fprintf(stderr, "%s%s", diff.c_str(), failed ? "" : "no failed entries\n");
        _exit(diff.empty() && failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  ::chmod((dir / "r/photos/locked").c_str(), 0700);
  ::chmod((dir / "r/locked-top").c_str(), 0700);
}

class PrecountTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    for (int id : {1, 2, 3}) test::add_source(db_, 1, id, (dir_ / ("s" + std::to_string(id))).string());
    dir_.write("s1/a.jpg", std::string(5000, 'a'));
    dir_.write("s2/b.jpg", std::string(5000, 'b'));
    dir_.write("s2/c.jpg", std::string(7000, 'c'));
    // Source 3 is not part of this scan; its keyed 7,000-byte row collides.
    test::FileRow row;
    row.source_id = 3;
    row.size = 7000;
    row.blake3 = std::string(64, 'f');
    test::add_file(db_, row);
    row.source_id = 1;  // a source of the scan: counted by its walk, not here
    row.size = 9000;
    test::add_file(db_, row);
  }
  std::vector<DiskGroup> groups() {
    return {DiskGroup{1, {source(1, dir_ / "s1")}}, DiskGroup{2, {source(2, dir_ / "s2")}}};
  }
};

TEST_F(PrecountTest, MergesGroupsAndKnownSizes) {
  ScanOptions options;
  options.placeholder_test = never;
  ScanToken token;
  auto p = run_precount(db_, 1, groups(), options, token);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->size_counts);
  EXPECT_EQ(*p->size_counts, (SizeCounts{{5000, 2}, {7000, 2}}));
  EXPECT_EQ(p->listings.size(), 2u);
  EXPECT_EQ(token.totals(), (std::pair<std::uint64_t, std::uint64_t>{3, 17000}));

  options.keep_listings = false;
  ScanToken again;
  auto q = run_precount(db_, 1, groups(), options, again);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->listings.empty());
  EXPECT_TRUE(q->size_counts);
}

TEST_F(PrecountTest, CancelledOrSkippedLeavesNothing) {
  ScanOptions options;
  options.placeholder_test = never;
  ScanToken token;
  token.cancel();
  auto p = run_precount(db_, 1, groups(), options, token);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->size_counts);
  EXPECT_FALSE(p->totals);
  EXPECT_TRUE(p->listings.empty());
  EXPECT_FALSE(token.totals());

  options.skip_precount = true;
  ScanToken fresh;
  auto s = run_precount(db_, 1, groups(), options, fresh);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->size_counts);
  EXPECT_FALSE(fresh.totals());
}

// A spinning disk whose folders list at memory speed gets listing workers
// part-way through; the tally must be the one a single thread gives.
TEST(WalkSources, WarmRuleChangesNothingButSpeed) {
  test::TempDir dir;
  for (int a = 0; a < 40; ++a)
    for (int b = 0; b < 8; ++b) dir.write(fmt::format("t{:02}/IMG_{}.jpg", a, b), std::string(100 + a * b, 'p'));
  dir.write("t07/takeout-001.zip", kTakeoutZip);
  const std::vector<Source> roots{source(1, dir.path()), source(2, dir / "t03")};
  const DiskQuery hdd = [](std::string_view) { return std::optional<OsDiskInfo>(OsDiskInfo{DiskMedium::hdd, {}}); };
  auto flat = [](const SourceTally& t) {
    std::vector<std::string> out;
    for (const RootListing& r : t.roots)
      for (const KeptEntry& e : r.entries)
        out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", r.source_id, e.rel_path, e.ext, e.size, e.mtime,
                                  e.members ? e.members->size() : 0));
    return out;
  };
  int asked = 0;
  const SourceTally cold = walk_sources(roots, never, nullptr, hdd, true, [&](const sources::ListingTiming&) {
    ++asked;
    return false;
  });
  EXPECT_GT(asked, 0);
  const SourceTally warm =
      walk_sources(roots, never, nullptr, hdd, true, [](const sources::ListingTiming&) { return true; });
  ASSERT_FALSE(cold.cancelled);
  ASSERT_FALSE(warm.cancelled);
  EXPECT_EQ(flat(warm), flat(cold));
  EXPECT_EQ(flat(cold).size(), 40u * 8 + 1 + 8);
  EXPECT_EQ(warm.size_counts, cold.size_counts);
  EXPECT_EQ(warm.totals.files, cold.totals.files);
  EXPECT_EQ(warm.totals.bytes, cold.totals.bytes);
}

}  // namespace
}  // namespace pm::scan
