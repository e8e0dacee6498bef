/*
 * Seeds photo rows into a job database, builds the life map from them and compares its totals,
 * grid points, years, countries and cities. A Row describes one file, seed() turns a list of them
 * into database rows, and build_life_map() is given the job id, an optional year and a place
 * lookup. The big table runs all its cases in one database under separate job ids, so a result
 * that leaked between jobs would show up as a wrong count. Most lookups go to a fake gazetteer
 * that depends on latitude alone; one test leaves the argument out and gets the built-in one.
 */
#include "core/lifemap/life_map.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::lifemap {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One file of the seeded job, with only what the life map reads.
struct Row {
  int asset = 0;  // files with the same non-zero number form one asset; the first is its primary
  std::optional<std::string> blake3;
  std::optional<std::string> light_key;
  std::optional<double> lat, lon;
  std::optional<std::string> date;
  std::string kind = "photo";
  int placeholder = 0;
  std::optional<std::string> outcome;  // ledger
  bool set_aside = false;
  // A date_effective row: its date and position override the file's.
  bool effective = false;
  std::optional<double> eff_lat, eff_lon;
  std::optional<std::string> eff_date;
  // Matched Takeout sidecars' positions, in sidecar id order.
  std::vector<std::pair<std::optional<double>, std::optional<double>>> sidecars;
};

