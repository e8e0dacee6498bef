/*
 * Pins down which file of a set of copies is kept, and which names count as edited. Files are
 * stated as F values, `add` makes records of them, and keeper_key reduces a record to the fields
 * that the ranking is built on. keeper_order compares two candidates at a time, but the flag for
 * smaller resaves depends on the whole set: smaller_resaves must run first and its answers be
 * copied into the candidates, as keeper_of does.
 */
#include "core/analysis/keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>
#include <string>

namespace pm::analysis {
namespace {

// A file as a test states it; `add` turns it into a record of `list`.
struct F {
  // The defaults describe a sound, plain file, so a case states only what differs. Designated
  // initializers must follow the order of declaration, so moving a field here breaks the cases
  // that name it.
  std::int64_t id = 1;
  // Not derived from `rel`. Cases about path length or path order set `display`, cases about
  // edited names set `rel` or `entry`, and one can be changed without the other.
  std::string display = "/src/a.jpg";
  std::string rel = "a.jpg";
  std::string entry = "";
  std::optional<bool> decode_ok = true;
  std::optional<bool> eoi = true;
  std::optional<std::string> payload = std::nullopt;
  // 100 by 100 gives the 10'000 pixels that most rows of the field table expect.
  std::optional<std::uint32_t> width = 100, height = 100;
  std::optional<std::string> date_source = std::nullopt;
  bool gps = false;
  bool sidecar_geo = false;
  std::optional<std::string> album = std::nullopt, folder_name = std::nullopt, collection = std::nullopt;
  std::string ext = "jpg";
  std::int64_t size = 1000;
};

// Keeps absent apart from empty: nullopt stays absent, while "" becomes a present text of length
// zero. The keys treat the two differently for an album, but not for a payload.
OptText opt(MediaList& list, const std::optional<std::string>& s) {
  return s ? OptText(list.texts.add(*s)) : OptText();
}

// Returns an index and not a pointer, since a later `add` may move the records as the list grows.
// Fields without a counterpart in F, such as the digest, keep the defaults of Media.
std::size_t add(MediaList& list, const F& f) {
  Media m;
  m.id = f.id;
  m.display = list.texts.add(f.display);
  m.rel = list.texts.add(f.rel);
  m.entry = list.texts.add(f.entry);
  m.decode_ok = f.decode_ok;
  m.ends_with_eoi = f.eoi;
  m.payload = opt(list, f.payload);
  m.width = f.width;
  m.height = f.height;
  m.date_source = opt(list, f.date_source);
  // The two positions differ and have no altitude, yet they score alike: only their presence
  // counts.
  if (f.gps) m.gps = GeoPoint{1, 2, std::nullopt};
  if (f.sidecar_geo) m.sc_geo = GeoPoint{3, 4, std::nullopt};
  m.album = opt(list, f.album);
  m.folder_name = opt(list, f.folder_name);
  m.collection = opt(list, f.collection);
  m.ext = list.texts.intern(f.ext);
  m.size = f.size;
  list.items.push_back(m);
  return list.items.size() - 1;
}

// Good for checking single fields only. With its path blanked the key can no longer settle a tie
// between paths, so the order tests build candidates from a living list instead.
KeeperKey key_of(const F& f, std::uint64_t count = 1) {
  MediaList list;
  const auto i = add(list, f);
  KeeperKey k = keeper_key(list[i], count);
  k.path = {};  // the view dies with the list
  return k;
}

// Either sign alone is enough for damage: a decode known to have failed, or an end marker known to
// be missing. Unknown is never held against a file, so two unknowns give 0.
TEST(KeeperKey, Damage) {
  const struct {
    const char* name;
    std::optional<bool> decode_ok, eoi;
    std::uint8_t damaged;
  } cases[] = {
      {"decoded, end marker", true, true, 0},
      {"decoded, no end marker", true, false, 1},
      {"decoded, end marker unknown", true, std::nullopt, 0},
      {"decode failed, end marker present", false, true, 1},
      {"decode failed, end marker unknown", false, std::nullopt, 1},
      {"decode unknown, end marker", std::nullopt, true, 0},
      {"decode unknown, end marker unknown", std::nullopt, std::nullopt, 0},
      {"decode unknown, no end marker", std::nullopt, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_of({.decode_ok = c.decode_ok, .eoi = c.eoi}).damaged, c.damaged);
  }
}

TEST(KeeperKey, FieldsReadFromTheRecord) {
  const struct {
    const char* name;
    F file;
    // The product of width and height in 64 bits, and 0 if one of them is unknown. 100'000 by
    // 100'000 is 10'000'000'000, more than 32 bits can hold.
    std::uint64_t pixels;
    // The score gives one point for a date from one of four sources, spelled exactly so, and one
    // for a position. GPS and sidecar together still give one point, so a date with both makes 2.
    // The other two are negative flags: 0 means that the file has the thing.
    std::uint8_t metadata_score, no_embedded_data, no_album_or_folder;
  } cases[] = {
      {"plain file", {}, 10'000, 0, 1, 1},
      {"width known, height unknown", {.width = 4000, .height = std::nullopt}, 0, 0, 1, 1},
      {"pixels beyond 32 bits", {.width = 100'000, .height = 100'000}, 10'000'000'000ull, 0, 1, 1},
      {"empty payload is no embedded data", {.payload = ""}, 10'000, 0, 1, 1},
      {"payload present", {.payload = "motion_photo"}, 10'000, 0, 0, 1},
      {"date from EXIF original", {.date_source = "exif_original"}, 10'000, 1, 1, 1},
      {"date from QuickTime", {.date_source = "quicktime"}, 10'000, 1, 1, 1},
      {"date from Takeout JSON", {.date_source = "takeout_json"}, 10'000, 1, 1, 1},
      {"date from EXIF digitized", {.date_source = "exif_digitized"}, 10'000, 1, 1, 1},
      {"date source in other case", {.date_source = "EXIF_ORIGINAL"}, 10'000, 0, 1, 1},
      {"date from the file name", {.date_source = "filename"}, 10'000, 0, 1, 1},
      {"GPS of the file", {.gps = true}, 10'000, 1, 1, 1},
      {"GPS of the sidecar", {.sidecar_geo = true}, 10'000, 1, 1, 1},
      {"date and both positions", {.date_source = "quicktime", .gps = true, .sidecar_geo = true}, 10'000, 2, 1, 1},
      {"empty album counts as present", {.album = ""}, 10'000, 0, 1, 0},
      {"folder name", {.folder_name = "Holiday"}, 10'000, 0, 1, 0},
      {"collection", {.collection = "x"}, 10'000, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KeeperKey k = key_of(c.file);
    EXPECT_EQ(k.pixels, c.pixels);
    EXPECT_EQ(k.metadata_score, c.metadata_score);
    EXPECT_EQ(k.no_embedded_data, c.no_embedded_data);
    EXPECT_EQ(k.no_album_or_folder, c.no_album_or_folder);
  }
}

TEST(KeeperKey, PathCharactersAreScalarValuesOfTheShownPath) {
  const struct {
    const char* name;
    std::string display;
    // Counts characters, not bytes: "/s/" is 3 and ".jpg" is 4, so two accented letters make 9
    // although the path has 11 bytes. A broken sequence counts as the replacement characters it
    // would be shown as: E2 82 as one, FF FE as two.
    std::uint64_t chars;
  } cases[] = {
      {"ASCII", "/s/ab.jpg", 9},
      {"two-byte letters", "/s/\xC3\xA9\xC3\xA9.jpg", 9},
      {"four-byte emoji", "/s/\xF0\x9F\x93\xB7.jpg", 8},
      {"a lone invalid byte counts one", "/s/\xFF.jpg", 8},
      {"a cut-off sequence counts one, as its one replacement", "/s/\xE2\x82.jpg", 8},
      {"two invalid bytes count two", "/s/\xFF\xFE.jpg", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_of({.display = c.display}).path_chars, c.chars);
  }
}

// The cases walk down the ranking: damage, embedded data, files in the asset, pixels, metadata,
// edited name, album, path characters, path bytes, id. In all but the last, `a` has the larger id,
// so it cannot win through the final tie-break.
TEST(KeeperOrder, FirstDifferingFieldDecides) {
  const struct {
    const char* name;
    F a;
    std::uint64_t a_count;
    F b;
    // For the path cases: "/s/éé.jpg" has 9 characters in 11 bytes and beats "/s/abc.jpg" with 10
    // in 10. "/s/z" and "/s/é" have 4 each, so bytes decide: 7A is below C3, but a signed char
    // would make C3 negative and turn the result round.
    std::uint64_t b_count;
  } cases[] = {  // `a` is the keeper in every case
      {"clean decode beats a failed one with everything else better",
       {.id = 9, .display = "/s/zzzzzzzz.jpg"}, 1,
       {.id = 1, .decode_ok = false, .payload = "gainmap", .width = 8000, .height = 8000,
        .date_source = "exif_original", .gps = true, .album = "A"}, 3},
      {"missing end marker is damage", {.id = 2}, 1, {.id = 1, .eoi = false}, 1},
      {"embedded data beats more pixels and a larger asset",
       {.id = 2, .payload = "motion_photo", .width = 10, .height = 10}, 1,
       {.id = 1, .width = 4000, .height = 3000}, 2},
      {"a two-file asset beats a single with more pixels",
       {.id = 2, .width = 10, .height = 10}, 2, {.id = 1, .width = 4000, .height = 3000}, 1},
      {"more pixels", {.id = 2, .width = 200, .height = 100}, 1, {.id = 1}, 1},
      {"unknown height counts as no pixels", {.id = 2, .width = 1, .height = 1}, 1,
       {.id = 1, .width = 4000, .height = std::nullopt}, 1},
      {"metadata score", {.id = 2, .gps = true}, 1, {.id = 1}, 1},
      {"unedited name", {.id = 2, .display = "/s/IMG_1-edited.jpg", .rel = "IMG_1.jpg"}, 1,
       {.id = 1, .rel = "IMG_1-edited.jpg"}, 1},
      {"in an album", {.id = 2, .display = "/s/longer-name.jpg", .album = "Trip"}, 1, {.id = 1}, 1},
      {"fewer characters though more bytes", {.id = 2, .display = "/s/\xC3\xA9\xC3\xA9.jpg"}, 1,
       {.id = 1, .display = "/s/abc.jpg"}, 1},
      {"same characters, byte-wise smaller", {.id = 2, .display = "/s/A.jpg"}, 1,
       {.id = 1, .display = "/s/a.jpg"}, 1},
      {"bytes compare unsigned", {.id = 2, .display = "/s/z"}, 1, {.id = 1, .display = "/s/\xC3\xA9"}, 1},
      {"same path, smaller id", {.id = 1}, 1, {.id = 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaList list;
    const auto a = add(list, c.a);
    const auto b = add(list, c.b);
    // The candidates point into `list`, so both records have to be added before the addresses are
    // taken.
    const KeeperCandidate ca{&list[a], c.a_count}, cb{&list[b], c.b_count};
    EXPECT_TRUE(keeper_order(ca, cb));
    // The reverse must be false as well; a comparison that says true both ways is no strict order.
    EXPECT_FALSE(keeper_order(cb, ca));
  }
}

// The keeper of a set, ranked as the comparison ranks it, from every
// starting order: all must agree, or the order is not total.
std::int64_t keeper_of(const std::vector<F>& set) {
  MediaList list;
  for (const F& f : set) add(list, f);
  std::vector<std::size_t> order(set.size());
  // next_permutation visits all orders only if it starts from the sorted one, here 0, 1, 2 and so
  // on.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::optional<std::int64_t> kept;
  do {
    std::vector<KeeperCandidate> c;
    for (const std::size_t i : order) c.push_back({&list[i], 1});
    // The flags come back in the order of `c`, so they are worked out anew for each permutation
    // and copied over by position.
    const std::vector<bool> smaller = smaller_resaves(c);
    for (std::size_t i = 0; i < c.size(); ++i) c[i].smaller_resave = smaller[i];
    // The order puts the better file first, so the smallest candidate is the keeper. `set` must
    // not be empty, as min_element would then return the end, which is dereferenced here.
    const std::int64_t id = std::min_element(c.begin(), c.end(), keeper_order)->file->id;
    // No case uses -1 as an id, so a keeper that depends on the starting order fails the caller's
    // comparison.
    if (kept && *kept != id) return -1;
    kept = id;
  } while (std::next_permutation(order.begin(), order.end()));
  return *kept;
}

// Among files of one format with equal, known pixels, the smaller one is taken for a resave and
// ranks behind, ahead of metadata, name and path. Where the size must not count, id 1 has fewer
// bytes and the shorter path, so keeping it shows that the bytes were ignored.
TEST(KeeperOrder, LessCompressedCopyOfOneFormatAtEqualPixels) {
  const struct {
    const char* name;
    std::vector<F> set;
    // The case with three copies shows why the flag is set over the whole set. Pair by pair they
    // would form a circle: 2 beats 1 by bytes, 1 beats 3 by its path of 8 characters against 11,
    // and 3 beats 2 by 11 against 13. With 1 flagged as the smaller resave, 3 wins from each
    // starting order.
    std::int64_t kept;
  } cases[] = {
      {"more bytes beat a shorter path",
       {{.id = 1, .display = "/s/a.jpg", .size = 500}, {.id = 2, .display = "/s/original/a.jpg", .size = 1000}}, 2},
      {"more bytes beat a better metadata score and name",
       {{.id = 1, .display = "/s/a.jpg", .gps = true, .album = "A", .size = 500},
        {.id = 2, .display = "/s/a-edited.jpg", .rel = "a-edited.jpg", .size = 1000}},
       2},
      {"spellings of one format", {{.id = 1, .size = 500}, {.id = 2, .display = "/src/b/a.jpeg", .ext = "jpeg"}}, 2},
      {"another format: the size does not count",
       {{.id = 1, .size = 500}, {.id = 2, .display = "/src/b/a.png", .ext = "png", .size = 9000}}, 1},
      {"more pixels still come first",
       {{.id = 1, .width = 200, .size = 500}, {.id = 2, .display = "/src/b/a.jpg", .size = 9000}}, 1},
      {"damage still comes first",
       {{.id = 1, .size = 500}, {.id = 2, .display = "/src/b/a.jpg", .eoi = false, .size = 9000}}, 1},
      {"unknown pixels: the size does not count",
       {{.id = 1, .height = std::nullopt, .size = 500},
        {.id = 2, .display = "/src/b/a.jpg", .height = std::nullopt, .size = 9000}},
       1},
      {"no extension: the size does not count",
       {{.id = 1, .ext = "", .size = 500}, {.id = 2, .display = "/src/b/a.jpg", .ext = "", .size = 9000}}, 1},
      {"equal sizes: the path decides", {{.id = 1}, {.id = 2, .display = "/src/b/a.jpg"}}, 1},
      // The smaller JPEG goes after both others; between the larger JPEG and
      // the PNG the path decides.
      {"a third copy in another format",
       {{.id = 1, .display = "/s/a.jpg", .size = 500},
        {.id = 2, .display = "/s/bbbb/a.jpg", .size = 1000},
        {.id = 3, .display = "/s/bb/a.png", .ext = "png", .size = 50}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keeper_of(c.set), c.kept);
  }
}

TEST(KeeperOrder, AFileIsNotBeforeItself) {
  MediaList list;
  const auto a = add(list, {});
  // min_element needs a strict order, in which equal candidates are not before each other.
  EXPECT_FALSE(keeper_order({&list[a], 1}, {&list[a], 1}));
}

// A dash and an edit word are removed only at the end of the name or right before its last
// extension. The letter case of the word does not matter, accented letters included, and the
// remaining bytes stay exactly as they were, valid UTF-8 or not.
TEST(EditedName, UneditedName) {
  const struct {
    const char* name;
    const char* input;
    // nullopt means that the name is not an edited one. That differs from an empty stem, where
    // "-edited.jpg" gives ".jpg".
    std::optional<std::string> result;
  } cases[] = {
      {"suffix before the extension", "IMG_1-edited.jpg", "IMG_1.jpg"},
      {"capitals, no extension", "IMG_1-EDITED", "IMG_1"},
      {"only the last word goes", "a-edited-edited.jpg", "a-edited.jpg"},
      {"text after the word", "IMG_1-edited(1).jpg", std::nullopt},
      {"two extensions", "IMG-bearbeitet.final.jpg", std::nullopt},
      {"German", "Foto-bearbeitet.jpg", "Foto.jpg"},
      {"French with accent, capitals", "photo-MODIFIÉ.JPG", "photo.JPG"},
      {"Turkish", "resim-düzenlenmiş.png", "resim.png"},
      {"Japanese", "写真-編集済み.heic", "写真.heic"},
      {"Chinese", "照片-编辑.jpg", "照片.jpg"},
      {"empty stem", "-edited.jpg", ".jpg"},
      {"no dash", "IMG_1edited.jpg", std::nullopt},
      {"underscore instead of dash", "IMG_1_edited.jpg", std::nullopt},
      {"word not at the end", "IMG-edited-1.jpg", std::nullopt},
      {"invalid bytes kept exactly", "\xFF\xFE-edited.jpg", "\xFF\xFE.jpg"},
      {"invalid byte in the extension", "a-edited.\xFF", "a.\xFF"},
      {"encoded replacement character", "\xEF\xBF\xBD-edited.jpg", "\xEF\xBF\xBD.jpg"},
      {"extension only", "a-edited.", std::nullopt},
      {"plain name", "IMG_1.jpg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unedited_name(c.input), c.result);
  }
}

// Wider than unedited_name in one point: "-edited" counts anywhere in the name, so
// "IMG_1-edited(1).jpg" is edited although no unedited name can be made from it. Other edit words
// count only where unedited_name accepts them.
TEST(EditedName, JudgedByTheFilesOwnName) {
  const struct {
    const char* name;
    // The name judged is the last component of `entry` if there is one, else of `rel`. Folders and
    // the name of the zip do not count.
    std::string rel, entry;
    bool edited;
  } cases[] = {
      {"edit word", "2020/IMG_1-edited.jpg", "", true},
      {"-edited inside the name", "2020/IMG_1-edited(1).jpg", "", true},
      {"-EDITED in capitals inside the name", "2020/IMG_1-EDITED (2).jpg", "", true},
      {"two extensions, no -edited", "2020/IMG-bearbeitet.final.jpg", "", false},
      {"edited folder, plain name", "trip-edited/IMG_1.jpg", "", false},
      {"backslash separates too", "trip\\IMG_1-edited.jpg", "", true},
      {"backslash: folder is not the name", "trip-edited\\IMG_1.jpg", "", false},
      {"zip member judged by its entry", "Takeout-edited.zip", "Photos/IMG_1.jpg", false},
      {"zip member with edited entry", "Takeout.zip", "Photos/IMG_1-edited.jpg", true},
      {"plain name", "IMG_1.jpg", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaList list;
    const auto i = add(list, {.rel = c.rel, .entry = c.entry});
    EXPECT_EQ(is_edited_name(list[i]), c.edited);
  }
}

}  // namespace
}  // namespace pm::analysis
