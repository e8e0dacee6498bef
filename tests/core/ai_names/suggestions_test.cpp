/*
 * Checks how an answer about an event becomes a suggested name and folder, and how suggestions
 * live in the database. The pure text functions are driven by a table in which the name from one
 * call feeds the folder call. SuggestionStoreTest then stores suggestions for plan events and
 * loads them back, checking which rows a second store may replace, the order of the list and that
 * rows of another job stay out of it. The two events inserted in its SetUp are the plan that
 * stored keys are matched against.
 */
#include "core/ai_names/suggestions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/job_db.hpp"

namespace pm::ai_names {
namespace {

// Fills the fields these tests need and leaves the others at their defaults. The start is passed
// through as it is, so a test can hand in a short or damaged date.
organize::PlanEvent plan_event(std::string key, std::string start, std::optional<std::string> place) {
  organize::PlanEvent e;
  e.key = std::move(key);
  e.start = std::move(start);
  e.place = std::move(place);
  e.source = "cluster";
  return e;
}

// The name is the answer plus the place up to its first comma, trimmed, unless that part is blank
// or already occurs in the answer ignoring case, accented letters included. The folder is year,
// slash, date, space, name, with the date taken from the first ten bytes of the start: "2019-07-14
// 10:02:11" gives "2019/2019-07-14 Birthday Lyon".
TEST(SuggestedNames, WhatPlaceAndDate) {
  struct Case {
    const char* name;
    std::string what;
    std::optional<std::string> place;
    std::string start;
    std::string want_name, want_folder;
  };
  // Two rows probe the date cut. "2021-05" is too short. In the row with \xC3\xA9 the tenth byte
  // is the first half of a two-byte character, so the cut would leave broken UTF-8. Both lose year
  // and date together and give "/Picnic". The hyphens of "Back-to-school" turn into spaces.
  const Case cases[] = {
      {"place up to its comma", "Birthday", "Lyon, France", "2019-07-14 10:02:11", "Birthday Lyon",
       "2019/2019-07-14 Birthday Lyon"},
      {"answer already names the place", "Lyon food market", "Lyon, France", "2019-07-14", "Lyon food market",
       "2019/2019-07-14 Lyon food market"},
      {"place matched ignoring case", "Day in LYON", "lyon", "2019-07-14", "Day in LYON",
       "2019/2019-07-14 Day in LYON"},
      {"no place", "Back-to-school", std::nullopt, "2020-09-01T08:00:00", "Back to school",
       "2020/2020-09-01 Back to school"},
      {"blank place part", "Picnic", " , Somewhere", "2021-05-02", "Picnic", "2021/2021-05-02 Picnic"},
      {"place trimmed", "Picnic", "  Annecy  ", "2021-05-02", "Picnic Annecy", "2021/2021-05-02 Picnic Annecy"},
      {"non-ASCII place lowered fully", "Fête à ÉVIAN", "Évian", "2021-05-02", "Fête à ÉVIAN",
       "2021/2021-05-02 Fête à ÉVIAN"},
      {"short start has no date", "Picnic", std::nullopt, "2021-05", "Picnic", "/Picnic"},
      {"start cut inside a character", "Picnic", std::nullopt, "2021-05-0\xC3\xA9", "Picnic", "/Picnic"},
      {"start of exactly ten bytes", "Picnic", std::nullopt, "2021-05-02", "Picnic", "2021/2021-05-02 Picnic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = suggested_name(c.what, c.place);
    EXPECT_EQ(name, c.want_name);
    // Takes the name just computed rather than the wanted one, as the two functions are meant to
    // be chained.
    EXPECT_EQ(suggested_folder(c.start, name), c.want_folder);
  }
}

// Unlike a suggested name, the label keeps the place whole, comma and country included. Without a
// place there is no trailing space, but without a usable date the space before the place stays,
// hence " Lyon".
TEST(EventLabel, DateThenWholePlace) {
  EXPECT_EQ(event_label(plan_event("k", "2019-07-14 10:02:11", "Lyon, France")), "2019-07-14 Lyon, France");
  EXPECT_EQ(event_label(plan_event("k", "2019-07-14 10:02:11", std::nullopt)), "2019-07-14");
  EXPECT_EQ(event_label(plan_event("k", "2019", "Lyon")), " Lyon");
}

class SuggestionStoreTest : public test::JobDatabaseTest {
 protected:
  // One event has a place and the other has NULL. The later event is inserted first and with the
  // higher id, so insertion order alone would not give the order the list test expects.
  void SetUp() override {
    JobDatabaseTest::SetUp();
    ASSERT_TRUE(db_.exec(
        "INSERT INTO organize_events(id, job_id, key, name, start_date, end_date, files, assets, samples, source, "
        "place) VALUES (5, 1, 'n:2019:b', 'b', '2019-07-14', '2019-07-14', 1, 1, '[]', 'place', 'Lyon, France'),"
        "(3, 1, 'c:9', 'c', '2018-01-02', '2018-01-02', 1, 1, '[]', 'cluster', NULL)"));
  }

  // Goes through load_ai_suggestions, so the rows are seen as callers see them. A missing key is
  // reported as a failure and an empty row returned, which lets the caller's checks print what
  // they got.
  AiSuggestionRow row_of(const std::string& key) {
    auto rows = load_ai_suggestions(db_, 1);
    EXPECT_TRUE(rows) << rows.error();
    for (auto& r : *rows)
      if (r.key == key) return r;
    ADD_FAILURE() << "no row " << key;
    return {};
  }
};

// Each round stores "Birthday" with hash h1, forces a status, then stores "Picnic" with hash h2
// for the same event. A pending row must take over the new text, name, folder and hash together; a
// row already decided must keep all four.
TEST_F(SuggestionStoreTest, DecidedRowsAreKeptAndPendingOnesReplaced) {
  struct Case {
    const char* name;
    const char* status;
    bool replaced;
  };
  const Case cases[] = {
      {"pending", "pending", true},
      {"accepted", "accepted", false},
      {"edited", "edited", false},
      {"rejected", "rejected", false},
  };
  const auto event = plan_event("n:2019:b", "2019-07-14", "Lyon, France");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every round with an empty table. Otherwise the decided row of the round before would
    // block the first store, and the hash query below relies on there being a single row.
    ASSERT_TRUE(db_.exec("DELETE FROM ai_name_suggestions"));
    ASSERT_TRUE(store_ai_suggestion(db_, 1, event, "Birthday", "h1"));
    // The CASE has no ELSE, so final_name is set for accepted and edited rows and becomes NULL for
    // pending and rejected ones.
    ASSERT_TRUE(db_.exec(std::string("UPDATE ai_name_suggestions SET status='") + c.status +
                         "', final_name=CASE WHEN '" + c.status + "' IN ('accepted','edited') THEN 'Mine' END"));
    // Must succeed for decided rows as well: leaving such a row alone is not an error.
    ASSERT_TRUE(store_ai_suggestion(db_, 1, event, "Picnic", "h2"));
    const auto row = row_of("n:2019:b");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.what, c.replaced ? "Picnic" : "Birthday");
    EXPECT_EQ(row.name, c.replaced ? "Picnic Lyon" : "Birthday Lyon");
    EXPECT_EQ(row.folder, c.replaced ? "2019/2019-07-14 Picnic Lyon" : "2019/2019-07-14 Birthday Lyon");
    // SQL compares the hash and yields 1 or 0, so the test needs no text query.
    auto hash = db_.query_int64("SELECT sheet_hash='h2' FROM ai_name_suggestions");
    ASSERT_TRUE(hash && *hash);
    EXPECT_EQ(**hash, c.replaced ? 1 : 0);
  }
}

// The stores run in an order that matches neither the plan nor the keys, so the result has to come
// from sorting. Events still in the plan come first, in plan order; the two keys without an event
// follow alphabetically, "a:gone" before "z:gone".
TEST_F(SuggestionStoreTest, ListedInPlanOrderThenGoneEventsByKey) {
  ASSERT_TRUE(store_ai_suggestion(db_, 1, plan_event("z:gone", "2017-01-01", std::nullopt), "Zoo", "h"));
  ASSERT_TRUE(store_ai_suggestion(db_, 1, plan_event("n:2019:b", "2019-07-14", "Lyon, France"), "Birthday", "h"));
  ASSERT_TRUE(store_ai_suggestion(db_, 1, plan_event("a:gone", "2016-01-01", "Paris"), "Park", "h"));
  ASSERT_TRUE(store_ai_suggestion(db_, 1, plan_event("c:9", "2018-01-02", std::nullopt), "Snow day", "h"));
  // The same key under job 2 must neither replace job 1's row nor appear in its list.
  ASSERT_TRUE(store_ai_suggestion(db_, 2, plan_event("c:9", "2018-01-02", std::nullopt), "Other job", "h"));
  auto rows = load_ai_suggestions(db_, 1);
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> keys;
  for (const auto& r : *rows) keys.push_back(r.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("c:9", "n:2019:b", "a:gone", "z:gone"));
  EXPECT_EQ((*rows)[1].start, "2019-07-14");
  EXPECT_EQ((*rows)[1].place, "Lyon, France");
  EXPECT_EQ((*rows)[1].status, "pending");
  EXPECT_EQ((*rows)[1].final_name, std::nullopt);
  // Start and place are read from the plan's event, so a suggestion whose event is gone has
  // neither, although "2016-01-01" and "Paris" were passed when it was stored. The name was fixed
  // at that time and still contains the place.
  EXPECT_EQ((*rows)[2].start, "");
  EXPECT_EQ((*rows)[2].place, std::nullopt);
  EXPECT_EQ((*rows)[2].name, "Park Paris");

  // Limited to job 1, so job 2's row for the same key stays pending. A rejection counts as a
  // decision; the three pending rows of job 1 must not be listed.
  ASSERT_TRUE(db_.exec("UPDATE ai_name_suggestions SET status='rejected' WHERE key='c:9' AND job_id=1"));
  auto decided = decided_ai_keys(db_, 1);
  ASSERT_TRUE(decided);
  EXPECT_THAT(*decided, ::testing::ElementsAre("c:9"));
}

// Each of the three functions has to hand the failure back; an empty list from a load would look
// like a job without suggestions.
TEST_F(SuggestionStoreTest, DatabaseErrorsAreReturned) {
  ASSERT_TRUE(db_.exec("DROP TABLE ai_name_suggestions"));
  EXPECT_FALSE(store_ai_suggestion(db_, 1, plan_event("c:9", "2018-01-02", std::nullopt), "Picnic", "h"));
  EXPECT_FALSE(load_ai_suggestions(db_, 1));
  EXPECT_FALSE(decided_ai_keys(db_, 1));
}

}  // namespace
}  // namespace pm::ai_names
