/*
 * Checks how a merge plan is built for a keeper and its copies, and how that plan is stored in a
 * job database. In the first half, tables of `F` records pass through `plan_of`, which builds a
 * media list, calls `build_merge_plan` and renders the items as one string to compare with a
 * literal. That string carries the file id of each item, so a case proves not only the value
 * chosen but also which file supplied it. The second half skips the planner: it writes the fixed
 * `kItems` with `insert_merge_plan` and reads the table back through `stored_rows`.
 */
#include "core/analysis/merge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "tests/support/job_db.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;

// One file of a keeper's plan: the keeper first, then its copies. File ids
// are 100 plus the position.
struct F {
  // Title cases depend on this name: a Takeout title equal to the file's own name is not planned,
  // so a title such as "Sunset" must differ from it.
  std::string rel = "a.jpg";
  // Empty means a plain file named by `rel`; when set, the member name replaces `rel` as the
  // source of the file's own name.
  std::string entry = "";
  // Yields a date item only together with a known `date_source`; either one alone offers nothing.
  std::optional<std::string> best = std::nullopt;
  std::optional<std::string> date_source = std::nullopt;
  // The file's own position, which outranks `sc_geo` on whichever file that one is found.
  std::optional<GeoPoint> gps = std::nullopt;
  std::optional<GeoPoint> sc_geo = std::nullopt;
  std::optional<std::string> sc_title = std::nullopt;
  // Unset and empty differ here: an empty description is still planned as a caption, an unset one
  // sends the search on to the next file.
  std::optional<std::string> sc_description = std::nullopt;
  std::optional<std::string> album = std::nullopt;
  // Changes the source and adds no item of its own: an album that has it is credited to
  // takeout_json, one without it to folder.
  std::optional<std::string> takeout_album = std::nullopt;
  std::optional<std::string> folder_name = std::nullopt;
  std::optional<std::string> collection = std::nullopt;
};

// Turns the records into a media list in the same order, so a position in `files` is also the
// index in `list.items`.
MediaList make_list(const std::vector<F>& files) {
  MediaList list;
  // Unset stays unset instead of becoming an empty text, since the planner treats the two
  // differently.
  auto text = [&](const std::optional<std::string>& s) { return s ? OptText(list.texts.add(*s)) : OptText(); };
  for (const F& f : files) {
    Media m;
    // Taken before the push, so the first record gets 0 + 100 = 100 and the third gets 102.
    m.id = static_cast<std::int64_t>(list.items.size()) + 100;
    m.rel = list.texts.add(f.rel);
    m.entry = list.texts.add(f.entry);
    // The sidecar entries added by `plan_of` get this kind as well; their keywords reach the
    // planner through the `XmpText` entries that point at them.
    m.kind = list.texts.intern("photo");
    m.best_date = text(f.best);
    m.date_source = text(f.date_source);
    m.gps = f.gps;
    m.sc_geo = f.sc_geo;
    m.sc_title = text(f.sc_title);
    m.sc_description = text(f.sc_description);
    m.album = text(f.album);
    m.takeout_album = text(f.takeout_album);
    m.folder_name = text(f.folder_name);
    m.collection = text(f.collection);
    list.items.push_back(m);
  }
  return list;
}

// "field value #id source" per item, in plan order.
std::string shown(const std::vector<MergeItem>& plan) {
  std::string out;
  for (const MergeItem& i : plan) {
    // An empty plan gives an empty string, which is what the cases with "" as their plan expect.
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {} #{} {}", merge_field_word(i.field), i.value, i.source_file_id,
                       merge_source_word(i.source));
  }
  return out;
}

