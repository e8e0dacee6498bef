/*
 * Stores a few photos in a fresh job state and checks the JSON that life_map and world_outline
 * answer through a real Dispatcher. Each photo becomes a file row with a place and a date plus a
 * "kept" ledger row, so the numbers expected below follow from the rows a test adds. Tests build
 * their own Harness, so no rows carry over from one to the next.
 */
#include "app/commands/life_map.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::app {
namespace {

struct Harness {
  test::TempDir data;
  App app{nullptr, nullptr};
  std::unique_ptr<Dispatcher> d;
  AppState* state = nullptr;
  Harness() {
    CommandTable t;
    register_life_map_commands(t);
    d = std::make_unique<Dispatcher>(app, std::move(t), 2);
    state = &app.manage(test::new_test_state(data));
    auto db = lock_db(*state);
    test::add_source(**db, state->job_id, 1, "/photos");
  }
  // The number n gives both the path and the hash: photo 1 is p1.jpg with 63 zeros and a 1. Use a
  // new n for each photo of a test, or two rows share both.
  void photo(int n, double lat, double lon, const char* date) {
    auto db = lock_db(*state);
    test::FileRow r;
    r.job_id = state->job_id;
    r.rel_path = fmt::format("p{}.jpg", n);
    r.blake3 = fmt::format("{:064x}", n);
    r.gps_lat = lat;
    r.gps_lon = lon;
    r.best_date = date;
    const auto id = test::add_file(**db, r);
    test::add_ledger(**db, state->job_id, id, "kept");
  }
};

// Returns the keys in the order the object holds them, so comparing with ElementsAre checks the
// order of the reply's keys as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(LifeMapCommand, AllYearsOrOne) {
  Harness h;
  h.photo(1, 48.8566, 2.3522, "2019-06-01T10:00:00");  // Paris
  h.photo(2, 48.8570, 2.3530, "2019-06-02T10:00:00");  // the same cell
  h.photo(3, 52.52, 13.405, "2021-03-01T10:00:00");    // Berlin
  h.photo(4, 35.6895, 139.6917, "2021-08-01T10:00:00");  // Tokyo

  auto all = h.d->call("life_map", Json::object());
  ASSERT_TRUE(all) << all.error();
  EXPECT_THAT(keys_of(*all), ::testing::ElementsAre("year", "points", "photos_with_place", "photos_total",
                                                    "countries", "cities", "country_codes", "years", "cell_deg"));
  EXPECT_TRUE((*all)["year"].is_null());
  // Points carry the middle of a 0.5 degree cell. Latitudes 48.8566 and 48.8570 lie between 48.5
  // and 49.0, so 48.75; longitudes 2.3522 and 2.3530 lie between 2.0 and 2.5, so 2.25.
  EXPECT_EQ((*all)["points"][0], (Json{{"lat", 48.75}, {"lon", 2.25}, {"count", 2}}));
  EXPECT_EQ((*all)["points"].size(), 3u);
  EXPECT_EQ((*all)["photos_with_place"], 4);
  EXPECT_EQ((*all)["photos_total"], 4);
  EXPECT_EQ((*all)["country_codes"], Json::array({"DE", "FR", "JP"}));
  EXPECT_EQ((*all)["countries"], 3);
  EXPECT_EQ((*all)["cities"], 3);
  EXPECT_EQ((*all)["years"], Json::array({Json{{"year", 2019}, {"count", 2}}, Json{{"year", 2021}, {"count", 2}}}));
  EXPECT_EQ((*all)["cell_deg"], 0.5);

  auto one = h.d->call("life_map", {{"year", 2021}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["year"], 2021);
  EXPECT_EQ((*one)["photos_with_place"], 2);
  EXPECT_EQ((*one)["country_codes"], Json::array({"DE", "JP"}));
  // The list of years ignores the chosen year, so it stays whole even for a year without photos.
  EXPECT_EQ((*one)["years"], (*all)["years"]);

  auto empty = h.d->call("life_map", {{"year", 2000}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["points"], Json::array());
  EXPECT_EQ((*empty)["country_codes"], Json::array());
  EXPECT_EQ((*empty)["photos_with_place"], 0);
  EXPECT_EQ((*empty)["photos_total"], 0);
  EXPECT_EQ((*empty)["years"], (*all)["years"]);
}

TEST(LifeMapCommand, YearMustBeAnInteger) {
  Harness h;
  // Text, a fraction, and 2^40, which is a whole number but too large for 32 bits.
  for (const Json& year : {Json("2019"), Json(2019.5), Json(std::int64_t{1} << 40)}) {
    SCOPED_TRACE(dump_json(year));
    auto r = h.d->call("life_map", {{"year", year}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::HasSubstr("invalid args `year` for command `life_map`"));
  }
}

TEST(WorldOutlineCommand, TheSameClosedOutlineEveryTime) {
  Harness h;
  auto a = h.d->call("world_outline", Json::object());
  auto b = h.d->call("world_outline", Json::object());
  ASSERT_TRUE(a && b);
  EXPECT_THAT(keys_of(*a), ::testing::ElementsAre("path", "view_box"));
  EXPECT_EQ((*a)["view_box"], "0 0 360 141");
  EXPECT_EQ(*a, *b);
  const std::string path = (*a)["path"];
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), 'M');
  EXPECT_EQ(path.back(), 'Z');
}

}  // namespace
}  // namespace pm::app
