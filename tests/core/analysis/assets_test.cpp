/*
 * Checks how media files are grouped into assets: Live Photo pairs, RAW with JPEG, sidecars and
 * files left single. A test describes files as F records, make_list turns them into the MediaList
 * the grouping reads, and shown() prints the result as text that is compared with strings built by
 * one() and list(). Numbers in those strings are positions in the input, with the primary file
 * first. expect_consistent adds the rules that hold for any input. The last test calls
 * live_pair_rule directly, without the grouping around it.
 */
#include "core/analysis/assets.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "core/dates/date_time.hpp"

namespace pm::analysis {
namespace {

// One file of a fixture folder tree. Kind and extension follow the name
// unless given.
struct F {
  std::string path;  // own path: the member path when `zip` is set, else rel
  // Live Photo identifier. Left unset it means the file has none, which is a different case from
  // an identifier that does not match.
  std::optional<std::string> live = std::nullopt;
  // Compared when a still and a video of one name are paired; the RAW cases use `exif` instead.
  std::optional<std::string> best = std::nullopt;
  std::optional<std::string> exif = std::nullopt;
  // Files of different sources are never in one folder, even when their paths are equal.
  std::int64_t source = 1;
  // Path of the containing zip; empty for a plain file.
  std::string zip = "";
  std::string kind = "";
  std::optional<std::string> ext = std::nullopt;  // as stored; else the name's, lower-cased
};

// Looks for the dot in the last path part, so a dot in a folder name does not count.
// "IMG_0002.JPG.xmp" gives "xmp", and a name without a dot gives an empty extension.
std::string ext_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return ext;
}

// Expects a lower-case extension, as ext_of returns it. Anything not listed becomes "photo", RAW
// formats as well as avi, which is why the avi case further down states its kind.
std::string kind_of(const std::string& ext) {
  for (const char* v : {"mov", "mp4", "m4v", "qt"})
    if (ext == v) return "video";
  for (const char* s : {"xmp", "aae", "json"})
    if (ext == s) return "sidecar";
  return "photo";
}

MediaList make_list(const std::vector<F>& files) {
  MediaList list;
  for (const F& f : files) {
    Media m;
    // Ids start at 100 so that they differ from the positions; code that returned an id where an
    // index belongs would fail the checks.
    m.id = static_cast<std::int64_t>(list.items.size()) + 100;
    m.source_id = f.source;
    // For a file in a zip `rel` is the archive and `entry` the path inside it; for a plain file
    // `rel` is the path and `entry` is empty.
    m.rel = list.texts.add(f.zip.empty() ? f.path : f.zip);
    m.entry = list.texts.add(f.zip.empty() ? "" : f.path);
    // An extension given by the test is stored untouched, upper case included, so that a case can
    // show what happens when it was not lower-cased.
    const std::string ext = f.ext ? *f.ext : ext_of(f.path);
    m.ext = list.texts.intern(ext);
    m.kind = list.texts.intern(f.kind.empty() ? kind_of(ext) : f.kind);
    if (f.live) m.live_id = OptText(list.texts.add(*f.live));
    if (f.best) m.best_date = OptText(list.texts.add(*f.best));
    if (f.exif) m.exif_dto = OptText(list.texts.add(*f.exif));
    list.items.push_back(m);
  }
  return list;
}

// "kind rule [members]" per asset, in result order.
std::string shown(const AssetGrouping& g) {
  std::string out;
  for (const auto& a : g.assets) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {} [{}]", asset_kind_word(a.kind), a.rule, fmt::join(a.members, ","));
  }
  return out;
}

// Every record in exactly one asset, asset_of_file naming it, the primary
// first.
void expect_consistent(const AssetGrouping& g, std::size_t n) {
  ASSERT_EQ(g.asset_of_file.size(), n);
  std::vector<int> seen(n, 0);
  for (std::size_t a = 0; a < g.assets.size(); ++a) {
    const auto& asset = g.assets[a];
    ASSERT_FALSE(asset.members.empty());
    EXPECT_EQ(asset.primary, asset.members.front());
    for (std::uint32_t m : asset.members) {
      // Has to stop the function before `seen` and asset_of_file are indexed with a value out of
      // range.
      ASSERT_LT(m, n);
      ++seen[m];
      EXPECT_EQ(g.asset_of_file[m], a) << "file " << m;
    }
  }
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << "file " << i;
}