void exec(db::JobDatabase& db, const std::string& sql) {
  auto done = db.exec(sql);
  ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

// Seventeen significant digits bring a double back unchanged, so a position on a cell edge stays
// in its cell.
std::string real_or_null(std::optional<double> v) { return v ? fmt::format("{:.17g}", *v) : "NULL"; }
// The text goes between the quotes as it stands, so a row's values must hold no single quote.
std::string text_or_null(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

// Source and job share one id, which gives each job its own source. Rows are inserted in list
// order, and the tests lean on that: the first file of an asset is its primary, and the first of
// two equal files is the one that counts.
void seed(db::JobDatabase& db, const std::vector<Row>& rows, std::int64_t job_id = 1) {
  test::add_source(db, job_id, job_id, fmt::format("/src{}", job_id));
  std::map<int, std::int64_t> primaries;
  int n = 0;
  for (const Row& r : rows) {
    test::FileRow f;
    f.job_id = job_id;
    f.source_id = job_id;
    f.rel_path = fmt::format("f{}.jpg", n++);
    f.blake3 = r.blake3;
    f.light_key = r.light_key;
    f.gps_lat = r.lat;
    f.gps_lon = r.lon;
    f.best_date = r.date;
    f.kind = r.kind;
    f.is_placeholder = r.placeholder;
    const std::int64_t id = test::add_file(db, f);
    if (r.asset != 0) {
      // emplace inserts just once per asset number, so `first` is true for the asset's first file
      // alone, and that file becomes the primary.
      auto [it, first] = primaries.emplace(r.asset, id);
      if (first)
        exec(db, fmt::format("INSERT INTO assets(id, job_id, kind, primary_file_id, rule, members) "
                             "VALUES({}, {}, 'live', {}, 'test', 2)",
                             r.asset + 100 * job_id, job_id, id));
      // Asset numbers restart in each job, so the id adds 100 times the job: asset 2 in job 5
      // becomes 502. This keeps ids apart while a case's numbers stay below 100. The asset row
      // above goes in before any file refers to it.
      exec(db, fmt::format("UPDATE files SET asset_id={} WHERE id={}", r.asset + 100 * job_id, id));
    }
    if (r.outcome) test::add_ledger(db, job_id, id, *r.outcome);
    if (r.set_aside)
      exec(db, fmt::format("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES({}, {}, {})", id,
                           job_id, id));
    // Values that are not set go in as NULL, which lets a case override the latitude and leave the
    // longitude to the file.
    if (r.effective)
      exec(db, fmt::format("INSERT INTO date_effective(file_id, job_id, date, precision, fixes, gps_lat, gps_lon) "
                           "VALUES({}, {}, {}, 'day', '', {}, {})",
                           id, job_id, text_or_null(r.eff_date), real_or_null(r.eff_lat), real_or_null(r.eff_lon)));
    int s = 0;
    for (const auto& [lat, lon] : r.sidecars) {
      test::FileRow json;
      json.job_id = job_id;
      json.source_id = job_id;
      // The photo is tied to its sidecar by matched_file_id below, not by name, so the name just
      // has to be unique within the source.
      json.rel_path = fmt::format("f{}.json{}", n, s++);
      json.kind = "sidecar";
      json.ext = "json";
      const std::int64_t json_id = test::add_file(db, json);
      test::SidecarRow side;
      side.job_id = job_id;
      side.file_id = json_id;
      side.geo_lat = lat;
      side.geo_lon = lon;
      const std::int64_t side_id = test::add_sidecar(db, side);
      // Sidecars are added one by one in list order, which is the id order the
      // first-usable-position rule is tested against.
      exec(db, fmt::format("UPDATE sidecars SET matched_file_id={} WHERE id={}", id, side_id));
    }
  }
}

// A small gazetteer: a place per band of latitude, one with no country.
std::optional<organize::Place> fake_places(double lat, double) {
  // Bands are half open and ignore longitude, so 48.1 and 48.9 are both Paris while 10 or 3.1 has
  // no place at all.
  if (lat >= 48 && lat < 49) return organize::Place{"Paris", "FR"};
  if (lat >= 45 && lat < 46) return organize::Place{"Lyon", "FR"};
  if (lat >= 41 && lat < 42) return organize::Place{"Rome", "IT"};
  if (lat >= -34 && lat < -33) return organize::Place{"Nowhere", ""};
  return std::nullopt;
}

// All four values end up set, even when empty: a "" date or hash is an empty text, which is a
// different input from the unset optional of a plain Row.
Row at(double lat, double lon, std::string date, std::string hash) {
  Row r;
  r.lat = lat;
  r.lon = lon;
  r.date = std::move(date);
  r.blake3 = std::move(hash);
  return r;
}

using Point = std::tuple<double, double, std::uint64_t>;
using Year = std::pair<std::int32_t, std::uint64_t>;

// The defaults describe the map of a job without photos. `codes` also gives the expected number of
// countries, while `cities` can be larger, since a place may have no country.
struct Expect {
  std::uint64_t total = 0;
  std::uint64_t with_place = 0;
  std::vector<Point> points;
  std::vector<Year> years;
  std::vector<std::string> codes;
  std::uint64_t cities = 0;
};

class LifeMapTest : public test::JobDatabaseTest {};

TEST_F(LifeMapTest, CountsUniquePlacedPhotos) {
  // The still is the primary and has a date but no position. The expected year is 2021, the
  // video's, so the date is read from the file that supplies the position and not from the
  // primary.
  Row live_still;  // a live photo's still without a position
  live_still.asset = 1;
  live_still.blake3 = "l1";
  live_still.date = "2020-05-01";
  Row live_video = at(48.1, 2.1, "2021-01-01", "l2");
  live_video.asset = 1;
  live_video.kind = "video";
  // The two files with light key "k" count as one, while the two with an empty hash count
  // separately, so the case expects 1 + 2 = 3 photos.
  Row no_hash_a;
  no_hash_a.light_key = "k";
  no_hash_a.lat = 48.1;
  no_hash_a.lon = 2.1;
  Row no_hash_b = no_hash_a;
  Row empty_hash_a = at(48.1, 2.1, "", "");
  Row empty_hash_b = empty_hash_a;
  // These three count as photos without a place. The years stay empty although two of them are
  // dated 2019, because the year counts take placed photos alone.
  Row zero = at(0, 0, "2019-01-01", "z");
  Row lat91 = at(91, 10, "2019-01-01", "n");
  Row lat_only;
  lat_only.blake3 = "o";
  lat_only.lat = 48.1;
  // Dropped as a copy even though a later file of it has a position.
  Row copy_first = at(41.5, 12.5, "2019", "same");
  // Its hash matches the file before it, so all of asset 2 goes, including the member with hash
  // "other" near Lyon. One photo in Rome remains.
  Row copy_asset = at(41.5, 12.5, "2019", "same");
  copy_asset.asset = 2;
  Row copy_asset_more = at(45.5, 4.5, "2019", "other");
  copy_asset_more.asset = 2;

  // Every row made here has a usable position and date and its own hash, so just the property set
  // afterwards can keep it out. Of the six, the one with outcome "kept" counts.
  auto excluded = [](Row r, const char* what) {
    r.blake3 = what;
    r.lat = 41.5;
    r.lon = 12.5;
    r.date = "2019";
    return r;
  };
  Row set_aside = excluded({}, "x1");
  set_aside.set_aside = true;
  Row duplicate = excluded({}, "x2");
  duplicate.outcome = "duplicate_of";
  Row kept = excluded({}, "x3");
  kept.outcome = "kept";
  Row sidecar_file = excluded({}, "x4");
  sidecar_file.kind = "sidecar";
  Row other_file = excluded({}, "x5");
  other_file.kind = "other";
  Row placeholder = excluded({}, "x6");
  placeholder.placeholder = 1;

  Row from_sidecar;
  from_sidecar.blake3 = "s";
  from_sidecar.date = "2018-01-01";
  // (0, 0) and a missing latitude are passed over, and the third entry is used. -33.6 / 0.5 is
  // -67.2, whose floor is -68, so the cell starts at -34 and its centre is -33.75. The Paris entry
  // after it must not be reached.
  from_sidecar.sidecars = {{0.0, 0.0}, {std::nullopt, 5.0}, {-33.6, 20.2}, {48.9, 2.2}};
  Row effective = at(10, 10, "1999-01-01", "e");
  effective.effective = true;
  effective.eff_lat = 45.2;
  effective.eff_date = "2017-03-03";  // the file's own longitude (10) stays

  // Expected points are cell centres: 48.1 / 0.5 floors to 96, so the cell starts at 48.0 and its
  // centre is 48.25. In the floor case, truncating -0.2 would give 0 and merge both photos into
  // one cell. With the 2019 filter the total is 3 because the unplaced (0, 0) photo is counted,
  // with_place is 2, and the years still list 2020.
  const struct {
    const char* name;
    std::vector<Row> rows;
    std::optional<std::int32_t> year;
    Expect expect;
  } cases[] = {
      {"a job without photos", {}, std::nullopt, {}},
      {"a live photo counts once, placed by the file that has a position",
       {live_still, live_video},
       std::nullopt,
       {1, 1, {{48.25, 2.25, 1}}, {{2021, 1}}, {"FR"}, 1}},
      {"equal light keys without a hash count once; empty content ids are never copies",
       {no_hash_a, no_hash_b, empty_hash_a, empty_hash_b},
       std::nullopt,
       {3, 3, {{48.25, 2.25, 3}}, {}, {"FR"}, 1}},
      {"(0, 0), latitude 91 and a latitude alone are no position",
       {zero, lat91, lat_only},
       std::nullopt,
       {3, 0, {}, {}, {}, 0}},
      {"a photo whose first file is a copy is dropped with all its files",
       {copy_first, copy_asset, copy_asset_more},
       std::nullopt,
       {1, 1, {{41.75, 12.75, 1}}, {{2019, 1}}, {"IT"}, 1}},
      {"set-aside, not kept, sidecar, other and placeholder files never count",
       {set_aside, duplicate, kept, sidecar_file, other_file, placeholder},
       std::nullopt,
       {1, 1, {{41.75, 12.75, 1}}, {{2019, 1}}, {"IT"}, 1}},
      {"the first matched sidecar with a real position; an empty country makes a city only",
       {from_sidecar},
       std::nullopt,
       {1, 1, {{-33.75, 20.25, 1}}, {{2018, 1}}, {}, 1}},
      {"the effective record's latitude and date win, the file's longitude fills in",
       {effective},
       std::nullopt,
       {1, 1, {{45.25, 10.25, 1}}, {{2017, 1}}, {"FR"}, 1}},
      {"cells by floor: -0.1 lies in cell -1, 0.0 in cell 0",
       {at(-0.1, 10.1, "", "a"), at(0.0, 10.1, "", "b")},
       std::nullopt,
       {2, 2, {{-0.25, 10.25, 1}, {0.25, 10.25, 1}}, {}, {}, 0}},
      {"points by count, then latitude, then longitude",
       {at(5.1, 7.1, "", "a"), at(3.1, 9.1, "", "b"), at(3.1, 1.1, "", "c"), at(5.1, 7.2, "", "d")},
       std::nullopt,
       {4, 4, {{5.25, 7.25, 2}, {3.25, 1.25, 1}, {3.25, 9.25, 1}}, {}, {}, 0}},
      {"years: 1800 and short or non-digit dates give none, 1801 counts",
       {at(48.1, 2.1, "1800-01-01", "a"), at(48.1, 2.1, "1801-01-01", "b"), at(48.1, 2.1, "201", "c"),
        at(48.1, 2.1, "2o19-01-01", "d"), at(48.1, 2.1, "2019-01-01", "e")},
       std::nullopt,
       {5, 5, {{48.25, 2.25, 5}}, {{1801, 1}, {2019, 1}}, {"FR"}, 1}},
      {"a year filter limits everything but the years",
       {at(48.1, 2.1, "2019-01-01", "a"), at(41.1, 12.1, "2020-01-01", "b"), at(45.1, 4.1, "2019-06-01", "c"),
        at(45.1, 4.1, "", "d"), zero},
       2019,
       {3, 2, {{45.25, 4.25, 1}, {48.25, 2.25, 1}}, {{2019, 2}, {2020, 1}}, {"FR"}, 2}},
      {"a year without photos", {at(48.1, 2.1, "2019-01-01", "a")}, 1990, {0, 0, {}, {{2019, 1}}, {}, 0}},
  };
  std::int64_t job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++job;  // each case its own job in the one database
    seed(db_, c.rows, job);
    // The lookup is injected, so the expected countries and cities do not depend on real place
    // data.
    auto map = build_life_map(db_, job, c.year, fake_places);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->photos_total, c.expect.total);
    EXPECT_EQ(map->photos_with_place, c.expect.with_place);
    std::vector<Point> points;
    // Exact comparison of doubles works here because the centres are odd multiples of 0.25, which
    // binary floating point holds without error.
    for (const auto& p : map->points) points.emplace_back(p.lat, p.lon, p.count);
    EXPECT_THAT(points, ElementsAreArray(c.expect.points));
    std::vector<Year> years;
    for (const auto& y : map->years) years.emplace_back(y.year, y.count);
    EXPECT_THAT(years, ElementsAreArray(c.expect.years));
    EXPECT_THAT(map->country_codes, ElementsAreArray(c.expect.codes));
    EXPECT_EQ(map->countries, c.expect.codes.size());
    EXPECT_EQ(map->cities, c.expect.cities);
    // The map hands back the filter it was built with, including none.
    EXPECT_EQ(map->year, c.year);
    EXPECT_EQ(map->cell_deg, 0.5);
  }
}

