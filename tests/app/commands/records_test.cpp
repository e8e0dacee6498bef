/*
 * Checks how records cross the JSON border: class words and decisions are read from text, while
 * space plans, sourced values and library plans are written out. Most expectations compare the
 * whole dumped text, so a key that moves, disappears or changes between null and empty fails a
 * test. No job state or database is needed; only the decision test goes through a Dispatcher, to
 * get the refusal message as a caller sees it.
 */
#include "app/commands/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"

namespace pm::app {
namespace {

using ::testing::StartsWith;

// A word is taken only as it is spelled: a capital, a trailing blank, a longer word and empty text
// give no class. Trimming, where wanted, has to happen before this call.
TEST(AnalysisClassWords, ExactWordsOnly) {
  const struct {
    const char* text;
    std::optional<AnalysisClass> cls;
  } cases[] = {
      {"duplicate", AnalysisClass::duplicate}, {"same_photo", AnalysisClass::same_photo},
      {"resaved", AnalysisClass::resaved},     {"smaller_copy", AnalysisClass::smaller_copy},
      {"burst", AnalysisClass::burst},         {"lookalike", AnalysisClass::lookalike},
      {"screenshot", AnalysisClass::screenshot}, {"Burst", std::nullopt},
      {"burst ", std::nullopt},                {"bursts", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_analysis_class(c.text), c.cls);
    // An accepted word must survive the way back: the class is turned into the same text again,
    // alone and as a member's verdict.
    if (c.cls) {
      EXPECT_EQ(analysis_class_word(*c.cls), c.text);
      Json member = {{"file_id", 1}};
      put_verdict_field(member, c.cls);
      EXPECT_EQ(dump_json(member), std::string(R"({"file_id":1,"verdict":")") + c.text + "\"}");
    }
  }
  // Pins the number behind the word, so placing a new class ahead of burst in the enum fails here.
  EXPECT_EQ(static_cast<int>(*parse_analysis_class("burst")), 4);
  Json keeper = {{"file_id", 2}};
  put_verdict_field(keeper, std::nullopt);
  EXPECT_EQ(dump_json(keeper), R"({"file_id":2,"verdict":null})") << "null, never left out";
}

TEST(DecisionArgument, ReadThroughTheDispatcher) {
  CommandTable t;
  // The command only reads the argument and writes it back, so the reply shows exactly what
  // parse_decision understood, with the defaults filled in.
  t.add("save_decision", Mode::sync, [](Call& c) -> Result<Json> {
    auto d = c.args().record<Decision>("decision", parse_decision);
    if (!d) return fail(d.error());
    return decision_json(*d);
  });
  // No state is managed here, which works because the command touches nothing but its arguments.
  App app(nullptr, nullptr);
  Dispatcher d(app, std::move(t), 1);
  // A missing keeper and a null one read the same, but saved_file_ids may be left out and not be
  // null. Ids must be written as plain integers: 7.0 and 1e2 are refused although their values are
  // whole, and 9223372036854775808 is one above the largest signed 64-bit value.
  const struct {
    const char* name;
    const char* decision;  // JSON text
    const char* reply;     // null: refused
  } cases[] = {
      {"only group_id", R"({"group_id":7})", R"({"group_id":7,"keeper_file_id":null,"saved_file_ids":[]})"},
      {"all three", R"({"group_id":7,"keeper_file_id":9,"saved_file_ids":[3,1]})",
       R"({"group_id":7,"keeper_file_id":9,"saved_file_ids":[3,1]})"},
      {"null keeper", R"({"group_id":7,"keeper_file_id":null})", R"({"group_id":7,"keeper_file_id":null,"saved_file_ids":[]})"},
      {"extra key ignored", R"({"group_id":7,"note":"x"})", R"({"group_id":7,"keeper_file_id":null,"saved_file_ids":[]})"},
      {"saved ids null", R"({"group_id":7,"saved_file_ids":null})", nullptr},
      {"group_id missing", R"({"keeper_file_id":9})", nullptr},
      {"group_id null", R"({"group_id":null})", nullptr},
      {"group_id with a fraction", R"({"group_id":7.0})", nullptr},
      {"group_id as text", R"({"group_id":"7"})", nullptr},
      {"group_id out of range", R"({"group_id":9223372036854775808})", nullptr},
      {"saved id with an exponent", R"({"group_id":7,"saved_file_ids":[1e2]})", nullptr},
      {"not an object", R"([7])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decision text of every case must be valid JSON, since the parsed result is used at once;
    // what is refused is its content.
    auto r = d.call("save_decision", Json{{"decision", *parse_json(c.decision)}});
    if (c.reply) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(dump_json(*r), c.reply);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith("invalid args `decision` for command `save_decision`: "));
    }
  }
}

TEST(SpacePlanReply, KeysInOrderAndNulls) {
  // Only two numbers are set, so the reply shows how the untouched fields are written: null for
  // the library, the free bytes and the shared disk, and 0 or false for the rest.
  SpacePlan none;
  none.output_bytes = 10;
  none.manifest_bytes = 4096;
  auto j = serialize_space_plan(none);
  ASSERT_TRUE(j);
  EXPECT_EQ(dump_json(*j),
            R"({"library":null,"library_ok":false,"library_error":null,"output_bytes":10,"recovery_bytes":0,)"
            R"("manifest_bytes":4096,"peak_bytes":0,"free_bytes":null,"enough":false,"files_in":0,"files_kept":0,)"
            R"("files_set_aside":0,"files_proven":0,"proven_bytes":0,"unresolved_groups":0,"shared_disk":null})");
  SpacePlan shared = none;
  shared.library = "/lib";
  shared.library_ok = true;
  shared.free_bytes = 5;
  shared.shared_disk = SharedDisk{"Old disk", true, 120};
  j = serialize_space_plan(shared);
  ASSERT_TRUE(j);
  EXPECT_EQ(dump_json((*j)["shared_disk"]), R"({"source":"Old disk","hard_disk":true,"extra_secs":120})");
  EXPECT_EQ((*j)["free_bytes"], 5);
  // A plan that could not be made stays an error with its own text; it does not become a reply
  // full of nulls.
  auto failed = serialize_space_plan(Result<SpacePlan>(fail("database is locked")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "database is locked");
}

TEST(SourcedValues, FieldsAndLists) {
  Json out = Json::object();
  const SourcedValue date{Json("2020-01-02 03:04:05"), 12, "/p/a.jpg", "exif"};
  // The two writers differ on absence: a field without a value is written as null, a list without
  // values as [].
  put_sourced_field(out, "date", date);
  put_sourced_field(out, "gps", std::nullopt);
  put_sourced_list(out, "albums", {{Json("Trip"), 3, "/p/b.json", "takeout_json"}});
  put_sourced_list(out, "keywords", {});
  EXPECT_EQ(dump_json(out),
            R"({"date":{"value":"2020-01-02 03:04:05","source_file_id":12,"source_path":"/p/a.jpg","source":"exif"},)"
            R"("gps":null,"albums":[{"value":"Trip","source_file_id":3,"source_path":"/p/b.json","source":"takeout_json"}],)"
            R"("keywords":[]})");
}

TEST(OrganizePlanReply, EventsKeysInOrderNullsAndNamesMadeValid) {
  organize::OrganizePlan plan;
  plan.layout = "month";
  plan.files = 9;
  organize::PlanEvent named;
  named.key = "n:2019:paris";
  named.name = "Paris";
  named.folder = "2019/2019-07-04 Paris";
  named.start = "2019-07-04 08:00:00";
  named.end = "2019-07-05 09:00:00";
  named.files = 5;
  named.assets = 4;
  named.samples = {3, 7, 12};
  named.source = "folder";
  named.place = "Paris, FR";
  named.renamed = true;
  // Folder and place are left unset and come out as null, whereas the unset name comes out as
  // empty text.
  organize::PlanEvent unnamed;
  unnamed.key = "c:42";
  unnamed.start = unnamed.end = "2019-08-01 10:00:00";
  unnamed.files = 3;
  unnamed.assets = 3;
  unnamed.source = "cluster";
  plan.events = {named, unnamed};
  plan.months = {{"2019/2019-08", 3}};
  plan.undated = {{"_NoDate/Phone/Caf\xe9", 1}};  // a Latin-1 name on disk
  plan.albums = {{"Summer", 2, "long"}};
  // The byte 0xE9 alone is not valid UTF-8, and JSON text has to be. The reply therefore carries
  // the replacement character U+FFFD, the bytes EF BF BD, in its place, and the rest of the folder
  // name is kept.
  EXPECT_EQ(dump_json(organize_plan_json(plan)),
            R"({"layout":"month","files":9,"events":[{"key":"n:2019:paris","name":"Paris",)"
            R"("folder":"2019/2019-07-04 Paris","start":"2019-07-04 08:00:00","end":"2019-07-05 09:00:00",)"
            R"("files":5,"assets":4,"samples":[3,7,12],"source":"folder","place":"Paris, FR","renamed":true},)"
            R"({"key":"c:42","name":"","folder":null,"start":"2019-08-01 10:00:00","end":"2019-08-01 10:00:00",)"
            R"("files":3,"assets":3,"samples":[],"source":"cluster","place":null,"renamed":false}],)"
            R"("months":[{"folder":"2019/2019-08","files":3}],"collections":[],)"
            "\"undated\":[{\"folder\":\"_NoDate/Phone/Caf\xef\xbf\xbd\",\"files\":1}],"
            R"("albums":[{"name":"Summer","files":2,"kind":"long"}]})");
}

}  // namespace
}  // namespace pm::app
