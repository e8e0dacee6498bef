/*
 * Runs the review commands through a Dispatcher on a fresh state, from listing groups by risk to
 * saving, applying and clearing decisions. Files, groups and their measurements are written
 * straight into the tables, the commands are then called as a client would call them, and the
 * result is read from the reply and from the review_decisions table. File ids are handed out in
 * the order of insertion and some cases name them by number, so the order in which a test adds its
 * files matters.
 */
#include "app/commands/review.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/base/log.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/process_log.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Source 1 is a plain folder and source 2 an iCloud one. Their folder names, src and phone, come
// back as the source labels in the replies.
struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  AppState* s = nullptr;
  Harness() {
    CommandTable t;
    register_review_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 1);
    // The state has to be in place before with_db is used, since that locks the database through
    // s.
    s = &app.manage(test::new_test_state(data));
    std::filesystem::create_directories(data / "src");
    std::filesystem::create_directories(data / "phone");
    with_db([&](db::JobDatabase& db) {
      test::add_source(db, s->job_id, 1, (data / "src").string());
      test::add_source(db, s->job_id, 2, (data / "phone").string(), "icloud");
    });
  }
  // The database stays locked while f runs and is released on return, before the test's next call.
  // An assertion that fails inside f leaves only f, so the code after with_db still runs.
  void with_db(const std::function<void(db::JobDatabase&)>& f) {
    auto db = lock_db(*s);
    ASSERT_TRUE(db);
    f(**db);
  }
  // The text may hold several statements separated by semicolons; the paging test relies on that.
  void exec(const std::string& sql) {
    with_db([&](db::JobDatabase& db) {
      auto r = db.exec(sql);
      ASSERT_TRUE(r) << r.error();
    });
  }
  // The id goes out through a variable because the assertions need a function that returns
  // nothing; it stays 0 if the database could not be locked. Every file has size 100, which the
  // byte counts of the groups build on.
  std::int64_t file(const std::string& rel, std::int64_t source = 1) {
    std::int64_t id = 0;
    with_db([&](db::JobDatabase& db) {
      test::FileRow row;
      row.job_id = s->job_id;
      row.source_id = source;
      row.rel_path = rel;
      row.size = 100;
      id = test::add_file(db, row);
    });
    return id;
  }
  // A group of the current job with `members`, the first its keeper.
  std::int64_t group(const char* cls, const std::vector<std::int64_t>& members, bool automatic = false,
                     const char* reason = "Kept: largest") {
    std::int64_t id = 0;
    with_db([&](db::JobDatabase& db) {
      auto g = db.prepare(
          "INSERT INTO analysis_groups(job_id, class, keeper_file_id, keeper_reason, auto, files, bytes) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      ASSERT_TRUE(g);
      // A screenshot group gets no keeper, and neither does a group without members; the column is
      // then null.
      std::optional<std::int64_t> keeper;
      if (std::string_view(cls) != "screenshot" && !members.empty()) keeper = members[0];
      // Files and bytes count the members beyond the first: three members of 100 bytes give files
      // 2 and bytes 200. The same sum is used for screenshots, though they have no keeper.
      g->bind(1, s->job_id).bind_text(2, cls).bind_opt(3, keeper).bind(5, automatic ? 1 : 0)
          .bind(6, static_cast<std::int64_t>(members.size()) - 1).bind(7, 100 * (static_cast<std::int64_t>(members.size()) - 1));
      // A reason is stored only next to a keeper, so screenshot groups have null in both columns.
      if (reason && keeper) g->bind_text(4, reason);
      else g->bind_null(4);
      ASSERT_TRUE(g->run());
      // Read before the members go in, because later inserts can change the last row id.
      id = db.last_insert_rowid();
      for (std::size_t i = 0; i < members.size(); ++i) {
        auto m = db.prepare("INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES(?1, ?2, ?3, ?4)");
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->bind(1, id).bind(2, s->job_id).bind(3, members[i]).bind(4, i == 0 && keeper ? 1 : 0).run());
      }
    });
    return id;
  }
  Result<Json> call(const char* name, Json args) { return d->call(name, std::move(args)); }
  // The call as a transport hands it over from the arguments' text, keys
  // the text repeats noted beside the parsed value.
  Result<Json> call_text(const char* name, const std::string& text) {
    auto args = parse_json(text);
    if (!args) return fail("test arguments are not JSON: " + args.error());
    // A promise cannot be copied. Holding it through a shared pointer lets the callback be copied
    // and keeps the promise alive until the reply has been set.
    auto done = std::make_shared<std::promise<Result<Json>>>();
    auto reply = done->get_future();
    // The repeated keys are taken from the text, since the parsed object holds one value for each
    // key and no longer shows that a key came twice.
    d->invoke(name, Payload{std::move(*args), false, repeated_json_keys(text)},
              [done](Result<Json> r) { done->set_value(std::move(r)); });
    // Waits until the callback has delivered the reply.
    return reply.get();
  }
  // The decisions table as "group keeper saved source" lines.
  std::vector<std::string> decisions() {
    std::vector<std::string> out;
    with_db([&](db::JobDatabase& db) {
      // Each line also ends with decided_at, so a row written again with the same content but
      // another time still differs. The ordering lets two readings be compared as lists.
      auto st = db.prepare(
          "SELECT group_id, coalesce(keeper_file_id, 'null'), saved_file_ids, source, decided_at FROM "
          "review_decisions ORDER BY group_id");
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->for_each_row([&](const db::Statement& r) {
        out.push_back(fmt::format("{} {} {} {} {}", r.int64(0), r.text(1), r.text(2), r.text(3), r.int64(4)));
      }));
    });
    return out;
  }
};

