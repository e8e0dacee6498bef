// The game commands on a real AppState: what they deal, what they refuse,
// and that a refusal writes nothing.
#include "app/commands/games.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/dates/date_time.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

constexpr std::int64_t kOtherJob = 1000;

struct File {
  std::int64_t id;
  const char* kind = "photo";
  const char* best_date = nullptr;
  std::int64_t job = 0;  // 0: the current job
  std::int64_t is_placeholder = 0;
  const char* blake3 = "h";
};

struct Member {
  std::int64_t file_id;
  bool keeper = false;
};

struct Group {
  std::int64_t id;
  const char* class_word;
  std::vector<Member> members;
  std::int64_t job = 0;  // 0: the current job
};

struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  Harness() {
    CommandTable t;
    register_game_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    app.manage(test::new_test_state(data));
  }
  AppState& state() { return *app.state(); }
  std::int64_t job() { return state().job_id; }

  void add(const File& f) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    const std::int64_t job_id = f.job ? f.job : job();
    test::add_source(**db, job_id, job_id, fmt::format("/src{}", job_id));
    test::FileRow row;
    row.job_id = job_id;
    row.source_id = job_id;
    row.rel_path = fmt::format("f{}.jpg", f.id);
    row.kind = f.kind;
    row.is_placeholder = f.is_placeholder;
    if (f.blake3) row.blake3 = f.blake3;
    if (f.best_date) row.best_date = f.best_date;
    const std::int64_t made = test::add_file(**db, row);
    auto st = (*db)->prepare("UPDATE files SET id=?1 WHERE id=?2");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, f.id).bind(2, made);
    ASSERT_TRUE(st->run());
  }
  void add(const Group& g) {
    auto db = lock_db(state());
    ASSERT_TRUE(db) << db.error();
    const std::int64_t job_id = g.job ? g.job : job();
    auto st = (*db)->prepare(
        "INSERT INTO analysis_groups(id, job_id, class, auto, files, bytes) VALUES (?1, ?2, ?3, 0, ?4, 0)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, g.id).bind(2, job_id).bind_text(3, g.class_word).bind(4, static_cast<std::int64_t>(g.members.size()));
    ASSERT_TRUE(st->run());
    for (const auto& m : g.members) {
      auto ins = (*db)->prepare(
          "INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES (?1, ?2, ?3, ?4)");
      ASSERT_TRUE(ins) << ins.error();
      ins->bind(1, g.id).bind(2, job_id).bind(3, m.file_id).bind(4, m.keeper ? 1 : 0);
      ASSERT_TRUE(ins->run());
    }
  }
  // Every row of `sql` as one text per row, columns joined by "|".
  std::vector<std::string> rows(const char* sql) {
    auto db = lock_db(state());
    EXPECT_TRUE(db) << db.error();
    std::vector<std::string> out;
    auto st = (*db)->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(r.handle()); ++i) {
        if (i) line += "|";
        line += r.is_null(i) ? "NULL" : std::string(r.text(i));
      }
      out.push_back(line);
    }));
    return out;
  }
  Result<Json> call(const char* cmd, Json args) { return d->call(cmd, std::move(args)); }
};

Json twin(std::int64_t group, const char* class_word, std::int64_t a, std::int64_t b) {
  return Json{{"group_id", group}, {"class", class_word}, {"a", a}, {"b", b}};
}