// The still's date and one `secs` earlier for its video.
constexpr const char* kStillTime = "2024-05-01 12:00:00";
// Works through Unix seconds so that the result may cross midnight: 3610 gives 10:59:50 on the
// same day, 50400 gives 22:00:00 on the day before. A negative value gives a time after the still.
std::string before_still(std::int64_t secs) {
  return dates::format_date_time(*dates::from_unix(dates::to_unix(*dates::parse_stored_date_time(kStillTime)) - secs));
}

// The head of an expected asset, as shown() prints it: the kind word followed by the rule text. A
// changed rule text has to be changed here too.
constexpr const char* kSingle = "single single file";
constexpr const char* kById = "live_photo live photo (content_id)";
constexpr const char* kByTime = "live_photo live photo (same_name+time)";
constexpr const char* kRawJpeg = "raw_jpeg raw+jpeg (same name)";
constexpr const char* kSidecars = "with_sidecars sidecar (same name)";

std::string one(const char* head, const char* members) { return fmt::format("{} [{}]", head, members); }
// Uses the same "; " separator as shown(), so the two strings can be compared directly.
std::string list(std::initializer_list<std::string> assets) { return fmt::format("{}", fmt::join(assets, "; ")); }

// Still IMG_1.HEIC with an identifier and video IMG_1.MOV without, `secs`
// apart.
std::vector<F> live_pair_apart(std::int64_t secs) {
  return {{.path = "IMG_1.HEIC", .live = "ID-1", .best = kStillTime}, {.path = "IMG_1.MOV", .best = before_still(secs)}};
}