// The two optional values are treated differently: no keeper is written as null, while no saved
// list leaves the key out. A caller that passes {} for saved therefore sends no key at all, and an
// empty vector sends [].
Json decision(std::int64_t group, std::optional<std::int64_t> keeper, std::optional<std::vector<std::int64_t>> saved) {
  Json d = Json::object();
  d["group_id"] = group;
  d["keeper_file_id"] = keeper ? Json(*keeper) : Json();
  if (saved) d["saved_file_ids"] = *saved;
  return d;
}

TEST(ReviewClassCheck, SameWordsForEveryClassCommand) {
  // Blanks around a word are ignored for the match, the wide blank U+3000 included. The refusal
  // quotes the word as it was sent, so " Burst " leaves two blanks after the colon.
  const struct {
    const char* raw;
    const char* refusal;  // null: accepted
  } cases[] = {
      {" burst ", nullptr},
      {"\u3000lookalike\n", nullptr},
      {"Burst", "Unknown class: Burst"},
      {" Burst ", "Unknown class:  Burst "},
      {"same_photo", "Proven copies are not reviewed."},
      {"duplicate", "Proven copies are not reviewed."},
      {"", "Unknown class: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Harness h;
    for (const char* cmd : {"review_groups", "class_rule", "apply_to_all"}) {
      SCOPED_TRACE(cmd);
      // All three commands get the same arguments; offset and limit mean something to
      // review_groups only, and the others accept them as extra keys.
      auto r = h.call(cmd, {{"class", c.raw}, {"offset", 0}, {"limit", 60}});
      if (!c.refusal) {
        EXPECT_TRUE(r) << r.error();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.refusal);
      }
    }
  }
  // analysis_groups takes the proven copies too.
  Harness h;
  // The class that the three commands above refuse as a proven copy is accepted here, and an
  // unknown word is refused with the same text.
  EXPECT_TRUE(h.call("analysis_groups", {{"class", " duplicate"}, {"offset", 0}, {"limit", 1}}));
  auto r = h.call("analysis_groups", {{"class", "Burst"}, {"offset", 0}, {"limit", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown class: Burst");
}

TEST(ReviewGroups, OneGroupWithEveryKey) {
  Harness h;
  const std::int64_t keeper = h.file("k.jpg");
  const std::int64_t other = h.file("o.jpg", 2);
  // These columns feed the derived parts of the reply: decode_ok=0 becomes the flag "truncated",
  // the latitude the flag "gps" and has_gps, and make and model are joined into the camera. The
  // keeper has none of them, so its entry shows the nulls and empty lists.
  h.exec(fmt::format("UPDATE files SET make='Apple', model='iPhone 12', gps_lat=1.5, width=4, height=3, "
                     "best_date='2020-05-01 10:00:00', decode_ok=0 WHERE id={}",
                     other));
  const std::int64_t g = h.group("burst", {keeper, other});
  // The measured differences belong to the member row and not to the file. A tile_max of 9.5 is
  // enough for the risk reason "large_diff".
  h.exec(fmt::format("UPDATE analysis_members SET verdict='burst', tile_max=9.5, mean_diff=0.25 WHERE file_id={}",
                     other));
  // Saved first so that the reply has a decision to show. Its empty saved list must come back as
  // [].
  ASSERT_TRUE(h.call("save_decision", {{"decision", decision(g, keeper, std::vector<std::int64_t>{})}}));
  auto r = h.call("review_groups", {{"class", "burst"}, {"offset", 0}, {"limit", 60}});
  ASSERT_TRUE(r) << r.error();
  const std::string src = (h.data / "src").string(), phone = (h.data / "phone").string();
  // The whole text is compared, so the order of keys and members counts too. Braces of the JSON
  // are doubled because the text is a format string.
  EXPECT_EQ(dump_json(*r),
            fmt::format(
                R"([{{"id":{g},"class":"burst","auto":false,"keeper_file_id":{k},"keeper_reason":"Kept: largest",)"
                R"("files":1,"bytes":100,"members":[)"
                R"({{"file_id":{k},"asset_id":null,"asset_kind":null,"path":"{src}/k.jpg","source_kind":"folder",)"
                R"("size":100,"width":null,"height":null,"date":null,"date_source":null,"flags":[],"is_keeper":true,)"
                R"("keeper_reason":"Kept: largest","verdict":null,"tile_max":null,"mean_diff":null,"detail":null,)"
                R"("outcome":null,"asset_files":[],"source_label":"src","camera":null,"has_gps":false}},)"
                R"({{"file_id":{o},"asset_id":null,"asset_kind":null,"path":"{phone}/o.jpg","source_kind":"icloud",)"
                R"("size":100,"width":4,"height":3,"date":"2020-05-01 10:00:00","date_source":null,)"
                R"("flags":["truncated","gps"],"is_keeper":false,"keeper_reason":null,"verdict":"burst",)"
                R"("tile_max":9.5,"mean_diff":0.25,"detail":null,"outcome":null,"asset_files":[],)"
                R"("source_label":"phone","camera":"Apple iPhone 12","has_gps":true}}],)"
                R"("risk":1150.5,"risk_reasons":["truncated","large_diff","different_dates"],)"
                R"("decision":{{"group_id":{g},"keeper_file_id":{k},"saved_file_ids":[]}}}}])",
                fmt::arg("g", g), fmt::arg("k", keeper), fmt::arg("o", other), fmt::arg("src", src),
                fmt::arg("phone", phone)));
  // The short form stops after the members' asset files.
  auto short_form = h.call("analysis_groups", {{"class", "burst"}, {"offset", 0}, {"limit", 60}});
  ASSERT_TRUE(short_form) << short_form.error();
  const Json& sg = (*short_form)[0];
  EXPECT_FALSE(sg.contains("risk") || sg.contains("risk_reasons") || sg.contains("decision"));
  // back() is the value of the last key. For a member of the short form that must be the empty
  // asset_files list, so nothing may be written after it.
  EXPECT_EQ(sg["members"][1].back(), Json::array());
  EXPECT_FALSE(sg["members"][1].contains("source_label"));
}

TEST(ReviewGroups, PagesCutFromTheRiskOrder) {
  Harness h;
  // 2,000 groups of one member; group i's tile difference falls with i, so
  // risk order is id order and offsets can be checked by id.
  h.exec("BEGIN");
  // One file serves as the only member of all 2,000 groups. It is added inside the transaction,
  // which stays open over the separate calls to exec and spares a commit for every insert.
  const std::int64_t f = h.file("a.jpg");
  for (int i = 0; i < 2000; ++i)
    h.exec(fmt::format("INSERT INTO analysis_groups(id, job_id, class, keeper_file_id, auto, files, bytes) VALUES({0}, "
                       "{1}, 'lookalike', {2}, 0, 0, 0); INSERT INTO analysis_members(group_id, job_id, file_id, "
                       "is_keeper, mean_diff) VALUES({0}, {1}, {2}, 1, {3})",
                       i + 1, h.s->job_id, f, (2000 - i) / 10.0));
  h.exec("COMMIT");
  // Offsets and limits are unsigned 64-bit values, so the extremes matter: 18446744073709551615
  // plus a limit of 1 would wrap to 0, and 9223372036854775808 would turn negative in a signed
  // type. Both must give an empty page. A limit of 1000 is cut to 500, and offset 1990 leaves the
  // 10 groups 1991 to 2000.
  const struct {
    const char* name;
    const char* cmd;
    std::uint64_t offset, limit;
    std::size_t count;
    std::int64_t first_id;
  } cases[] = {
      {"limit 0", "review_groups", 0, 0, 0, 0},
      {"offset at the end", "review_groups", 2000, 10, 0, 0},
      {"offset beyond", "review_groups", 5000, 10, 0, 0},
      {"limit above the page limit", "review_groups", 0, 1000, 500, 1},
      {"a page of 60", "review_groups", 60, 60, 60, 61},
      {"the last page runs short", "review_groups", 1990, 60, 10, 1991},
      {"largest offset", "review_groups", 18446744073709551615u, 1, 0, 0},
      {"analysis: limit 0", "analysis_groups", 0, 0, 0, 0},
      {"analysis: limit 1000", "analysis_groups", 0, 1000, 500, 1},
      {"analysis: offset", "analysis_groups", 1990, 60, 10, 1991},
      {"analysis: offset above the signed range", "analysis_groups", 9223372036854775808u, 10, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.call(c.cmd, {{"class", "lookalike"}, {"offset", c.offset}, {"limit", c.limit}});
    ASSERT_TRUE(r) << r.error();
    // The size is asserted before the first group is read, since a shorter page than expected may
    // have no element 0.
    ASSERT_EQ(r->size(), c.count);
    if (c.count) {
      EXPECT_EQ((*r)[0]["id"], c.first_id);
    }
  }
}

// Each refusal answers its text and leaves the decisions as they were.
TEST(SaveDecision, RefusalsLeaveTheTableUnchanged) {
  const struct {
    const char* name;
    const char* cmd;
    // Builds the arguments once the three groups exist, so a case can use their ids or add another
    // file.
    std::function<Json(Harness&, std::int64_t burst, std::int64_t shot, std::int64_t same)> args;
    std::function<void(Harness&)> setup;
    std::string says;
    // Tells whether the refusal must appear as an error in the process log. Refusals by the
    // command itself do; arguments that could not be read do not.
    bool logged;
  } cases[] = {
      {"another group's file as keeper", "save_decision",
       [](Harness& h, std::int64_t b, std::int64_t, std::int64_t) {
         // The file exists in the same job but belongs to no group, so it is the membership that
         // is refused and not an unknown id.
         return Json{{"decision", decision(b, h.file("stray.jpg"), {})}};
       },
       {}, "is not in group", true},
      {"no keeper on a burst", "save_decision",
       [](Harness&, std::int64_t b, std::int64_t, std::int64_t) {
         return Json{{"decision", decision(b, std::nullopt, {})}};
       },
       {}, "a keeper is required", true},
      {"a saved id outside the group", "save_decision",
       [](Harness&, std::int64_t b, std::int64_t, std::int64_t) {
         // File 2 is a member, 777 and 778 are not; the message names the first id that fails.
         return Json{{"decision", decision(b, 1, std::vector<std::int64_t>{2, 777, 778})}};
       },
       {}, "file 777 is not in group", true},
      {"null saved ids", "save_decision",
       [](Harness&, std::int64_t b, std::int64_t, std::int64_t) {
         // The {} leaves the key out, which would be accepted; the next line then adds it as null,
         // which is not.
         Json d = decision(b, 1, {});
         d["saved_file_ids"] = nullptr;
         return Json{{"decision", d}};
       },
       {}, "invalid args `decision` for command `save_decision`: ", false},
      {"no such group", "save_decision",
       [](Harness&, std::int64_t, std::int64_t, std::int64_t) { return Json{{"decision", decision(999, 1, {})}}; },
       {}, "no group 999", true},
      {"a proven copy", "save_decision",
       [](Harness&, std::int64_t, std::int64_t, std::int64_t same) { return Json{{"decision", decision(same, 5, {})}}; },
       {}, "proven copies are not reviewed", true},
      {"a stored class that is no class", "save_decision",
       [](Harness&, std::int64_t b, std::int64_t, std::int64_t) { return Json{{"decision", decision(b, 1, {})}}; },
       [](Harness& h) { h.exec("UPDATE analysis_groups SET class='blurry' WHERE class='burst'"); },
       "unknown class blurry", true},
      {"save after the build started", "save_decision",
       [](Harness&, std::int64_t b, std::int64_t, std::int64_t) { return Json{{"decision", decision(b, 1, {})}}; },
       [](Harness& h) {
         // A finished build blocks changes as much as a running or failed one: the cases below use
         // the other states.
         h.exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                            "VALUES({}, '/lib', 'done', 'done', 0, 0)", h.s->job_id));
       },
       "apply_started: decisions cannot change once the library is being built", true},
      {"a screenshot without keeper after the build started", "save_decision",
       [](Harness&, std::int64_t, std::int64_t shot, std::int64_t) {
         // A screenshot group may be decided without a keeper, so nothing but the started build
         // can be the ground for this refusal.
         return Json{{"decision", decision(shot, std::nullopt, {})}};
       },
       [](Harness& h) {
         h.exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                            "VALUES({}, '/lib', 'running', 'copy', 0, 0)", h.s->job_id));
       },
       "apply_started:", true},
      {"clear after the build started", "clear_decision",
       [](Harness&, std::int64_t b, std::int64_t, std::int64_t) { return Json{{"groupId", b}}; },
       [](Harness& h) {
         h.exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                            "VALUES({}, '/lib', 'failed', 'copy', 0, 0)", h.s->job_id));
       },
       "apply_started:", true},
      {"apply to all after the build started", "apply_to_all",
       [](Harness&, std::int64_t, std::int64_t, std::int64_t) { return Json{{"class", "screenshot"}}; },
       [](Harness& h) {
         // The screenshot group is still undecided at this point, so without the refusal there
         // would be a row to write.
         h.exec(fmt::format("INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
                            "VALUES({}, '/lib', 'failed', 'copy', 0, 0)", h.s->job_id));
       },
       "apply_started:", true},
  };
  test::ProcessLog test_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The declarations run from left to right and give the ids 1, 2 and 3. The cases above write 1
    // and 2 as plain numbers, hence the check on the first.
    const std::int64_t a = h.file("a.jpg"), b = h.file("b.jpg"), k = h.file("k.jpg");
    ASSERT_EQ(a, 1);
    const std::int64_t burst = h.group("burst", {a, b, k});
    const std::int64_t shot = h.group("screenshot", {h.file("s1.png"), h.file("s2.png")});
    // These two files get the ids 6 and 7, so keeper 5 in the proven copy case is no member
    // either. The expected text shows that the class is refused before the keeper is looked at.
    const std::int64_t same = h.group("same_photo", {h.file("p.jpg"), h.file("q.jpg")}, true);
    ASSERT_TRUE(h.file("pad.jpg"));
    // The burst group already has a decision: keeper k, saved file a, time 17. A refused call that
    // still wrote or removed something would change this line. The values follow the table's
    // column order, as no columns are named.
    h.exec(fmt::format("INSERT INTO review_decisions VALUES({0}, {1}, {2}, '[{3}]', 'user', 17)", h.s->job_id, burst,
                       k, a));
    // Comes after the stored decision and before the table is read, so changes made by the setup
    // are part of the state to be kept.
    if (c.setup) c.setup(h);
    const auto before = h.decisions();
    auto r = h.call(c.cmd, c.args(h, burst, shot, same));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
    EXPECT_EQ(h.decisions(), before);
    if (c.logged) {
      // The logged line holds the same text the caller gets, after the level word.
      EXPECT_THAT(test_log.text(), HasSubstr(" ERROR " + r.error()));
    } else {
      EXPECT_THAT(test_log.text(), Not(HasSubstr(r.error())));
    }
    // What class_rule answers is unaffected by a started build.
    EXPECT_TRUE(h.call("class_rule", {{"class", "burst"}}));
  }
}

