/*
 * Builds small job databases and checks what the review code reads back from them: risk scores
 * with their reasons, the order of groups, and the fully loaded members of a group. Job owns a
 * temporary folder and its database, inserts rows directly, and hands the same connection to the
 * loaders under test. A group must be inserted before its members, because each member row carries
 * the id returned for the group, and the file's id too. The camera label and display path tests
 * need no database and compare plain inputs with plain outputs.
 */
#include "core/review/groups.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::review {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reasons = std::vector<std::string>;

// One member's evidence: its file's columns and the member's differences.
struct Ev {
  // Tests fill this by position, as in Ev{0, 1, {}, 20.0, 1.0, ...}, so the order of the fields
  // matters: swapping two of the same type would still compile and quietly change the cases. An
  // unset field is stored as NULL, meaning unknown and not bad.
  std::optional<std::int64_t> decode_ok, eoi;
  std::optional<std::string> payload;
  // These two go into the member row, while the other fields go into the file row, so one file can
  // have different values in different groups.
  std::optional<double> tile, mean;
  std::optional<std::string> make, model, date;
  std::optional<std::int64_t> width, height;
};

// Job 1 owns source 1 and job 2 owns source 2, which lets a test put matching rows in a second job
// and check that they stay out of the first job's results.
class Job {
 public:
  Job() {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    EXPECT_TRUE(opened) << opened.error();
    // Gtest's fatal assertions can't be used in a constructor, so a failed open is recorded and
    // the move is skipped.
    if (opened) db_ = std::move(*opened);
    test::add_source(db_, 1, 1, (dir_ / "src").string());
    test::add_source(db_, 2, 2, (dir_ / "other").string());
  }
  db::JobDatabase& db() { return db_; }
  const test::TempDir& dir() const { return dir_; }

  // The stored totals are fixed at 1 file and 10 bytes whatever members are added later, so they
  // say nothing about the real members. The returned rowid is the group id that the member helpers
  // need.
  std::int64_t group(const char* cls, std::int64_t job = 1, std::optional<std::string> keeper_reason = {}) {
    auto st = db_.prepare(
        "INSERT INTO analysis_groups(job_id, class, keeper_reason, auto, files, bytes) VALUES(?1, ?2, ?3, 0, 1, 10)");
    EXPECT_TRUE(st) << st.error();
    auto r = st->bind(1, job).bind_text(2, cls).bind_opt_text(3, keeper_reason).run();
    EXPECT_TRUE(r) << r.error();
    return db_.last_insert_rowid();
  }

  std::int64_t file(test::FileRow row) {
    // Rows left at "a.jpg" become f1.jpg, f2.jpg and so on, so that several files of one source
    // don't share a path. Any other path is kept and uses up no number.
    row.rel_path = row.rel_path == "a.jpg" ? fmt::format("f{}.jpg", ++files_) : row.rel_path;
    return test::add_file(db_, row);
  }

  // A member whose file carries `ev`.
  std::int64_t member(std::int64_t group, const Ev& ev, bool keeper = false, std::int64_t job = 1) {
    test::FileRow row;
    row.job_id = job;
    // Works because the constructor gives each source the same number as its job; a third job
    // would need its own source first.
    row.source_id = job;
    row.decode_ok = ev.decode_ok;
    row.ends_with_eoi = ev.eoi;
    row.embedded_payload = ev.payload;
    row.make = ev.make;
    row.model = ev.model;
    row.best_date = ev.date;
    row.width = ev.width;
    row.height = ev.height;
    const std::int64_t id = file(row);
    add_member(group, id, keeper, ev.tile, ev.mean, job);
    return id;
  }

