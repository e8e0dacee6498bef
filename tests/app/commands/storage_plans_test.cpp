/*
 * Sends requests to the storage-plan commands through a Dispatcher and compares the JSON replies,
 * down to key order and number format. One test pins the plan list by its size, its two ends and
 * its note. The other passes lists of plan ids to `savings` and checks the sum, the label or the
 * exact refusal. The App carries no state, so the only order to keep is to register the commands
 * before the table is moved into the dispatcher.
 */
#include "app/commands/storage_plans.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pm::app {
namespace {

// Builds a new dispatcher for each call, so calls share nothing but the app. The braces around the
// single key and value pair make a JSON object, while the plain strings passed as `ids` make an
// array.
Result<Json> savings(App& app, Json ids) {
  CommandTable t;
  register_storage_plan_commands(t);
  Dispatcher d(app, std::move(t), 1);
  return d.call("savings", Json{{"planIds", std::move(ids)}});
}

TEST(StoragePlans, TableAndReplyLayout) {
  App app(nullptr, nullptr);  // no AppState: these commands need none
  CommandTable t;
  register_storage_plan_commands(t);
  Dispatcher d(app, std::move(t), 1);
  auto r = d.call("storage_plans", Json::object());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["plans"].size(), 14u);
  // Comparing the dumped text pins the key order and the integer form of the cents as well as the
  // values. With 14 plans, index 0 and index 13 are the two ends of the table.
  EXPECT_EQ(dump_json((*r)["plans"][0]),
            R"({"id":"google_one_100gb","provider":"google_one","provider_label":"Google One","name":"Google One 100 GB","storage_gb":100,"usd_per_year_cents":1999,"estimate":true})");
  EXPECT_EQ(dump_json((*r)["plans"][13]),
            R"({"id":"amazon_photos_30tb","provider":"amazon_photos","provider_label":"Amazon Photos","name":"Amazon Photos 30 TB","storage_gb":30000,"usd_per_year_cents":179970,"estimate":true})");
  EXPECT_EQ((*r)["prices_as_of"], "Dec 2026");
  EXPECT_TRUE((*r)["note"].get<std::string>().starts_with("Estimated US prices with yearly billing, as of Dec 2026. "));
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so this fails if a field is moved, not just if one is
  // added or lost.
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"plans", "prices_as_of", "note"}));
}

// The label follows the order of the ids, while the sum does not depend on it. Ids are matched
// exactly: capitals and a leading blank make an id unknown, and the blank stays in the message,
// hence its two spaces. Repeating one id counts as two plans of that provider. Ids are judged in
// order, so "nope" is reported before the clash behind it.
TEST(StoragePlans, SavingsOfAChoice) {
  App app(nullptr, nullptr);
  const struct {
    const char* name;
    Json ids;
    const char* error;  // null: succeeds
    std::uint64_t cents;
    const char* label;
  } cases[] = {
      {"nothing chosen", Json::array(), nullptr, 0, ""},
      {"one of each provider", {"google_one_2tb", "amazon_photos_1tb"}, nullptr, 15998, "Google One + Amazon Photos"},
      {"reverse order", {"amazon_photos_1tb", "google_one_2tb"}, nullptr, 15998, "Amazon Photos + Google One"},
      {"two of one provider", {"amazon_photos_2tb", "amazon_photos_5tb"},
       "choose one Amazon Photos plan, not both amazon_photos_2tb and amazon_photos_5tb", 0, nullptr},
      {"the same id twice", {"google_one_2tb", "google_one_2tb"},
       "choose one Google One plan, not both google_one_2tb and google_one_2tb", 0, nullptr},
      {"no such plan", {"google_one_1tb"}, "unknown plan id: google_one_1tb", 0, nullptr},
      {"capital letters", {"Google_One_2tb"}, "unknown plan id: Google_One_2tb", 0, nullptr},
      {"blank kept in the text", {" google_one_2tb"}, "unknown plan id:  google_one_2tb", 0, nullptr},
      {"first failing id wins", {"nope", "amazon_photos_2tb", "amazon_photos_5tb"}, "unknown plan id: nope", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = savings(app, c.ids);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["plans"].size(), c.ids.size());
    EXPECT_EQ((*r)["providers_label"], c.label);
    EXPECT_EQ((*r)["usd_per_year_cents"], c.cents);
    EXPECT_DOUBLE_EQ((*r)["usd_per_year"].get<double>(), static_cast<double>(c.cents) / 100.0);
    EXPECT_EQ((*r)["estimate"], true);
    std::vector<std::string> keys;
    for (auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"plans", "providers_label", "usd_per_year_cents", "usd_per_year",
                                              "estimate", "prices_as_of", "note"}));
  }
  auto r = savings(app, {"google_one_2tb", "amazon_photos_1tb"});
  // 15998 cents must print as 159.98. The comma in the expected text ends the number there, so a
  // longer rounding tail would not match.
  EXPECT_THAT(dump_json(*r), ::testing::HasSubstr("\"usd_per_year\":159.98,"));
}

}  // namespace
}  // namespace pm::app