TEST_F(LifeMapTest, AsksTheGazetteerOncePerHundredthOfADegree) {
  // The hashes differ, so all five photos count and any saving in lookups comes from rounding.
  // Longitudes 2.101 and 2.099 both round to 210, where truncation would give 209 for the second
  // and a fourth lookup.
  seed(db_, {at(48.101, 2.101, "", "a"), at(48.104, 2.099, "", "b"), at(48.106, 2.1, "", "c"),
             at(-33.5, 20.1, "", "d"), at(-33.5, 20.1, "", "e")});
  std::map<std::pair<double, double>, int> asked;
  auto map = build_life_map(db_, 1, std::nullopt, [&](double lat, double lon) {
    ++asked[{lat, lon}];
    return fake_places(lat, lon);
  });
  ASSERT_TRUE(map) << map.error();
  // 48.101 and 48.104 share the key 4810; 48.106 rounds to 4811.
  EXPECT_EQ(asked.size(), 3u);
  for (const auto& [where, times] : asked) EXPECT_EQ(times, 1);
  // Two keys resolve to Paris, yet it counts as one city, so cities are told apart by place and
  // not by lookup.
  EXPECT_EQ(map->cities, 2u);  // Paris, and the place without a country
  EXPECT_THAT(map->country_codes, ElementsAre("FR"));
}