  // Kept apart from member() so that a test can put one existing file into several groups, or give
  // it an asset and a verdict.
  void add_member(std::int64_t group, std::int64_t file, bool keeper, std::optional<double> tile = {},
                  std::optional<double> mean = {}, std::int64_t job = 1, std::optional<std::int64_t> asset = {},
                  std::optional<std::string> verdict = {}) {
    auto st = db_.prepare(
        "INSERT INTO analysis_members(group_id, job_id, file_id, asset_id, is_keeper, verdict, tile_max, mean_diff) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, group).bind(2, job).bind(3, file).bind_opt(4, asset).bind(5, keeper ? 1 : 0).bind_opt_text(6, verdict);
    // An unset difference must reach the table as NULL. Writing 0 instead would turn "not
    // measured" into "measured as identical".
    if (tile) st->bind(7, *tile);
    else st->bind_null(7);
    if (mean) st->bind(8, *mean);
    else st->bind_null(8);
    auto r = st->run();
    ASSERT_TRUE(r) << r.error();
  }

  // The assertion returns from this helper only, so a test goes on after a failed statement, with
  // the failure recorded.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

 private:
  // Declared before the database so that it is destroyed after it: the connection closes while its
  // folder still exists.
  test::TempDir dir_;
  db::JobDatabase db_;
  int files_ = 0;
};

constexpr const char* kDay = "2020-05-01 10:00:00";

// The expected score is a sum: 1000 for truncated, 500 for payload, 100 once the largest tile
// reaches 8, that tile capped at 255, four times the largest mean capped at 255, then 60, 40 and 5
// for cameras, dates and sizes. A tile of 40 and a mean of 10 on a copy that did not decode give
// 1000 + 100 + 40 + 4 x 10 = 1180. Reasons come in the order of the rules, and the two capped
// differences add points even when they add no reason.
TEST(ReviewRisk, ScoresEachRuleInOrder) {
  // Two unchanged copies of this score 0, so whatever a case scores comes from the fields it
  // changes.
  const Ev plain{1, 1, {}, 0.0, 0.0, "Canon", "EOS", kDay, 4000, 3000};
  // Each call edits its own copy, so a change made for one member can't reach another.
  auto with = [&](auto change) {
    Ev e = plain;
    change(e);
    return e;
  };
  const struct {
    const char* name;
    std::vector<Ev> members;
    double risk;
    Reasons reasons;
  } cases[] = {
      {"clean copies score their differences alone",
       {plain, with([](Ev& e) { e.tile = 5; e.mean = 2; })}, 2 * 4 + 5, {}},
      {"a copy that did not decode, tile 40, mean 10",
       {plain, with([](Ev& e) { e.decode_ok = 0; e.tile = 40; e.mean = 10; })}, 1180, {"truncated", "large_diff"}},
      {"one failed decode and tile 10",
       {plain, with([](Ev& e) { e.decode_ok = 0; e.tile = 10; e.mean = 1.5; })}, 1110 + 4 * 1.5,
       {"truncated", "large_diff"}},
      {"decode unknown, no end marker", {plain, with([](Ev& e) { e.decode_ok = {}; e.eoi = 0; })}, 1000, {"truncated"}},
      {"decode unknown, end marker unknown", {plain, with([](Ev& e) { e.decode_ok = {}; e.eoi = {}; })}, 0, {}},
      {"decoded but no end marker", {plain, with([](Ev& e) { e.eoi = 0; })}, 1000, {"truncated"}},
      {"every member carries the same payload",
       {with([](Ev& e) { e.payload = "mpf"; }), with([](Ev& e) { e.payload = "mpf"; })}, 0, {}},
      {"one member lacks the payload", {with([](Ev& e) { e.payload = "mpf"; }), plain}, 500, {"payload"}},
      {"an empty payload counts as none", {with([](Ev& e) { e.payload = "mpf"; }), with([](Ev& e) { e.payload = ""; })},
       500, {"payload"}},
      {"two payloads differ",
       {with([](Ev& e) { e.payload = "mpf"; }), with([](Ev& e) { e.payload = "motion_photo:1"; })}, 500, {"payload"}},
      {"tile 8 is a large difference", {plain, with([](Ev& e) { e.tile = 8; })}, 108, {"large_diff"}},
      {"tile 300 adds only 255", {plain, with([](Ev& e) { e.tile = 300; })}, 355, {"large_diff"}},
      {"mean 300 adds only 4 x 255", {plain, with([](Ev& e) { e.mean = 300; })}, 1020, {}},
      {"the largest difference counts", {with([](Ev& e) { e.tile = 7; }), with([](Ev& e) { e.tile = 3; })}, 7, {}},
      {"every evidence column null", {Ev{}, Ev{}}, 0, {}},
      {"two cameras", {plain, with([](Ev& e) { e.make = "Nikon"; })}, 60, {"mixed_cameras"}},
      {"a model naming its make is one camera",
       {with([](Ev& e) { e.make = "Canon"; e.model = "Canon EOS 5D"; }),
        with([](Ev& e) { e.make = {}; e.model = " Canon EOS 5D"; })},
       0, {}},
      {"a member without camera is no second camera", {plain, with([](Ev& e) { e.make = {}; e.model = {}; })}, 0, {}},
      {"two days", {plain, with([](Ev& e) { e.date = "2020-05-02 10:00:00"; })}, 40, {"different_dates"}},
      {"same day, other time", {plain, with([](Ev& e) { e.date = "2020-05-01 23:00:00"; })}, 0, {}},
      {"one day and one undated", {plain, with([](Ev& e) { e.date = {}; })}, 40, {"different_dates"}},
      {"a date shorter than a day is undated", {plain, with([](Ev& e) { e.date = "2020-05"; })}, 40,
       {"different_dates"}},
      {"all undated", {with([](Ev& e) { e.date = {}; }), with([](Ev& e) { e.date = {}; })}, 0, {}},
      {"two sizes", {plain, with([](Ev& e) { e.width = 2000; })}, 5, {"different_sizes"}},
      {"a size half known is no size", {plain, with([](Ev& e) { e.height = {}; e.width = 1; })}, 0, {}},
      {"every rule at once",
       {with([](Ev& e) { e.payload = "mpf"; }),
        Ev{0, 1, {}, 20.0, 1.0, "Nikon", "D750", "2021-01-01 00:00:00", 10, 10}},
       1000 + 500 + 100 + 4 + 20 + 60 + 40 + 5,
       {"truncated", "payload", "large_diff", "mixed_cameras", "different_dates", "different_sizes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database per case keeps earlier groups out, which the check for exactly one result
    // relies on.
    Job j;
    const std::int64_t g = j.group("burst");
    for (const Ev& e : c.members) j.member(g, e);
    auto risks = load_review_groups(j.db(), 1, AnalysisClass::burst);
    ASSERT_TRUE(risks) << risks.error();
    ASSERT_EQ(risks->size(), 1u);
    EXPECT_EQ((*risks)[0].group_id, g);
    EXPECT_DOUBLE_EQ((*risks)[0].risk, c.risk);
    EXPECT_EQ((*risks)[0].reasons, c.reasons);
  }
}

// The scores are 1000 for the damaged group, 2 for each calm one and 0 for the last. The two calm
// groups tie, so their ids decide. The damaged groups of the other class and the other job would
// sort near the top if either filter failed.
TEST(ReviewRisk, RiskiestFirstThenLowestIdAndOnlyTheClassOfTheJob) {
  Job j;
  const Ev calm{1, 1, {}, 2.0, 0.0, {}, {}, {}, {}, {}};
  const Ev damaged{0, 1, {}, 0.0, 0.0, {}, {}, {}, {}, {}};
  const std::int64_t low_a = j.group("burst");
  j.member(low_a, calm);
  const std::int64_t high = j.group("burst");
  j.member(high, damaged);
  const std::int64_t low_b = j.group("burst");
  j.member(low_b, calm);
  const std::int64_t empty = j.group("burst");  // no members: not listed
  const std::int64_t other_class = j.group("lookalike");
  j.member(other_class, damaged);
  const std::int64_t other_job = j.group("burst", 2);
  j.member(other_job, damaged, false, 2);
  const std::int64_t zero = j.group("burst");
  // A member without any evidence still gets its group listed with risk 0, unlike the group that
  // has no members.
  j.member(zero, Ev{});

  auto risks = load_review_groups(j.db(), 1, AnalysisClass::burst);
  ASSERT_TRUE(risks) << risks.error();
  std::vector<std::int64_t> ids;
  for (const auto& r : *risks) ids.push_back(r.group_id);
  EXPECT_THAT(ids, ElementsAre(high, low_a, low_b, zero));
  (void)empty;
}

TEST(ReviewRisk, AColumnOfTheWrongTypeFailsTheWholeClass) {
  Job j;
  const std::int64_t g = j.group("burst");
  j.member(g, Ev{});
  // SQLite keeps text that doesn't convert to a number even in an integer column, so the bad value
  // really is stored. The height is set as well, so the size isn't merely half known. The loader
  // must report the column by name and not skip the group.
  j.exec("UPDATE files SET width='wide', height=3");
  auto risks = load_review_groups(j.db(), 1, AnalysisClass::burst);
  ASSERT_FALSE(risks);
  EXPECT_THAT(risks.error(), HasSubstr("width"));
}

// Both texts are trimmed first, and one left blank counts as absent; a no-break space is trimmed
// too. The make is put in front unless the model already starts with it, compared without regard
// to case, including for non-ASCII letters. The model's own spelling then wins.
TEST(CameraLabel, MakeAndModelBecomeOneText) {
  using O = std::optional<std::string_view>;
  const struct {
    const char* name;
    O make, model;
    std::optional<std::string> label;
  } cases[] = {
      {"model repeats the make", "Canon", "Canon EOS 5D", "Canon EOS 5D"},
      {"model repeats the make in another case", "NIKON CORPORATION", "nikon corporation D750",
       "nikon corporation D750"},
      {"model without the make", "Apple", "iPhone 12", "Apple iPhone 12"},
      {"blank make", "  ", "X100", "X100"},
      {"no make", std::nullopt, "X100", "X100"},
      {"make alone", "Leica", std::nullopt, "Leica"},
      {"white space trimmed", " Apple\t", " iPhone 12 ", "Apple iPhone 12"},
      {"non-ASCII make repeated in lower case", "ÉCLAIR", "éclair 16", "éclair 16"},
      {"model shorter than the make", "Panasonic", "Pan", "Panasonic Pan"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"both blank", "", "\u00a0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(camera_label(c.make, c.model), c.label);
  }
}

TEST(MemberDisplayPath, JoinsTheRootOrTheFolderOfARootFile) {
  test::TempDir dir;
  // The zip has to exist on disk: a root that is a file is replaced by its folder before the
  // relative path is joined, otherwise the name would appear twice. The missing root in the table
  // can't be examined and is joined as if it were a folder.
  const auto zip = dir.write("takeout-001.zip", "PK");
  const auto folder = dir / "Photos";
  std::filesystem::create_directories(folder);
  const std::string d = dir.path().string();
  const struct {
    const char* name;
    std::filesystem::path root;
    std::string rel, entry, path;
  } cases[] = {
      {"folder root", folder, "2020/a.jpg", "", d + "/Photos/2020/a.jpg"},
      {"empty and dot segments dropped", folder, "2020//./a.jpg", "", d + "/Photos/2020/a.jpg"},
      {"zip member beside the zip", zip, "takeout-001.zip", "Takeout/Google Photos/b.jpg",
       d + "/takeout-001.zip!Takeout/Google Photos/b.jpg"},
      {"a root that cannot be examined is kept", "/no/such/disk/Pictures", "c.jpg", "",
       "/no/such/disk/Pictures/c.jpg"},
      {"bytes that are not UTF-8 stay", folder, "bad\xff.jpg", "", d + "/Photos/bad\xff.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(member_display_path(c.root, c.rel, c.entry), c.path);
  }
}

TEST(GroupMembers, KeeperFirstWithFlagsPathsAndTheGroupsReason) {
  Job j;
  const std::string src = (j.dir() / "src").string();
  const std::int64_t g = j.group("burst", 1, "Kept: largest");
  test::FileRow row;
  row.rel_path = "2020/IMG_1-edited.jpg";
  row.decode_ok = 1;
  row.ends_with_eoi = 0;
  // The empty item between the commas must yield no flag, and the number after the colon is
  // dropped, leaving motion_photo and mpf.
  row.embedded_payload = "motion_photo:12,,mpf";
  row.gps_lat = 47.1;
  const std::int64_t flagged = j.file(row);
  test::FileRow keeper_row;
  keeper_row.rel_path = "k.jpg";
  keeper_row.size = 1234;
  keeper_row.width = 4000;
  keeper_row.height = 3000;
  keeper_row.best_date = kDay;
  keeper_row.date_source = "exif";
  const std::int64_t keeper = j.file(keeper_row);
  test::FileRow raw = keeper_row;
  raw.rel_path = "k.nef";
  const std::int64_t raw_file = j.file(raw);
  test::FileRow side = keeper_row;
  side.rel_path = "k.aae";
  const std::int64_t side_file = j.file(side);
  test::FileRow zipped;
  zipped.rel_path = "t.zip";
  zipped.zip_entry = "Takeout/x-edited.jpg";
  const std::int64_t zip_file = j.file(zipped);
  // Three files share asset 7 but only the keeper joins the group, so the other two can reach the
  // result only through the asset. The insert follows the files because it needs their ids.
  j.exec(fmt::format("INSERT INTO assets(id, job_id, kind, primary_file_id, rule, members) VALUES(7, 1, 'raw_jpeg', {}, "
                     "'stem', 3); UPDATE files SET asset_id=7 WHERE id IN ({}, {}, {})",
                     keeper, keeper, raw_file, side_file));
  test::add_ledger(j.db(), 1, keeper, "kept");
  // Stored order: flagged first, then the zip member, the keeper last.
  j.add_member(g, flagged, false, 12.5, 3.0, 1, {}, "resaved");
  j.add_member(g, zip_file, false, {}, {}, 1, {}, "nonsense");
  j.add_member(g, keeper, true, {}, {}, 1, 7);
  const std::int64_t unknown = j.group("blurry");
  j.add_member(unknown, flagged, false);
  const std::int64_t second = j.group("lookalike");
  j.add_member(second, zip_file, true);

  std::vector<GroupRow> rows;
  // Descending ids hand the groups over as lookalike, blurry, burst, so a loader that sorted by id
  // would fail the order check below.
  auto st = j.db().prepare("SELECT id, keeper_file_id, keeper_reason, auto, files, bytes, class FROM analysis_groups "
                           "WHERE id IN (?1, ?2, ?3) ORDER BY id DESC");
  ASSERT_TRUE(st);
  st->bind(1, g).bind(2, unknown).bind(3, second);
  ASSERT_TRUE(st->for_each_row([&](db::Statement& r) -> Result<void> {
    auto row = read_group_row(r);
    if (!row) return fail(row.error());
    rows.push_back(*row);
    return {};
  }));
  auto groups = load_group_members(j.db(), rows);
  ASSERT_TRUE(groups) << groups.error();
  ASSERT_EQ(groups->size(), 2u) << "the group of an unknown class is left out";
  EXPECT_EQ((*groups)[0].row.id, second) << "input order";
  const ReviewGroup& b = (*groups)[1];
  EXPECT_EQ(b.cls, AnalysisClass::burst);
  ASSERT_EQ(b.members.size(), 3u);

  const ReviewMember& k = b.members[0];
  EXPECT_EQ(k.file_id, keeper);
  // The fixture marks the keeper on the member row alone; its group insert names no keeper file.
  EXPECT_TRUE(k.is_keeper);
  EXPECT_EQ(k.keeper_reason, "Kept: largest");
  EXPECT_EQ(k.asset_id, 7);
  EXPECT_EQ(k.asset_kind, "raw_jpeg");
  EXPECT_EQ(k.path, src + "/k.jpg");
  EXPECT_EQ(k.source_kind, "folder");
  EXPECT_EQ(k.size, 1234);
  EXPECT_EQ(k.width, 4000u);
  EXPECT_EQ(k.date, kDay);
  EXPECT_EQ(k.date_source, "exif");
  EXPECT_EQ(k.outcome, "kept");
  EXPECT_EQ(k.verdict, std::nullopt);
  EXPECT_TRUE(k.flags.empty());
  // The .nef file was stored before the .aae one, so this order shows sorting by path and not by
  // id.
  EXPECT_THAT(k.asset_files, ElementsAre(src + "/k.aae", src + "/k.nef")) << "by path, the member itself left out";

  const ReviewMember& f = b.members[1];
  EXPECT_EQ(f.file_id, flagged);
  EXPECT_EQ(f.keeper_reason, std::nullopt);
  EXPECT_EQ(f.verdict, AnalysisClass::resaved);
  EXPECT_EQ(f.tile_max, 12.5);
  EXPECT_EQ(f.mean_diff, 3.0);
  EXPECT_EQ(f.outcome, std::nullopt);
  // The missing end marker is enough for truncated although the file decoded, and a latitude alone
  // is enough for gps.
  EXPECT_THAT(f.flags, ElementsAre("truncated", "motion_photo", "mpf", "gps", "edited"));
  EXPECT_TRUE(f.asset_files.empty());

  const ReviewMember& z = b.members[2];
  EXPECT_EQ(z.verdict, std::nullopt) << "a stored word that is no class";
  EXPECT_EQ(z.path, src + "/t.zip!Takeout/x-edited.jpg");
  EXPECT_THAT(z.flags, ElementsAre("edited")) << "the entry's name, not the zip's";
}

}  // namespace
}  // namespace pm::review
