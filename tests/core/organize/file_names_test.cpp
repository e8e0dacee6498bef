/*
 * Runs name_library_files over small made-up libraries and checks the path it gives to each member
 * file id. The asset and member helpers build the input, and name_all splits it into the two
 * parallel lists the function takes, assets and their folders. One test walks a table of naming
 * rules, one pushes names past the 240-byte limit, and one bounds the work for large folders
 * through NamingStats. The latter two share a check that paths stay distinct once folded and short
 * enough.
 */
#include "core/organize/file_names.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/organize/event_names.hpp"

namespace pm::organize {
namespace {

constexpr const char* kMonth = "2019/2019-07";

// Keeps an asset beside its target folder so that a table row states both together; name_all
// separates them again.
struct In {
  std::string folder = kMonth;
  PlanAsset asset;
};

// A library_path marks a file that already sits in the library and must keep that path; without
// one the file still needs a name. The id goes last in PlanMember, though it comes first here.
PlanMember member(std::int64_t id, std::string name, std::optional<std::string> library_path = std::nullopt) {
  return PlanMember{std::move(name), std::move(library_path), id};
}

// An asset whose primary is its first member, dated `day` of July 2019 at
// `second` seconds past noon (day 0: undated).
In asset(std::vector<PlanMember> members, int day = 1, int second = 0, std::string label = "Phone",
         std::string folder = kMonth) {
  In in;
  in.folder = std::move(folder);
  in.asset.source_label = std::move(label);
  // The list must not be empty, because front() is read here. Both primary fields are taken before
  // the members are moved into the asset further down.
  in.asset.primary_rel_path = "DCIM/" + members.front().name;
  in.asset.primary_file_id = members.front().file_id;
  // Seconds are added in Unix time, so they may run past a minute: day 1 with second 120 gives
  // 12:02:00. Day 0 leaves date_time empty, which the ordering rows rely on.
  if (day) in.asset.date_time = dates::from_unix(dates::to_unix(*dates::make_date_time(2019, 7, day, 12)) + second);
  in.asset.members = std::move(members);
  return in;
}

// Entry i of folders belongs to entry i of assets, so both lists must grow together in the loop.
Result<std::unordered_map<std::int64_t, std::string>> name_all(const std::vector<In>& in, NamingStats* stats = nullptr) {
  std::vector<PlanAsset> assets;
  std::vector<std::string> folders;
  for (const auto& i : in) {
    assets.push_back(i.asset);
    folders.push_back(i.folder);
  }
  return name_library_files(assets, folders, stats);
}

std::string month(const std::string& name) { return std::string(kMonth) + "/" + name; }

TEST(LibraryFileNames, CollisionsNumberedSharedAndKept) {
  // Exactly at the 240-byte limit, so it fits unnumbered; adding the four bytes of " (2)" forces
  // the stem down to 236.
  const std::string a240(240, 'a');
  // Twelve different letters show where the base was cut. A 231-byte suffix leaves 240 - 231 = 9
  // letters, up to I. A 235-byte suffix would leave 5, yet the row expects 8, so the base has a
  // floor and that name reaches 243 bytes. The short .jpg member gets the same cut base.
  const std::string x12 = "ABCDEFGHIJKL";
  // An asset needs one number that is free for its whole set of suffixes. With IMG_0001.HEIC and
  // IMG_0001 (2).MOV in the library, a new HEIC and MOV pair skips the plain name and 2, and takes
  // 3. An asset with just IMG.mov can still take the plain name after another took IMG.jpg.
  const struct {
    const char* name;
    std::vector<In> assets;
    // Expected path by file id, not by position in the asset list.
    std::map<std::int64_t, std::string> paths;
  } cases[] = {
      {"the earlier date keeps the plain name",
       {asset({member(1, "IMG_0001.JPG")}, 2), asset({member(2, "IMG_0001.JPG")}, 1)},
       {{2, month("IMG_0001.JPG")}, {1, month("IMG_0001 (2).JPG")}}},
      {"equal dates: the source label decides",
       {asset({member(1, "IMG_0001.JPG")}, 1, 0, "Tablet"), asset({member(2, "IMG_0001.JPG")}, 1, 0, "Camera")},
       {{2, month("IMG_0001.JPG")}, {1, month("IMG_0001 (2).JPG")}}},
      {"an undated asset comes before a dated one",
       {asset({member(1, "IMG_0001.JPG")}, 1), asset({member(2, "IMG_0001.JPG")}, 0)},
       {{2, month("IMG_0001.JPG")}, {1, month("IMG_0001 (2).JPG")}}},
      {"names differing in letter case collide",
       {asset({member(1, "IMG_0001.JPG")}, 1), asset({member(2, "img_0001.jpg")}, 2)},
       {{1, month("IMG_0001.JPG")}, {2, month("img_0001 (2).jpg")}}},
      {"folders differing in letter case are one folder",
       {asset({member(1, "a.jpg")}, 1, 0, "Phone", "2019/Trip"), asset({member(2, "a.jpg")}, 2, 0, "Phone", "2019/trip")},
       {{1, "2019/Trip/a.jpg"}, {2, "2019/trip/a (2).jpg"}}},
      {"composed and decomposed names collide",
       {asset({member(1, "\xc3\xa9t\xc3\xa9.jpg")}, 1), asset({member(2, "e\xcc\x81te\xcc\x81.jpg")}, 2)},
       {{1, month("\xc3\xa9t\xc3\xa9.jpg")}, {2, month("\xc3\xa9t\xc3\xa9 (2).jpg")}}},
      {"a library file keeps its path and the new one is numbered",
       {asset({member(1, "IMG_0001.JPG", month("IMG_0001.JPG"))}, 2), asset({member(2, "IMG_0001.JPG")}, 1)},
       {{1, month("IMG_0001.JPG")}, {2, month("IMG_0001 (2).JPG")}}},
      {"a numbered name in the library is skipped",
       {asset({member(1, "IMG_0001 (2).JPG", month("IMG_0001 (2).JPG"))}, 1), asset({member(2, "IMG_0001.JPG")}, 2),
        asset({member(3, "IMG_0001.JPG")}, 3)},
       {{1, month("IMG_0001 (2).JPG")}, {2, month("IMG_0001.JPG")}, {3, month("IMG_0001 (3).JPG")}}},
      {"a new name carrying a number sorts after its plain stem and is numbered itself",
       {asset({member(1, "IMG_0001 (2).JPG")}, 1), asset({member(2, "IMG_0001.JPG")}, 2),
        asset({member(3, "IMG_0001.JPG")}, 3)},
       {{1, month("IMG_0001 (2) (2).JPG")}, {2, month("IMG_0001.JPG")}, {3, month("IMG_0001 (2).JPG")}}},
      {"the members of one asset share one number",
       {asset({member(1, "IMG_0001.HEIC", month("IMG_0001.HEIC"))}, 1),
        asset({member(2, "IMG_0001.MOV", month("IMG_0001 (2).MOV"))}, 1),
        asset({member(3, "IMG_0001.HEIC"), member(4, "IMG_0001.MOV")}, 2)},
       {{3, month("IMG_0001 (3).HEIC")}, {4, month("IMG_0001 (3).MOV")}}},
      {"only the new members of an asset are named, on a base of their own",
       {asset({member(1, "IMG_0001.HEIC", "2018/old/x.HEIC"), member(2, "IMG_0001.MOV")}, 1)},
       {{1, "2018/old/x.HEIC"}, {2, month("IMG_0001.MOV")}}},
      {"numbers fill the lowest free one whatever the other assets' suffixes",
       {asset({member(1, "IMG.jpg")}, 1), asset({member(2, "IMG.jpg"), member(3, "IMG.mov")}, 2),
        asset({member(4, "IMG.mov")}, 3), asset({member(5, "IMG.jpg")}, 4)},
       {{1, month("IMG.jpg")}, {2, month("IMG (2).jpg")}, {3, month("IMG (2).mov")}, {4, month("IMG.mov")},
        {5, month("IMG (3).jpg")}}},
      {"suffixes: the rest after the stem, else the extension",
       {asset({member(1, "IMG_0001.JPG"), member(2, "IMG_0001.JPG.json"), member(3, "DSC_1234.CR2"),
               member(4, "notes")},
              1)},
       {{1, month("IMG_0001.JPG")}, {2, month("IMG_0001.JPG.json")}, {3, month("IMG_0001.CR2")}, {4, month("IMG_0001")}}},
      {"a stem matched regardless of case keeps the member's own rest",
       {asset({member(1, "IMG_0001.HEIC"), member(2, "img_0001.mov")}, 1)},
       {{1, month("IMG_0001.HEIC")}, {2, month("IMG_0001.mov")}}},
      {"members whose suffixes fold alike get distinct ones",
       {asset({member(1, "IMG_1.jpg"), member(2, "IMG_1.xmp"), member(3, "IMG_1.XMP"), member(4, "img_1.Xmp")}, 1)},
       {{1, month("IMG_1.jpg")}, {2, month("IMG_1.xmp")}, {3, month("IMG_1_2.XMP")}, {4, month("IMG_1_3.Xmp")}}},
      {"a dot-file and an extensionless name are their own stems",
       {asset({member(1, ".hidden")}, 1), asset({member(2, "README")}, 1)},
       {{1, month(".hidden")}, {2, month("README")}}},
      {"unsafe characters in the stem are replaced, the suffix kept",
       {asset({member(1, "a:b.jpg")}, 1), asset({member(2, "CON.jpg")}, 1)},
       {{1, month("a_b.jpg")}, {2, month("_CON.jpg")}}},
      {"a 235-byte suffix leaves a base of 8 bytes",
       {asset({member(1, x12 + ".jpg"), member(2, x12 + "." + std::string(234, 'y'))}, 1)},
       {{1, month("ABCDEFGH.jpg")}, {2, month("ABCDEFGH." + std::string(234, 'y'))}}},
      {"a 231-byte suffix leaves a base of 9 bytes",
       {asset({member(1, x12 + ".jpg"), member(2, x12 + "." + std::string(230, 'y'))}, 1)},
       {{1, month("ABCDEFGHI.jpg")}, {2, month("ABCDEFGHI." + std::string(230, 'y'))}}},
      {"two extensionless 240-byte stems: the number is kept whole",
       {asset({member(1, a240)}, 1), asset({member(2, a240)}, 2)},
       {{1, month(a240)}, {2, month(std::string(236, 'a') + " (2)")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto named = name_all(c.assets);
    ASSERT_TRUE(named) << named.error();
    std::size_t members = 0;
    for (const auto& in : c.assets) members += in.asset.members.size();
    // Library files count too, as they appear in the result with their kept path. This also covers
    // rows whose paths leave some ids out: the shared-number row lists two of its four files.
    EXPECT_EQ(named->size(), members);
    for (const auto& [id, path] : c.paths) {
      SCOPED_TRACE(id);
      // Stops the test with the id in the trace; at() would throw on a missing key.
      ASSERT_TRUE(named->contains(id));
      EXPECT_EQ(named->at(id), path);
    }
  }
}

// Every path is distinct under the fold key and within the name limit.
void expect_unique_and_short(const std::unordered_map<std::int64_t, std::string>& paths) {
  std::set<std::string> keys;
  for (const auto& [id, path] : paths) {
    // insert reports false for a key already present. Folding first makes paths that differ just
    // in letter case count as duplicates.
    EXPECT_TRUE(keys.insert(name_fold_key(path)).second) << path;
    // The limit applies to the last path component, in bytes. Without a slash, rfind gives npos,
    // and adding 1 wraps to 0, so the whole path is measured.
    const auto name = path.substr(path.rfind('/') + 1);
    EXPECT_LE(name.size(), 240u) << path;
  }
}

TEST(LibraryFileNames, NumbersPastTheCutStillEnd) {
  // At " (100)" base, number and ".jpg" would pass 240 bytes: the base gives
  // way, and every number is a new name.
  const std::string stem(236, 'b');
  std::vector<In> in;
  // The loop value serves as both file id and seconds past noon, so date order equals id order and
  // file i is expected to get number i.
  for (int i = 1; i <= 120; ++i) in.push_back(asset({member(i, stem + ".jpg")}, 1, i));
  auto named = name_all(in);
  ASSERT_TRUE(named) << named.error();
  ASSERT_EQ(named->size(), 120u);
  expect_unique_and_short(*named);
  // 236 + 4 bytes of ".jpg" is exactly 240, so the first file keeps its full stem. " (9)" takes 4
  // bytes and leaves 232, " (10)" leaves 231 and " (100)" leaves 230.
  EXPECT_EQ(named->at(1), month(stem + ".jpg"));
  EXPECT_EQ(named->at(9), month(std::string(232, 'b') + " (9).jpg"));
  EXPECT_EQ(named->at(10), month(std::string(231, 'b') + " (10).jpg"));
  EXPECT_EQ(named->at(100), month(std::string(230, 'b') + " (100).jpg"));
}

TEST(LibraryFileNames, ManySameNamesCostBoundedProbesPerFile) {
  // The k-th of n same-named files must not try k names: the probes per
  // file stay bounded as the folder grows, counted rather than timed.
  const struct {
    const char* name;
    int files;
    int numbered_in_library;  // IMG (2) … IMG (k+1) already copied
  } cases[] = {
      {"50,000 new files", 50'000, 0},
      {"5,000 new files beside 2,000 numbered library files", 5'000, 2'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlanAsset> assets;
    std::vector<std::string> folders;
    std::int64_t id = 0;
    for (int k = 0; k < c.numbered_in_library; ++k) {
      ++id;
      PlanAsset a;
      a.primary_file_id = id;
      a.primary_rel_path = "old.jpg";
      // Numbers start at 2 because the plain name counts as the first. With 2,000 library files
      // they run from 2 to 2001, leaving the plain name free for a new file.
      a.members = {member(id, "old.jpg", month(fmt::format("IMG ({}).jpg", k + 2)))};
      assets.push_back(std::move(a));
      folders.emplace_back(kMonth);
    }
    for (int k = 0; k < c.files; ++k) {
      ++id;
      PlanAsset a;
      a.primary_file_id = id;
      a.primary_rel_path = "DCIM/IMG.jpg";
      // One second apart, so the files are named in id order and the last id gets the highest
      // number.
      a.date_time = dates::from_unix(1'500'000'000 + k);
      // The offset of a million keeps the second member's id clear of the running ids, which stay
      // below it in both rows.
      a.members = {member(id, "IMG.jpg"), member(id + 1'000'000, "IMG.xmp")};
      assets.push_back(std::move(a));
      folders.emplace_back(kMonth);
    }
    NamingStats stats;
    auto named = name_library_files(assets, folders, &stats);
    ASSERT_TRUE(named) << named.error();
    ASSERT_EQ(named->size(), static_cast<std::size_t>(c.numbered_in_library + 2 * c.files));
    expect_unique_and_short(*named);
    const std::int64_t last = id;
    // In the second row the first new file takes the plain name and the other 4,999 take 2002 to
    // 7000, which is 5,000 + 2,000. The .xmp member must carry the same number.
    EXPECT_EQ(named->at(last), month(fmt::format("IMG ({}).jpg", c.files + c.numbered_in_library)));
    EXPECT_EQ(named->at(last + 1'000'000), month(fmt::format("IMG ({}).xmp", c.files + c.numbered_in_library)));
    // Two members: a file probes its own paths at the number it takes, and
    // the numbered library files once between them.
    EXPECT_LE(stats.probes, 2u * c.files + c.numbered_in_library + 2u);
  }
}

}  // namespace
}  // namespace pm::organize