TEST(GameTwins, DealsTwoGamePhotosPerGroupKeeperFirst) {
  const struct {
    const char* name;
    std::vector<File> files;
    std::vector<Group> groups;
    std::uint32_t count;
    Json pairs;
  } cases[] = {
      {"keeper first, then the smaller id",
       {{1}, {2}, {3}},
       {{7, "burst", {{2}, {3, true}, {1}}}},
       10,
       Json::array({twin(7, "burst", 3, 1)})},
      {"a keeper that is no game photo gives way to the two smallest ids",
       {{1}, {2}, {3, "video"}},
       {{7, "resaved", {{3, true}, {2}, {1}}}},
       10,
       Json::array({twin(7, "resaved", 1, 2)})},
      {"the only other member a video", {{1}, {2, "video"}}, {{7, "duplicate", {{1, true}, {2}}}}, 10, Json::array()},
      {"the only other member a cloud placeholder",
       {{1}, {File{.id = 2, .is_placeholder = 1}}},
       {{7, "lookalike", {{1, true}, {2}}}},
       10,
       Json::array()},
      {"a member file of another job",
       {{1}, {File{.id = 2, .job = kOtherJob}}},
       {{7, "same_photo", {{1, true}, {2}}}},
       10,
       Json::array()},
      {"screenshot groups are never dealt", {{1}, {2}}, {{7, "screenshot", {{1, true}, {2}}}}, 10, Json::array()},
      {"groups of another job are never dealt",
       {{1}, {2}},
       {{7, "burst", {{1, true}, {2}}, kOtherJob}},
       10,
       Json::array()},
      {"count 0", {{1}, {2}}, {{7, "smaller_copy", {{1, true}, {2}}}}, 0, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& f : c.files) h.add(f);
    for (const auto& g : c.groups) h.add(g);
    auto r = h.call("game_twins", {{"count", c.count}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.pairs);
  }
}

TEST(GameTwins, DealsAtMostTheCountAskedAndNeverMoreThan200) {
  Harness h;
  for (std::int64_t g = 1; g <= 210; ++g) {
    h.add(File{.id = 2 * g});
    h.add(File{.id = 2 * g + 1});
    h.add(Group{g, "burst", {{2 * g, true}, {2 * g + 1}}});
  }
  const struct {
    std::uint32_t count;
    std::size_t dealt;
  } cases[] = {{3, 3}, {200, 200}, {1000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto r = h.call("game_twins", {{"count", c.count}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), c.dealt);
    std::set<std::int64_t> groups;
    for (const auto& t : *r) groups.insert(t["group_id"].get<std::int64_t>());
    EXPECT_EQ(groups.size(), c.dealt) << "each group dealt once";
  }
}

TEST(GameTwins, LooksPastGroupsThatGiveNoPair) {
  // One group in three gives a pair; in SQLite's random order it may come
  // last, so one pair asked must still look at three groups every time.
  Harness h;
  h.add(File{1});
  h.add(File{2});
  h.add(File{3, "video"});
  h.add(Group{4, "burst", {{1, true}, {3}}});
  h.add(Group{5, "burst", {{2, true}, {3}}});
  h.add(Group{6, "duplicate", {{1, true}, {2}}});
  for (int i = 0; i < 12; ++i) {
    auto r = h.call("game_twins", {{"count", 1}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(*r, Json::array({twin(6, "duplicate", 1, 2)}));
  }
}

TEST(GamePhotos, DealsDatedPhotosInTheYearsAllowedAndTheOldest) {
  const std::int32_t year = dates::current_year();
  const std::string this_year = fmt::format("{}-06-01 12:00:00", year);
  const std::string next_year = fmt::format("{}-01-01 00:00:00", year + 1);
  const struct {
    const char* name;
    std::vector<File> files;
    std::uint32_t dated, undated;
    std::set<std::int64_t> dealt_dated;  // exactly these, in any order
    std::set<std::int64_t> dealt_undated;
    Json oldest;
  } cases[] = {
      {"1825 and next year are never dealt as dated",
       {{1, "photo", "1825-12-31 23:59:59"},
        {2, "photo", "1826-01-01 00:00:00"},
        {3, "photo", this_year.c_str()},
        {4, "photo", next_year.c_str()}},
       200,
       200,
       {2, 3},
       {},
       Json{{"file_id", 2}, {"year", 1826}}},
      {"no dated game photo: the oldest is null",
       {{1, "photo", "1825-12-31 23:59:59"}, {2, "video", "2001-01-01 00:00:00"}, {3, "photo", nullptr}},
       5,
       0,
       {},
       {},
       nullptr},
      {"undated 0 deals no undated photo",
       {{1, "photo", nullptr}, {2, "photo", "2001-02-03 00:00:00"}},
       5,
       0,
       {2},
       {},
       Json{{"file_id", 2}, {"year", 2001}}},
      {"undated photos only when asked",
       {{1, "photo", nullptr}, {2, "photo", "2001-02-03 00:00:00"}, {3, "photo", nullptr, kOtherJob}},
       0,
       5,
       {},
       {1},
       Json{{"file_id", 2}, {"year", 2001}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& f : c.files) h.add(f);
    auto r = h.call("game_photos", {{"dated", c.dated}, {"undated", c.undated}});
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"dated", "undated", "oldest"}));
    std::set<std::int64_t> dated;
    for (const auto& p : (*r)["dated"]) {
      EXPECT_EQ(p.size(), 2u);
      dated.insert(p["file_id"].get<std::int64_t>());
    }
    EXPECT_EQ(dated, c.dealt_dated);
    EXPECT_EQ((*r)["dated"].size(), dated.size()) << "no photo dealt twice";
    std::set<std::int64_t> undated;
    for (const auto& id : (*r)["undated"]) undated.insert(id.get<std::int64_t>());
    EXPECT_EQ(undated, c.dealt_undated);
    EXPECT_EQ((*r)["oldest"], c.oldest);
  }
}

TEST(GamePhotos, AtMostTheNumberAsked) {
  Harness h;
  for (std::int64_t id = 1; id <= 12; ++id) h.add(File{.id = id, .best_date = "2001-01-01 00:00:00"});
  auto r = h.call("game_photos", {{"dated", 5}, {"undated", 0}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["dated"].size(), 5u);
  EXPECT_EQ((*r)["undated"], Json::array());
  for (const auto& p : (*r)["dated"]) EXPECT_EQ(p["year"], 2001);
}

TEST(GameFeedback, RefusalsNameTheirCauseAndWriteNothing) {
  const struct {
    const char* name;
    std::int64_t group;
    const char* kind;
    const char* error;
  } cases[] = {
      {"capitalised kind", 7, "Same", "Unknown feedback: Same"},
      {"kind with white space around it", 7, " same", "Unknown feedback:  same"},
      {"empty kind", 7, "", "Unknown feedback: "},
      {"unknown group", 99, "same", "no group 99"},
      {"group of another job", 8, "not_same", "no group 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add(File{1});
    h.add(File{2});
    h.add(Group{7, "burst", {{1, true}, {2}}});
    h.add(Group{8, "burst", {{1, true}, {2}}, kOtherJob});
    auto r = h.call("game_feedback", {{"groupId", c.group}, {"kind", c.kind}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(h.rows("SELECT * FROM game_feedback").empty());
  }
}

TEST(GameFeedback, StoresEveryMemberKeeperFirstWithItsHash) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"same", "same"}, {"not the same", "not_same"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add(File{3});
    h.add(File{.id = 5, .kind = "video"});  // members need not be game photos
    h.add(File{.id = 9, .blake3 = nullptr});
    // Member 12's file row is gone: its hash is null.
    h.add(Group{7, "lookalike", {{9}, {12}, {5, true}, {3}}});
    const auto before = dates::now_unix();
    auto r = h.call("game_feedback", {{"groupId", 7}, {"kind", c.kind}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(h.rows("SELECT job_id, group_id, class, file_ids, blake3s, kind FROM game_feedback"),
              std::vector<std::string>{
                  fmt::format("{}|7|lookalike|[5,3,9,12]|[\"h\",\"h\",null,null]|{}", h.job(), c.kind)});
    const auto at = h.rows("SELECT created_at FROM game_feedback");
    ASSERT_EQ(at.size(), 1u);
    EXPECT_GE(std::stoll(at[0]), before);
    EXPECT_LE(std::stoll(at[0]), dates::now_unix());
  }
}

TEST(GameSuggestYear, RefusalsNameTheirCauseAndWriteNothing) {
  const std::int32_t year = dates::current_year();
  const struct {
    const char* name;
    std::int64_t file;
    std::int32_t year;
    std::string error;
  } cases[] = {
      {"1825", 1, 1825, "Year out of range: 1825"},
      {"next year", 1, year + 1, fmt::format("Year out of range: {}", year + 1)},
      {"no such file", 99, 1990, "no file 99"},
      {"file of another job", 3, 1990, "no file 3"},
      {"a photo that already has a date", 2, 1990, "This photo already has a date."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add(File{1});
    h.add(File{.id = 2, .best_date = "2001-01-01 00:00:00"});
    h.add(File{.id = 3, .job = kOtherJob});
    auto r = h.call("game_suggest_year", {{"fileId", c.file}, {"year", c.year}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(h.rows("SELECT * FROM date_suggestions").empty());
  }
}

TEST(GameSuggestYear, ALaterGuessReplacesTheFirstAndTheGuessedPhotoIsNoLongerDealt) {
  const std::int32_t year = dates::current_year();
  Harness h;
  h.add(File{.id = 1, .blake3 = "k1"});
  h.add(File{2});
  const struct {
    const char* name;
    std::int32_t year;
  } guesses[] = {{"the first year allowed", 1826}, {"the current year", year}};
  for (const auto& g : guesses) {
    SCOPED_TRACE(g.name);
    auto r = h.call("game_suggest_year", {{"fileId", 1}, {"year", g.year}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    EXPECT_EQ(h.rows("SELECT job_id, file_id, blake3, year, source FROM date_suggestions"),
              std::vector<std::string>{fmt::format("{}|1|k1|{}|game_guess", h.job(), g.year)});
  }
  auto photos = h.call("game_photos", {{"dated", 0}, {"undated", 10}});
  ASSERT_TRUE(photos) << photos.error();
  EXPECT_EQ((*photos)["undated"], Json::array({2}));
}

}  // namespace
}  // namespace pm::app