// The plan of files[0] over every file given, in order, with `xmp` texts
// held by extra sidecar files (ids following the copies').
std::string plan_of(const std::vector<F>& files, const std::vector<std::string>& xmp = {}) {
  std::vector<F> all = files;
  // Appended after the keeper and copies so that their indexes do not shift. With two files and
  // one text, the sidecar has index 2 and id 102.
  for (std::size_t i = 0; i < xmp.size(); ++i) all.push_back(F{.rel = fmt::format("s{}.xmp", i)});
  const MediaList list = make_list(all);
  // Holds indexes into the list, not file ids, and covers only `files`: the sidecars are in the
  // list but are not copies of the keeper.
  std::vector<std::uint32_t> copies(files.size());
  std::iota(copies.begin(), copies.end(), 0u);
  std::vector<XmpText> texts;
  // Each text names its sidecar by list index, which has to match the order of the appends above;
  // the planner turns it into the id shown after the #.
  for (std::size_t i = 0; i < xmp.size(); ++i)
    texts.push_back({static_cast<std::uint32_t>(files.size() + i), xmp[i]});
  return shown(build_merge_plan(list, copies, texts));
}

// Plans a keeper with no copies, so a date can only come from id 100.
std::string with_date(const char* best, const char* source) {
  return plan_of({F{.best = best, .date_source = source}});
}