// Each case states the whole expected grouping, including files that stay single. Three limits are
// tested from both sides. A Live Photo pair by name may be 3,610 s apart but not 3,611, in either
// direction, and 50,400 s but not 50,460, so the gap has to lie close to certain steps and below a
// maximum. A RAW joins a still 2 s away but not 3 s. Missing or unreadable dates do not prevent a
// join.
TEST(GroupAssets, JoinsTheFilesOfOnePhoto) {
  const std::string same = "2024-05-01 10:00:00";
  const struct {
    const char* name;
    std::vector<F> files;
    // Members stand in the order of their role, not of the input: in "1,0,2" the JPEG at 1 leads,
    // then the RAW at 0, then the sidecar at 2. In a live pair the still comes first, then the
    // video.
    std::string assets;
  } cases[] = {
      {"live pair by identifier in another letter case",
       {{.path = "IMG_1.HEIC", .live = "abc-DEF"}, {.path = "IMG_1.MOV", .live = "ABC-def"}},
       one(kById, "0,1")},
      {"identifier pair across names",
       {{.path = "IMG_1.HEIC", .live = "X"}, {.path = "VID_9.MP4", .live = "x"}},
       one(kById, "0,1")},
      {"m4v is never a Live Photo video",
       {{.path = "IMG_1.HEIC", .live = "X"}, {.path = "IMG_1.M4V", .live = "X"}},
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"different identifiers, same name",
       {{.path = "IMG_1.HEIC", .live = "X"}, {.path = "IMG_1.MOV", .live = "Y"}},
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"3,590 s apart", live_pair_apart(3590), one(kByTime, "0,1")},
      {"3,600 s apart", live_pair_apart(3600), one(kByTime, "0,1")},
      {"3,610 s apart", live_pair_apart(3610), one(kByTime, "0,1")},
      {"3,611 s apart", live_pair_apart(3611), list({one(kSingle, "0"), one(kSingle, "1")})},
      {"video 3,610 s later", live_pair_apart(-3610), one(kByTime, "0,1")},
      {"video 3,611 s later", live_pair_apart(-3611), list({one(kSingle, "0"), one(kSingle, "1")})},
      {"50,400 s apart", live_pair_apart(50400), one(kByTime, "0,1")},
      {"51,290 s apart: near a quarter hour but over the limit", live_pair_apart(51290),
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"50,460 s apart", live_pair_apart(50460), list({one(kSingle, "0"), one(kSingle, "1")})},
      {"51,300 s apart", live_pair_apart(51300), list({one(kSingle, "0"), one(kSingle, "1")})},
      {"one best date missing",
       {{.path = "IMG_1.HEIC", .best = kStillTime}, {.path = "IMG_1.MOV"}},
       one("live_photo live photo (same_name)", "0,1")},
      {"a best date in another form counts as missing",
       {{.path = "IMG_1.HEIC", .best = "2024:05:01 12:00:00"}, {.path = "IMG_1.MOV", .best = "2024-05-01 02:00:07"}},
       one("live_photo live photo (same_name)", "0,1")},
      {"two videos share an identifier: only the first is tried",
       {{.path = "IMG_1.HEIC", .live = "X"}, {.path = "IMG_1.MOV", .live = "X"}, {.path = "IMG_1.MP4", .live = "X"}},
       list({one(kById, "0,1"), one(kSingle, "2")})},
      {"the second video joins a free still of its own name",
       {{.path = "A.HEIC", .live = "X"}, {.path = "A.MOV", .live = "X"}, {.path = "B.JPG"}, {.path = "B.MOV", .live = "X"}},
       list({one(kById, "0,1"), one("live_photo live photo (same_name)", "2,3")})},
      {"a video never pairs with a RAW",
       {{.path = "IMG_1.DNG"}, {.path = "IMG_1.MOV"}},
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"JPEG, RAW and the JPEG's sidecar with equal dates",
       {{.path = "IMG_0002.CR2", .exif = same}, {.path = "IMG_0002.JPG", .exif = same}, {.path = "IMG_0002.JPG.xmp"}},
       one(kRawJpeg, "1,0,2")},
      {"JPEG, RAW and sidecar without dates",
       {{.path = "IMG_0002.CR2"}, {.path = "IMG_0002.JPG"}, {.path = "IMG_0002.JPG.xmp"}},
       one(kRawJpeg, "1,0,2")},
      {"RAW 2 s off joins",
       {{.path = "IMG_1.CR2", .exif = "2024-05-01 10:00:02"}, {.path = "IMG_1.JPG", .exif = same}},
       one(kRawJpeg, "1,0")},
      {"RAW 3 s off stays alone",
       {{.path = "IMG_1.CR2", .exif = "2024-05-01 09:59:57"}, {.path = "IMG_1.JPG", .exif = same}},
       list({one(kSingle, "1"), one(kSingle, "0")})},
      {"RAW 5 s off stays alone",
       {{.path = "IMG_1.CR2", .exif = "2024-05-01 10:00:05"}, {.path = "IMG_1.JPG", .exif = same}},
       list({one(kSingle, "1"), one(kSingle, "0")})},
      {"two stills and a RAW: the first still in folder order",
       {{.path = "IMG_0003.CR2", .exif = same}, {.path = "IMG_0003.JPG", .exif = same}, {.path = "IMG_0003.jpeg", .exif = same}},
       list({one(kRawJpeg, "1,0"), one(kSingle, "2")})},
      {"two stills and a RAW: the first still that passes the time test",
       {{.path = "IMG_0003.CR2", .exif = same},
        {.path = "IMG_0003.JPG", .exif = "2024-05-01 10:00:10"},
        {.path = "IMG_0003.jpeg", .exif = same}},
       list({one(kSingle, "1"), one(kRawJpeg, "2,0")})},
      {"a second RAW stays alone",
       {{.path = "IMG_1.CR2"}, {.path = "IMG_1.DNG"}, {.path = "IMG_1.JPG"}},
       list({one(kRawJpeg, "2,0"), one(kSingle, "1")})},
      {"RAW and sidecar only", {{.path = "IMG_1.NEF"}, {.path = "IMG_1.xmp"}}, one(kSidecars, "0,1")},
      {"sidecar alone", {{.path = "IMG_1.JPG.xmp"}}, one(kSingle, "0")},
      {"two sidecars alone stay apart",
       {{.path = "IMG_1.aae"}, {.path = "IMG_1.xmp"}},
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"sidecar of a lone video", {{.path = "IMG_1.M4V"}, {.path = "IMG_1.xmp"}}, one(kSidecars, "0,1")},
      {"same names in two folders",
       {{.path = "a/IMG_1.HEIC", .live = "X"}, {.path = "b/IMG_1.MOV", .live = "X"}},
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"same folder inside a zip and outside it: the plain folder first",
       {{.path = "Trip/IMG_1.JPG", .zip = "Archive.zip"}, {.path = "Trip/IMG_1.CR2"}},
       list({one(kSingle, "1"), one(kSingle, "0")})},
      {"Trip and trip inside one zip",
       {{.path = "Trip/IMG_1.JPG", .zip = "t.zip"}, {.path = "trip/IMG_1.CR2", .zip = "t.zip"}},
       one(kRawJpeg, "0,1")},
      {"same folder in two zips",
       {{.path = "Trip/IMG_1.JPG", .zip = "a.zip"}, {.path = "Trip/IMG_1.CR2", .zip = "b.zip"}},
       list({one(kSingle, "0"), one(kSingle, "1")})},
      {"same folder in two sources: sources in numeric order",
       {{.path = "IMG_1.JPG", .source = 10}, {.path = "IMG_1.CR2", .source = 9}},
       list({one(kSingle, "1"), one(kSingle, "0")})},
      {"live pair that takes a RAW",
       {{.path = "IMG_1.DNG"}, {.path = "IMG_1.HEIC", .live = "X"}, {.path = "IMG_1.MOV", .live = "X"}},
       one("live_photo live photo (content_id) + more", "1,2,0")},
      {"live pair that takes a sidecar",
       {{.path = "IMG_1.HEIC", .live = "X"}, {.path = "IMG_1.HEIC.xmp"}, {.path = "IMG_1.MOV", .live = "X"}},
       one("live_photo live photo (content_id) + more", "0,2,1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a named variable because its size is needed again for the consistency check.
    const MediaList files = make_list(c.files);
    const AssetGrouping g = group_assets(files);
    EXPECT_EQ(shown(g), c.assets);
    expect_consistent(g, files.size());
  }
}

// Identifier pairs come first, ordered by identifier, so "aa" precedes "zz" although its files
// come later in the input. The rest follows by source, folder and name, and within one name as
// still, RAW, video: files 1, 0, 2. The M4V stays alone because that extension does not take part
// in Live Photos.
TEST(GroupAssets, OrderIsIdentifierPairsThenNamesThenKinds) {
  const MediaList files = make_list({
      {.path = "A.CR2", .exif = "2024-05-01 10:00:00"},  // 0: lone RAW (its still is 10 s off)
      {.path = "A.JPG", .exif = "2024-05-01 10:00:10"},  // 1: still
      {.path = "A.M4V"},                                  // 2: lone video
      {.path = "B.HEIC", .live = "zz"},                   // 3, 4: pair "zz"
      {.path = "B.MOV", .live = "ZZ"},
      {.path = "C.HEIC", .live = "aa"},  // 5, 6: pair "aa", made before "zz"
      {.path = "C.MOV", .live = "aa"},
      {.path = "D.aae"},                       // 7: lone sidecar
      {.path = "sub/A.JPG", .source = 1},      // 8: next folder
      {.path = "A.JPG", .source = 2},          // 9: next source
  });
  const AssetGrouping g = group_assets(files);
  EXPECT_EQ(shown(g), list({one(kById, "5,6"), one(kById, "3,4"), one(kSingle, "1"), one(kSingle, "0"), one(kSingle, "2"),
                            one(kSingle, "7"), one(kSingle, "8"), one(kSingle, "9")}));
  // The inverse of the list above: entry i is the position of the asset holding file i. File 0,
  // the lone RAW, is in the fourth asset and so has 3; files 5 and 6 form the first asset and have
  // 0.
  EXPECT_EQ(g.asset_of_file, (std::vector<std::uint32_t>{3, 2, 4, 1, 1, 0, 0, 5, 6, 7}));
  expect_consistent(g, files.size());
}

TEST(GroupAssets, PairsOfOneNameAreTakenInCreationOrder) {
  // Both pairs have the still name img_1; the "aa" pair is made first
  // though its files come later, so the sidecar goes to it.
  const MediaList files = make_list({
      {.path = "Trip/IMG_1.HEIC", .live = "zz"},
      {.path = "Trip/IMG_1.MOV", .live = "zz"},
      {.path = "Trip/IMG_1.xmp"},
      {.path = "trip/IMG_1.HEIC", .live = "aa"},
      {.path = "trip/IMG_1.MOV", .live = "aa"},
  });
  const AssetGrouping g = group_assets(files);
  // The sidecar at index 2 is appended behind both members of the pair it joins, and the rule text
  // gains "+ more". The "zz" pair keeps its plain rule since nothing is left for it.
  EXPECT_EQ(shown(g), list({one("live_photo live photo (content_id) + more", "3,4,2"), one(kById, "0,1")}));
  expect_consistent(g, files.size());
}

TEST(GroupAssets, ManyFilesOfOneNameKeepFolderOrder) {
  // Enough files of one name, and of one identifier, that a sort not tied
  // to the folder order would shuffle them.
  std::vector<F> sidecars = {{.path = "IMG_1.JPG"}};
  // Will hold one still and 24 videos with its identifier in the other letter case. Their names
  // differ from the still's, so the identifier is the one thing that can join them.
  std::vector<F> videos = {{.path = "IMG_1.HEIC", .live = "X"}};
  // Listed alphabetically, so that the input order is also the name order and the expected members
  // can be written as rising indices.
  for (const char* ext : {"3g2", "3gp", "arw", "avi", "avif", "bmp", "cr2", "cr3", "dng", "dv", "flv", "gif",
                          "heic", "heif", "jpe", "jpeg", "jxl", "m2ts", "m4v", "mkv", "mod", "mov", "mp4", "mpeg"}) {
    sidecars.push_back({.path = fmt::format("IMG_1.{}.xmp", ext)});
    videos.push_back({.path = fmt::format("IMG_1_{}.MOV", ext), .live = "x"});
  }
  {
    const MediaList files = make_list(sidecars);
    const AssetGrouping g = group_assets(files);
    expect_consistent(g, files.size());
    ASSERT_EQ(g.assets.size(), 1u);
    std::vector<std::uint32_t> all(files.size());
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    // All 25 files end in one asset, with the JPEG first and the sidecars in exactly the order
    // they were given.
    EXPECT_EQ(g.assets[0].members, all);
    EXPECT_EQ(g.assets[0].kind, AssetKind::with_sidecars);
  }
  {
    const MediaList files = make_list(videos);
    const AssetGrouping g = group_assets(files);
    expect_consistent(g, files.size());
    ASSERT_FALSE(g.assets.empty());
    // Of the 24 candidates the first in folder order gets the still. A sort that mixed equal
    // identifiers could put another video here.
    EXPECT_EQ(g.assets[0].members, (std::vector<std::uint32_t>{0, 1}));
  }
}

TEST(GroupAssets, FoldersMeetWhereverTheirFilesLieInTheInput) {
  // Trip/ and trip/ of one source are one folder even with another folder's
  // files between them in the input.
  const MediaList files = make_list({
      {.path = "Trip/IMG_1.CR2"},
      {.path = "Trip/x/IMG_1.JPG"},
      {.path = "trip/IMG_1.JPG"},
  });
  const AssetGrouping g = group_assets(files);
  // File 1 has the same name but lies in Trip/x, a folder of its own, so it stays single while the
  // JPEG at 2 joins the RAW at 0 across the two spellings.
  EXPECT_EQ(shown(g), list({one(kRawJpeg, "2,0"), one(kSingle, "1")}));
  expect_consistent(g, files.size());
}

// No files give no assets, and asset_of_file is empty as well, keeping its length equal to the
// number of files.
TEST(GroupAssets, EmptyInput) {
  const AssetGrouping g = group_assets(MediaList{});
  EXPECT_TRUE(g.assets.empty());
  EXPECT_TRUE(g.asset_of_file.empty());
}

// Takes one still and one video and returns the rule that joins them, or nothing. Two identifiers
// settle the matter alone: equal ones join whatever the dates say, different ones refuse even with
// equal names. If one side has none, name and time are used. The É and é identifiers differ in
// their second byte, which is not an ASCII letter, so they count as different.
TEST(LivePairRule, VideoExtensionAndIdentifiers) {
  const struct {
    const char* name;
    F still;
    F video;
    // The bare rule word; in a grouping it appears inside the longer text, as in "live photo
    // (same_name)". No value means the two files are not a pair. "same_name" without "+time" tells
    // that no usable pair of dates took part, as with the 30th of February.
    std::optional<std::string_view> rule;
  } cases[] = {
      {"qt counts as a movie", {.path = "a.heic"}, {.path = "a.qt"}, "same_name"},
      {"extension compared as stored", {.path = "a.heic"}, {.path = "a.MOV", .kind = "video", .ext = "MOV"}, std::nullopt},
      {"avi is no Live Photo video", {.path = "a.heic"}, {.path = "a.avi", .kind = "video"}, std::nullopt},
      {"identifiers of different length", {.path = "a.heic", .live = "ab"}, {.path = "a.mov", .live = "abc"}, std::nullopt},
      {"only ASCII letters fold",
       {.path = "a.heic", .live = "\xc3\x89"},
       {.path = "a.mov", .live = "\xc3\xa9"},
       std::nullopt},
      {"an identifier on one side only falls back to the name",
       {.path = "a.heic", .live = "ab"},
       {.path = "a.mov"},
       "same_name"},
      {"identifiers decide even with dates far apart",
       {.path = "a.heic", .live = "AB", .best = "2024-05-01 12:00:00"},
       {.path = "a.mov", .live = "ab", .best = "2020-01-01 00:00:00"},
       "content_id"},
      {"an impossible date counts as missing",
       {.path = "a.heic", .best = "2024-02-30 12:00:00"},
       {.path = "a.mov", .best = "2024-02-28 12:00:07"},
       "same_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The still must be given first: it becomes item 0 and the video item 1, matching the argument
    // order of live_pair_rule.
    const MediaList files = make_list({c.still, c.video});
    EXPECT_EQ(live_pair_rule(files[0], files[1]), c.rule);
  }
}

}  // namespace
}  // namespace pm::analysis