TEST_F(LifeMapTest, NamesPlacesWithTheShippedGazetteer) {
  seed(db_, {at(48.8566, 2.3522, "2019-07-14", "paris"), at(35.6762, 139.6503, "2020-01-01", "tokyo"),
             at(-33.8688, 151.2093, "2021-01-01", "sydney")});
  auto map = build_life_map(db_, 1, std::nullopt);
  ASSERT_TRUE(map) << map.error();
  // The photos go in as Paris, Tokyo, Sydney, while the codes come out in alphabetical order.
  EXPECT_THAT(map->country_codes, ElementsAre("AU", "FR", "JP"));
  EXPECT_EQ(map->countries, 3u);
  EXPECT_EQ(map->cities, 3u);
}

TEST_F(LifeMapTest, AColumnOfTheWrongTypeFailsTheWholeMap) {
  seed(db_, {at(48.1, 2.1, "2019", "a")});
  // The latitude becomes text. The build has to report this rather than treat the photo as one
  // without a position, which would give a plausible but wrong count.
  exec(db_, "UPDATE files SET gps_lat='north' WHERE blake3='a'");
  auto map = build_life_map(db_, 1, std::nullopt, fake_places);
  ASSERT_FALSE(map);
  EXPECT_THAT(map.error(), ::testing::HasSubstr("Invalid column type"));
}

}  // namespace
}  // namespace pm::lifemap