// The parsed decision keeps the last of two equal keys, which would save a
// decision the person never sent as a whole.
TEST(SaveDecision, KeyRepeatedInsideTheDecisionIsRefused) {
  test::ProcessLog test_log;
  Harness h;
  const std::int64_t a = h.file("a.jpg"), b = h.file("b.jpg");
  const std::int64_t burst = h.group("burst", {a, b});
  const std::string frame = "invalid args `decision` for command `save_decision`: ";
  // In the group id case the last value is the real group and would be accepted if only the parsed
  // object were looked at. The repeat alone must cause the refusal, even for a key the record does
  // not use and for keys that stand apart.
  const struct {
    const char* name;
    std::string args;
    std::string says;
  } cases[] = {
      {"group id", fmt::format(R"({{"decision":{{"group_id":999,"group_id":{},"keeper_file_id":{}}}}})", burst, a),
       frame + R"(the key "group_id" is given twice)"},
      {"keeper", fmt::format(R"({{"decision":{{"group_id":{},"keeper_file_id":{},"keeper_file_id":{}}}}})", burst, a, b),
       frame + R"(the key "keeper_file_id" is given twice)"},
      {"saved ids, apart", fmt::format(R"({{"decision":{{"saved_file_ids":[],"group_id":{},"keeper_file_id":{},)"
                                       R"("saved_file_ids":[{}]}}}})", burst, a, b),
       frame + R"(the key "saved_file_ids" is given twice)"},
      {"a key the record ignores", fmt::format(R"({{"decision":{{"group_id":{},"keeper_file_id":{},"note":1,"note":2}}}})",
                                               burst, a),
       frame + R"(the key "note" is given twice)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes in as text, because arguments built as a Json object could not hold the same key twice.
    auto r = h.call_text("save_decision", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.says);
    EXPECT_TRUE(h.decisions().empty());
    // This counts as an argument that could not be read, so like the others of its kind it is not
    // logged.
    EXPECT_THAT(test_log.text(), Not(HasSubstr(r.error())));
  }
  // The same decision without the repeat is saved.
  ASSERT_TRUE(h.call_text("save_decision",
                          fmt::format(R"({{"decision":{{"group_id":{},"keeper_file_id":{}}}}})", burst, a)));
  EXPECT_EQ(h.decisions().size(), 1u);
}

TEST(SaveDecision, StoresTheCheckedDecisionWithOrderedSavedIds) {
  // In the first case the saved members 3, 2, 3, 1 with keeper 1 are stored as 2, 3: sorted, each
  // once, and without the keeper, which is kept anyway. Leaving the key out and sending an empty
  // list are both stored as [].
  const struct {
    const char* name;
    const char* cls;
    std::optional<int> keeper;                 // member index
    std::optional<std::vector<int>> saved;     // member indexes; none: key left out
    const char* stored;                        // "keeper saved", member indexes named m0..
  } cases[] = {
      {"keeper 5 with 9, 3, 9, 5", "burst", 1, std::vector<int>{3, 2, 3, 1}, "m1 [m2,m3]"},
      {"no saved key", "burst", 0, std::nullopt, "m0 []"},
      {"any member may be the keeper", "lookalike", 3, std::vector<int>{}, "m3 []"},
      {"a screenshot kept whole without keeper", "screenshot", std::nullopt, std::vector<int>{2}, "null [m2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<std::int64_t> m;
    // The ids rise with the index, so the order by member index in the expected text is also the
    // order by id.
    for (int i = 0; i < 4; ++i) m.push_back(h.file(fmt::format("m{}.jpg", i)));
    // The group itself names m0 as keeper. The lookalike case picks m3, showing that a decision
    // may choose another member.
    const std::int64_t g = h.group(c.cls, m);
    std::optional<std::vector<std::int64_t>> saved;
    if (c.saved) {
      // Makes the list present even when it stays empty, so the key is sent as [] and not left
      // out.
      saved.emplace();
      for (int i : *c.saved) saved->push_back(m[i]);
    }
    auto r = h.call("save_decision", {{"decision", decision(g, c.keeper ? std::optional(m[*c.keeper]) : std::nullopt,
                                                               saved)}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json());
    std::string expect = c.stored;
    // Turns the names into the real ids: with ids 1 to 4, "m1 [m2,m3]" becomes "2 [3,4]". The
    // inner loop ends because the digits put in never contain the name searched for.
    for (int i = 0; i < 4; ++i) {
      const auto name = fmt::format("m{}", i);
      for (auto at = expect.find(name); at != std::string::npos; at = expect.find(name))
        expect.replace(at, name.size(), std::to_string(m[i]));
    }
    const auto rows = h.decisions();
    ASSERT_EQ(rows.size(), 1u);
    // Only the start of the line is compared, since the time of the decision follows it.
    EXPECT_THAT(rows[0], ::testing::StartsWith(fmt::format("{} {} user ", g, expect)));
  }
}

TEST(ApplyToAll, DecidesOnlyUndecidedGroupsOfTheClass) {
  Harness h;
  std::vector<std::int64_t> f;
  // Files with an odd index come from the iCloud source and the even ones from the folder; the
  // counts by source below rest on this.
  for (int i = 0; i < 10; ++i) f.push_back(h.file(fmt::format("f{}.jpg", i), i % 2 ? 2 : 1));
  const std::int64_t g1 = h.group("burst", {f[0], f[1]});
  const std::int64_t g2 = h.group("burst", {f[2], f[3], f[4]}, false, "Kept: sharpest");
  const std::int64_t g3 = h.group("burst", {f[5], f[6]});
  h.group("lookalike", {f[7], f[8]});
  // f9 is in no group, but it now shares asset 70 with f3, which is an extra of g2.
  h.exec(fmt::format("UPDATE files SET asset_id=70 WHERE id IN ({}, {})", f[3], f[9]));
  // g3 is decided with f6, not with f5, the keeper the group names. That makes it visible if
  // applying to all were to overwrite the person's choice.
  ASSERT_TRUE(h.call("save_decision", {{"decision", decision(g3, f[6], {})}}));

  auto rule = h.call("class_rule", {{"class", " burst"}});
  ASSERT_TRUE(rule) << rule.error();
  // Counted over g1 and g2 only. The extras are f1, f3 and f4, so 3 files and 300 bytes. By source
  // there are four, since f9 comes along with f3: f4 from the folder, and f1, f3 and f9 from
  // iCloud. The keepers f0 and f2 are both from the folder.
  EXPECT_EQ(dump_json(*rule),
            R"({"class":"burst","undecided_groups":2,"extras":3,"extras_bytes":300,)"
            R"("extras_by_source":{"folder":1,"icloud":3},"keepers_by_source":{"folder":2},)"
            R"("keeper_reasons":{"Kept: largest":1,"Kept: sharpest":1}})")
      << "f3's asset brings f9 along";

  auto applied = h.call("apply_to_all", {{"class", "burst"}});
  ASSERT_TRUE(applied) << applied.error();
  // The reply is the number of groups decided by this call; g3 is not among them.
  EXPECT_EQ(*applied, 2);
  const auto rows = h.decisions();
  ASSERT_EQ(rows.size(), 3u);
  // Groups decided in bulk take the keeper they name, save nothing extra and are marked apply_all,
  // while the row of g3 still says user and f6.
  EXPECT_THAT(rows[0], ::testing::StartsWith(fmt::format("{} {} [] apply_all ", g1, f[0])));
  EXPECT_THAT(rows[1], ::testing::StartsWith(fmt::format("{} {} [] apply_all ", g2, f[2])));
  EXPECT_THAT(rows[2], ::testing::StartsWith(fmt::format("{} {} [] user ", g3, f[6])));

  // Nothing is left undecided, so a second run writes no rows, and the rule below answers with
  // zeros and empty objects.
  auto again = h.call("apply_to_all", {{"class", "burst"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  auto empty = h.call("class_rule", {{"class", "burst"}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(dump_json(*empty), R"({"class":"burst","undecided_groups":0,"extras":0,"extras_bytes":0,)"
                               R"("extras_by_source":{},"keepers_by_source":{},"keeper_reasons":{}})");

  // Clearing brings a group back to undecided; clearing nothing is fine.
  EXPECT_EQ(h.call("clear_decision", {{"groupId", g1}}).value_or(Json("failed")), Json());
  // No group has this id. A failed call would turn into the text "failed", so comparing with null
  // checks both success and the empty reply.
  EXPECT_EQ(h.call("clear_decision", {{"groupId", 4242}}).value_or(Json("failed")), Json());
  // Of the three decisions only the one for g1 is gone.
  EXPECT_EQ(h.decisions().size(), 2u);
}

}  // namespace
}  // namespace pm::app