// A candidate needs both a date and a known origin before its rank counts. In the third case the
// keeper has an origin but no date, so it drops out and the first of the two equal camera dates,
// #101, wins. Position decides only between equal ranks: a digitized date on the keeper loses to
// an original one on a copy. Origins are matched with their letter case, so "Exif_Original" is
// unknown and gives nothing.
TEST(MergePlanDate, LowestRankWinsAndTheEarlierCopyBreaksTies) {
  const struct {
    const char* name;
    std::vector<F> files;
    const char* plan;
  } cases[] = {
      {"keeper's camera date beats a copy's Takeout date",
       {{.best = "2020-01-02 03:04:05", .date_source = "exif_original"},
        {.best = "2021-01-01 00:00:00", .date_source = "takeout_json"}},
       R"(date "2020-01-02 03:04:05" #100 exif)"},
      {"a copy's QuickTime date beats the keeper's file-name date",
       {{.best = "2020-01-01 00:00:00", .date_source = "file_name"},
        {.best = "2019-05-06 07:08:09", .date_source = "quicktime"}},
       R"(date "2019-05-06 07:08:09" #101 quicktime)"},
      {"two camera dates: the earlier copy",
       {{.date_source = "exif_original"},
        {.best = "2018-01-01 00:00:00", .date_source = "exif_original"},
        {.best = "2017-01-01 00:00:00", .date_source = "exif_original"}},
       R"(date "2018-01-01 00:00:00" #101 exif)"},
      {"original beats digitized listed before it",
       {{.best = "2018-01-01 00:00:00", .date_source = "exif_digitized"},
        {.best = "2017-01-01 00:00:00", .date_source = "exif_original"}},
       R"(date "2017-01-01 00:00:00" #101 exif)"},
      {"an unknown origin offers nothing, even first",
       {{.best = "2018-01-01 00:00:00", .date_source = "mtime"},
        {.best = "2017-01-01 00:00:00", .date_source = "folder_name"}},
       R"(date "2017-01-01 00:00:00" #101 folder)"},
      {"a date without its origin offers nothing", {{.best = "2018-01-01 00:00:00"}}, ""},
      {"an origin without a date offers nothing", {{.date_source = "exif_original"}}, ""},
      {"only an unknown origin", {{.best = "2018-01-01 00:00:00", .date_source = "Exif_Original"}}, ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message. `EXPECT_EQ` does not stop the loop, so one run
    // reports all the failing cases.
    SCOPED_TRACE(c.name);
    // The left side is a std::string, so this compares text although `plan` is a plain pointer.
    EXPECT_EQ(plan_of(c.files), c.plan);
  }
}

// Six origins map to five words: both camera origins become "exif", so a stored item no longer
// tells original from digitized. Two words also differ in spelling from their origin, as file_name
// becomes "filename" and folder_name becomes "folder".
TEST(MergePlanDate, EachOriginWritesItsSourceWord) {
  const struct {
    const char* date_source;
    const char* source;
  } cases[] = {
      {"exif_original", "exif"},   {"exif_digitized", "exif"}, {"quicktime", "quicktime"},
      {"takeout_json", "takeout_json"}, {"file_name", "filename"}, {"folder_name", "folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date_source);
    EXPECT_EQ(with_date("2020-01-01 00:00:00", c.date_source),
              fmt::format(R"(date "2020-01-01 00:00:00" #100 {})", c.source));
  }
}

// The kind of position is compared before the order of files: in the first case the Takeout
// position of #101 comes earlier, yet the own position of #102 wins. An unset third number is
// written as null, and whole numbers keep a decimal, as in 10.0.
TEST(MergePlanPosition, OwnPositionFirstThenTakeoutAsCompactJson) {
  // JSON has no notation for NaN or infinity, so such numbers must come out as null. The item
  // itself is still planned, even with all three null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::vector<F> files;
    const char* plan;
  } cases[] = {
      {"a later copy's own position beats an earlier Takeout one",
       {{}, {.sc_geo = GeoPoint{1.5, 2.5, 3.0}}, {.gps = GeoPoint{48.8584, 2.2945, 35.25}}},
       "gps [48.8584,2.2945,35.25] #102 exif"},
      {"the keeper's own position wins a tie",
       {{.gps = GeoPoint{10.0, 20.0, std::nullopt}}, {.gps = GeoPoint{30.0, 40.0, 5.0}}},
       "gps [10.0,20.0,null] #100 exif"},
      {"only Takeout positions: the first of them",
       {{}, {.sc_geo = GeoPoint{-33.8688, 151.2093, std::nullopt}}, {.sc_geo = GeoPoint{1.0, 2.0, 3.0}}},
       "gps [-33.8688,151.2093,null] #101 takeout_json"},
      {"shortest digits that read back",
       {{.gps = GeoPoint{0.1, -0.000001, 1e21}}},
       "gps [0.1,-1.0e-06,1.0e+21] #100 exif"},
      {"a value that is not finite is null",
       {{.gps = GeoPoint{nan, inf, -inf}}},
       "gps [null,null,null] #100 exif"},
      {"no position anywhere", {{}, {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of(c.files), c.plan);
  }
}

// A caption is the first description that is set, even an empty one. A title must pass two more
// checks, or the next file is tried: it holds more than white space, and it differs from the
// file's own name when ASCII case is ignored. For "2020/IMG_0001.JPG" the own name is
// "IMG_0001.JPG", so "img_0001.jpg" is passed over and "Sunset" from #101 is used. Checks do not
// alter the text: a chosen title keeps its outer spaces.
TEST(MergePlanCaptionAndTitle, FirstUsableTakeoutTextWins) {
  const struct {
    const char* name;
    std::vector<F> files;
    const char* plan;
  } cases[] = {
      {"an empty description is a caption",
       {{.sc_description = ""}, {.sc_description = "Later"}},
       R"(caption "" #100 takeout_json)"},
      {"caption from the first copy that has one",
       {{}, {.sc_description = "Line one\nsaid \"hi\" \\ bye\x01"}},
       R"(caption "Line one\nsaid \"hi\" \\ bye\u0001" #101 takeout_json)"},
      {"a title that is the file's name in other letters is none; the next copy is tried",
       {{.rel = "2020/IMG_0001.JPG", .sc_title = "img_0001.jpg"}, {.rel = "b.jpg", .sc_title = "Sunset"}},
       R"(title "Sunset" #101 takeout_json)"},
      {"a title of white space only is none",
       {{.sc_title = " \t\xE3\x80\x80"}, {.sc_title = "  Kept as stored "}},
       R"(title "  Kept as stored " #101 takeout_json)"},
      {"a zip member's own name is its member name",
       {{.rel = "takeout.zip", .entry = "Photos/IMG_2.jpg", .sc_title = "IMG_2.JPG"},
        {.rel = "takeout.zip", .entry = "Photos/x.jpg", .sc_title = "takeout.zip"}},
       R"(title "takeout.zip" #101 takeout_json)"},
      {"a backslash ends the folder part too",
       {{.rel = "old\\IMG_3.jpg", .sc_title = "img_3.JPG"}},
       ""},
      {"letter case beyond ASCII makes a different title",
       {{.rel = "\xC3\x89T\xC3\x89.jpg", .sc_title = "\xC3\xA9t\xC3\xA9.jpg"}},
       "title \"\xC3\xA9t\xC3\xA9.jpg\" #100 takeout_json"},
      {"the name with a space around it is a title",
       {{.rel = "a.jpg", .sc_title = "a.jpg "}},
       R"(title "a.jpg " #100 takeout_json)"},
      {"no Takeout text at all", {{}, {}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of(c.files), c.plan);
  }
}

// Names are compared in lower case and the first form met is kept, whichever of the three fields
// it came from. In the third case the keeper gives B and C; the copy then adds A, loses "b" as a
// repeat of B, and adds D. Lower-casing is not case folding: "STRASSE" and "Straße" stay two
// albums because ß does not become ss.
TEST(MergePlanAlbums, OneNameOnceWhateverItsKindOrCase) {
  const struct {
    const char* name;
    std::vector<F> files;
    const char* plan;
  } cases[] = {
      {"album on the keeper, same folder name on a copy",
       {{.album = "Summer"}, {.folder_name = "summer"}},
       R"(album "Summer" #100 folder)"},
      {"an album with a Takeout album folder comes from Takeout",
       {{.album = "Trip", .takeout_album = "Trip"}, {.album = "Other"}},
       R"(album "Trip" #100 takeout_json; album "Other" #101 folder)"},
      {"album, folder name, collection within a copy, copy by copy",
       {{.folder_name = "B", .collection = "C"}, {.album = "A", .folder_name = "b", .collection = "D"}},
       R"(album "B" #100 folder; album "C" #100 folder; album "A" #101 folder; album "D" #101 folder)"},
      {"full Unicode lower-casing joins the names",
       {{.album = "\xC3\x89T\xC3\x89"}, {.collection = "\xC3\xA9t\xC3\xA9"}, {.folder_name = "STRASSE"},
        {.folder_name = "Stra\xC3\x9F" "e"}},
       "album \"\xC3\x89T\xC3\x89\" #100 folder; album \"STRASSE\" #102 folder; "
       "album \"Stra\xC3\x9F" "e\" #103 folder"},
      {"an empty name is a name", {{.album = ""}, {.folder_name = ""}}, R"(album "" #100 folder)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of(c.files), c.plan);
  }
}

// Wraps the items in one closed subject list. Some cases join its result to further fragments, so
// the whole text need not be a well-formed XML document and must still give its keywords.
std::string subjects(const std::string& items) {
  return "<x:xmpmeta><rdf:Description><dc:subject><rdf:Bag>" + items + "</rdf:Bag></dc:subject>"
         "</rdf:Description></x:xmpmeta>";
}

// An item is trimmed of Unicode white space, decoded, and then dropped if its lower-case form was
// seen before, also in an earlier sidecar. Decoding is a single pass over the five named XML
// references: "a&amp;lt;b" becomes "a&lt;b" and is not decoded again to "a<b". Numeric references,
// other names and a reference without its semicolon stay as written.
TEST(MergePlanKeywords, ListItemsOfSubjectListsDecodedOnce) {
  // Keeper id 100; the XMP texts belong to files 101, 102, ...
  const struct {
    const char* name;
    std::vector<std::string> xmp;
    const char* plan;
  } cases[] = {
      {"two subject lists, one keyword in two cases",
       {subjects("<rdf:li>Beach</rdf:li>") + "<dc:subject>\n<rdf:li>beach</rdf:li><rdf:li>Sea</rdf:li></dc:subject>"},
       R"(keyword "Beach" #101 xmp; keyword "Sea" #101 xmp)"},
      {"trimmed, then the five references replaced once",
       {subjects("<rdf:li>  Rock &amp; Roll\n</rdf:li><rdf:li>a&amp;lt;b</rdf:li>"
                 "<rdf:li>&lt;&gt;&quot;&apos;</rdf:li><rdf:li>&#38; &nbsp; &amp</rdf:li>")},
       R"(keyword "Rock & Roll" #101 xmp; keyword "a&lt;b" #101 xmp; keyword "<>\"'" #101 xmp; )"
       R"(keyword "&#38; &nbsp; &amp" #101 xmp)"},
      {"empty and white-space items give nothing",
       {subjects("<rdf:li></rdf:li><rdf:li> \n\t</rdf:li><rdf:li>\xC2\xA0\xE3\x80\x80</rdf:li><rdf:li>x</rdf:li>")},
       R"(keyword "x" #101 xmp)"},
      {"Unicode white space around a keyword is trimmed",
       {subjects("<rdf:li>\xE2\x80\x83" "Caf\xC3\xA9\xC2\xA0</rdf:li>")},
       "keyword \"Caf\xC3\xA9\" #101 xmp"},
      {"items with attributes, across lines",
       {subjects("<rdf:li xml:lang=\"x-default\">One\nTwo</rdf:li>")},
       R"(keyword "One\nTwo" #101 xmp)"},
      {"list items outside a subject list are not keywords",
       {"<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>" + subjects("<rdf:li>Kept</rdf:li>")},
       R"(keyword "Kept" #101 xmp)"},
      {"a subject list never closed gives nothing", {"<dc:subject><rdf:li>Lost</rdf:li>"}, ""},
      {"repeats across sidecars keep the first sidecar's",
       {subjects("<rdf:li>Dog</rdf:li>"), subjects("<rdf:li>DOG</rdf:li><rdf:li>Cat</rdf:li>")},
       R"(keyword "Dog" #101 xmp; keyword "Cat" #102 xmp)"},
      {"a repeat within one text keeps the first form",
       {subjects("<rdf:li>\xC3\x89t\xC3\xA9</rdf:li><rdf:li>\xC3\xA9T\xC3\x89</rdf:li>")},
       "keyword \"\xC3\x89t\xC3\xA9\" #101 xmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keeper has no metadata, so the plan can hold nothing but keywords, and the first sidecar
    // gets id 101.
    EXPECT_EQ(plan_of({F{}}, c.xmp), c.plan);
  }
}

// Items are grouped by field, in the order date, gps, caption, title, album, keyword, whichever
// file they come from. Only within a field does file order show: the album of #100 stands before
// that of #101.
TEST(MergePlan, ItemsComeInFieldOrder) {
  const std::vector<F> files = {
      {.sc_title = "T", .collection = "Col"},
      {.best = "2020-01-01 00:00:00", .date_source = "quicktime", .sc_description = "D", .album = "Al",
       .takeout_album = "Al"},
      {.gps = GeoPoint{1.0, 2.0, std::nullopt}},
  };
  // The three files take ids 100 to 102, so the sidecar with the keyword is 103.
  EXPECT_EQ(plan_of(files, {subjects("<rdf:li>K</rdf:li>")}),
            R"(date "2020-01-01 00:00:00" #101 quicktime; gps [1.0,2.0,null] #102 exif; )"
            R"(caption "D" #101 takeout_json; title "T" #100 takeout_json; album "Col" #100 folder; )"
            R"(album "Al" #101 takeout_json; keyword "K" #103 xmp)");
}

// A plan holds the keeper's own values too, not just what the copies add. The two empty copies
// must change nothing.
TEST(MergePlan, AKeeperAloneKeepsItsOwnMetadata) {
  const struct {
    const char* name;
    F keeper;
    const char* plan;
  } cases[] = {
      {"date and position of its own",
       {.best = "2020-01-01 00:00:00", .date_source = "exif_original", .gps = GeoPoint{1.0, 2.0, 3.0}},
       R"(date "2020-01-01 00:00:00" #100 exif; gps [1.0,2.0,3.0] #100 exif)"},
      {"nothing at all", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_of({c.keeper, F{}, F{}}), c.plan);
  }
}

TEST(MergePlan, InvalidUtf8IsReplacedInTheJsonText) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literals are
  // split before the b because a hex escape would otherwise take it as another digit.
  EXPECT_EQ(plan_of({F{.sc_description = "a\xFF" "b"}}), "caption \"a\xEF\xBF\xBD" "b\" #100 takeout_json");
}

// Rows of the merge_plan table as "job keeper field value source_file source",
// in id order.
std::vector<std::string> stored_rows(db::JobDatabase& db) {
  std::vector<std::string> rows;
  auto st = db.prepare(
      "SELECT job_id, keeper_file_id, field, value, source_file_id, source FROM merge_plan ORDER BY id");
  // `ASSERT_TRUE` returns without a value, so it cannot be used in a function that returns rows;
  // hence the expectation followed by an explicit return.
  EXPECT_TRUE(st) << st.error();
  if (!st) return rows;
  auto done = st->for_each_row([&](db::Statement& s) {
    rows.push_back(fmt::format("{} {} {} {} {} {}", s.int64(0), s.int64(1), s.text(2), s.text(3), s.int64(4),
                               s.text(5)));
  });
  // A read that breaks off fails the test here, while the rows read so far are still returned.
  EXPECT_TRUE(done) << done.error();
  return rows;
}

// Values are already JSON text and must be stored unchanged; the escaped quotes in the title would
// show a second encoding. The title has to stay third, because the failure test refuses it and
// expects exactly two rows before it. Source ids 7 to 10 differ from the job and keeper ids used
// in the tests, so swapped columns would be noticed.
const std::vector<MergeItem> kItems = {
    {MergeField::date, R"("2020-01-01 00:00:00")", 7, MergeSource::exif},
    {MergeField::gps, "[1.5,2.0,null]", 8, MergeSource::takeout_json},
    {MergeField::title, R"("T \"q\"")", 9, MergeSource::takeout_json},
    {MergeField::keyword, R"("K")", 10, MergeSource::xmp},
};

class MergePlanStore : public test::JobDatabaseTest {};

TEST_F(MergePlanStore, WritesOneRowPerItemInOrder) {
  ASSERT_TRUE(insert_merge_plan(db_, 3, 5, kItems));
  ASSERT_TRUE(insert_merge_plan(db_, 3, 6, std::span(kItems).first(1)));
  // An empty plan succeeds and writes no row, so keeper 11 does not appear below.
  ASSERT_TRUE(insert_merge_plan(db_, 3, 11, {}));
  EXPECT_THAT(stored_rows(db_), ::testing::ElementsAre(R"(3 5 date "2020-01-01 00:00:00" 7 exif)",
                                                      "3 5 gps [1.5,2.0,null] 8 takeout_json",
                                                      R"(3 5 title "T \"q\"" 9 takeout_json)",
                                                      R"(3 5 keyword "K" 10 xmp)",
                                                      R"(3 6 date "2020-01-01 00:00:00" 7 exif)"));
}

// Opens a new database for each case, since each one damages its own. Items are inserted one by
// one and the first error ends the call: with the title refused, the date and gps rows written
// before it remain and the keyword is not tried. SQLite's ABORT undoes only the statement that
// failed, so a caller that needs all or nothing must supply the transaction.
TEST(MergePlanInsert, StopsAtTheFirstFailingItem) {
  const struct {
    const char* name;
    const char* sabotage;
    const char* says;
    std::size_t rows_left;
  } cases[] = {
      {"table gone", "DROP TABLE merge_plan", "no such table", 0},
      {"third row refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON merge_plan WHEN NEW.field='title' "
       "BEGIN SELECT RAISE(ABORT, 'title refused'); END",
       "title refused", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the database so that it is destroyed after it.
    test::TempDir dir;
    auto opened = db::open_job_database(dir / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    db::JobDatabase& db = *opened;
    // The statement is cached before the sabotage, as it is on a connection
    // that saved before.
    ASSERT_TRUE(insert_merge_plan(db, 1, 1, std::span(kItems).first(1)));
    // Removes the row of the warm-up insert; otherwise the trigger case would count three rows
    // instead of two.
    ASSERT_TRUE(db.exec("DELETE FROM merge_plan"));
    ASSERT_TRUE(db.exec(c.sabotage));
    auto done = insert_merge_plan(db, 3, 5, kItems);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr(c.says));
    // With the table dropped, `stored_rows` could not prepare its query and would fail the test
    // itself, so rows are counted only where some should remain.
    if (c.rows_left > 0) {
      EXPECT_EQ(stored_rows(db).size(), c.rows_left);
    }
  }
}

}  // namespace
}  // namespace pm::analysis
