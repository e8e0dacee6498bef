#include "core/organize/geo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "core/organize/cluster.hpp"
#include "core/organize/place_count.hpp"

namespace pm::organize {
namespace {

struct Record {
  std::int16_t lat;  // hundredths of a degree
  std::int16_t lon;
  std::uint8_t place_class;
  std::string name;
  std::string country = "ZZ";
};

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A place table as the generator writes it; `count` overrides the header's
// record count.
std::vector<std::uint8_t> table(const std::vector<Record>& records, std::optional<std::uint32_t> count = {}) {
  std::vector<std::uint8_t> out = {'P', 'M', 'C', '2'};
  const std::uint32_t n = count.value_or(static_cast<std::uint32_t>(records.size()));
  put16(out, n & 0xffff);
  put16(out, n >> 16);
  for (const Record& r : records) {
    put16(out, static_cast<std::uint16_t>(r.lat));
    put16(out, static_cast<std::uint16_t>(r.lon));
    out.insert(out.end(), r.country.begin(), r.country.end());
    out.push_back(r.place_class);
    out.push_back(static_cast<std::uint8_t>(r.name.size()));
    out.insert(out.end(), r.name.begin(), r.name.end());
  }
  return out;
}

std::optional<std::string> name_near(const std::vector<std::uint8_t>& bytes, double lat, double lon,
                                     std::uint32_t max_records = 1000) {
  auto place = nearest_place_in(bytes, max_records, lat, lon);
  if (!place) return std::nullopt;
  return place->name;
}

// The farthest point due north of `from` still at most `km` away (see the
// clustering tests: from the equator it lands on `km` exactly).
double lat_north_within(LatLon from, double km) {
  double lat = from.lat + km / 6371.0 / 0.017453292519943295;
  while (distance_km(from, {lat, from.lon}) > km) lat = std::nextafter(lat, -90.0);
  while (distance_km(from, {std::nextafter(lat, 90.0), from.lon}) <= km) lat = std::nextafter(lat, 90.0);
  return lat;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NearestPlaceIn, QueriesInAndOutOfRange) {
  const auto null_island = table({{0, 5, 10, "Null"}});
  const auto pole = table({{8950, 0, 10, "North"}});
  const auto date_line = table({{1000, 17990, 10, "East"}});
  const struct {
    const char* name;
    const std::vector<std::uint8_t>& bytes;
    double lat, lon;
    std::optional<std::string> place;
  } cases[] = {
      {"(0, 0) is no position", null_island, 0.0, 0.0, std::nullopt},
      {"(0, 0.01) is looked up", null_island, 0.0, 0.01, "Null"},
      {"latitude 90 is accepted", pole, 90.0, 0.0, "North"},
      {"latitude 90.01 is not", pole, 90.01, 0.0, std::nullopt},
      {"longitude 180 is accepted", date_line, 10.0, 180.0, "East"},
      {"longitude 180.01 is not", date_line, 10.0, 180.01, std::nullopt},
      {"longitude -180.01 is not", date_line, 10.0, -180.01, std::nullopt},
      {"latitude not a number", pole, kNaN, 0.0, std::nullopt},
      {"longitude not a number", date_line, 10.0, kNaN, std::nullopt},
      {"infinite longitude", date_line, 10.0, kInf, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_near(c.bytes, c.lat, c.lon), c.place);
  }
}

TEST(NearestPlaceIn, CandidatesComeFromTheFiveByFiveCells) {
  const double edge = lat_north_within({0.0, 20.0}, 100.0);
  ASSERT_EQ(distance_km({0.0, 20.0}, {edge, 20.0}), 100.0);
  const struct {
    const char* name;
    std::vector<Record> records;
    double lat, lon;
    std::optional<std::string> place;
  } cases[] = {
      {"nearest at exactly 100 km", {{0, 2000, 10, "Edge"}}, edge, 20.0, "Edge"},
      {"nearest just beyond 100 km", {{0, 2000, 10, "Edge"}}, std::nextafter(edge, 90.0), 20.0, std::nullopt},
      {"west of 180 seen from the east", {{1000, 17950, 10, "West"}}, 10.0, -179.9, "West"},
      {"east of 180 seen from the west", {{1000, -17950, 10, "East"}}, 10.0, 179.9, "East"},
      // At 80° a degree of longitude is about 19 km: 58 km away, but three
      // cells east.
      {"three cells east at high latitude", {{8000, 1350, 10, "Far"}}, 80.0, 10.5, std::nullopt},
      {"two cells east at high latitude", {{8000, 1290, 10, "Near"}}, 80.0, 10.5, "Near"},
      {"nothing in the table", {}, 10.0, 10.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_near(table(c.records), c.lat, c.lon), c.place);
  }
}

TEST(NearestPlaceIn, MostProminentWithinTheLimit) {
  // Queries and places on the meridian 20° E near the equator, where 0.01°
  // is 1.112 km and distances are linear in latitude.
  const struct {
    const char* name;
    std::vector<Record> records;
    double lat;
    std::optional<std::string> place;
  } cases[] = {
      // 3.3 km and 7.8 km away: the limit is 3.3 + 5 = 8.3 km.
      {"equal classes: the nearer", {{43, 2000, 15, "Far"}, {53, 2000, 15, "Near"}}, 0.50, "Near"},
      {"the higher class within the limit", {{43, 2000, 16, "Far"}, {53, 2000, 15, "Near"}}, 0.50, "Far"},
      // dmin is under 5 km, so the limit is dmin + 5; the far place crosses
      // it when the query moves 22 m north.
      {"just inside dmin + 5", {{42, 2000, 16, "Far"}, {53, 2000, 15, "Near"}}, 0.4974, "Far"},
      {"just outside dmin + 5", {{42, 2000, 16, "Far"}, {53, 2000, 15, "Near"}}, 0.4976, "Near"},
      // dmin is over 5 km, so the limit is 2 × dmin, crossed at 0.50.
      {"just inside 2 × dmin", {{30, 2000, 16, "Far"}, {60, 2000, 15, "Near"}}, 0.4999, "Far"},
      {"just outside 2 × dmin", {{30, 2000, 16, "Far"}, {60, 2000, 15, "Near"}}, 0.5001, "Near"},
      // Half a degree north and south of the equator: the same distance.
      {"a full tie: the earlier record", {{50, 2000, 15, "First"}, {-50, 2000, 15, "Second"}}, 0.0, "First"},
      {"whichever it is", {{-50, 2000, 15, "First"}, {50, 2000, 15, "Second"}}, 0.0, "First"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_near(table(c.records), c.lat, 20.0), c.place);
  }
}

// The rule applied to every record of the five by five cells, measuring
// each: the search may skip places, never change the choice.
std::optional<std::string> measured_choice(const std::vector<Record>& records, double lat, double lon) {
  const auto cell = [](double d) { return static_cast<int>(std::floor(d)); };
  const auto lon_cells_apart = [](int a, int b) {
    const int d = ((b - a) % 360 + 360) % 360;
    return std::min(d, 360 - d);
  };
  std::vector<std::pair<std::size_t, double>> near;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const double plat = records[i].lat / 100.0, plon = records[i].lon / 100.0;
    if (std::abs(cell(plat) - cell(lat)) <= 2 && lon_cells_apart(cell(plon), cell(lon)) <= 2)
      near.emplace_back(i, distance_km({lat, lon}, {plat, plon}));
  }
  double dmin = std::numeric_limits<double>::infinity();
  for (const auto& [i, km] : near) dmin = std::min(dmin, km);
  if (!(dmin <= 100.0)) return std::nullopt;
  const double limit = std::max(2.0 * dmin, dmin + 5.0);
  std::optional<std::pair<std::size_t, double>> best;
  for (const auto& [i, km] : near) {
    if (km > limit) continue;
    const auto rank = [&](std::size_t r, double d) { return std::make_tuple(-records[r].place_class, d, r); };
    if (!best || rank(i, km) < rank(best->first, best->second)) best = std::pair(i, km);
  }
  return records[best->first].name;
}

TEST(NearestPlaceIn, SkippingFarPlacesKeepsTheChoice) {
  const struct {
    const char* name;
    double lat, lon;  // centre of the region
    double spread;    // degrees either side
    int places;
  } cases[] = {
      {"dense towns", 48.8, 2.3, 1.5, 400},
      {"across the 180° meridian", -17.0, 179.5, 2.5, 300},
      {"near the pole", 86.0, 10.0, 3.0, 300},
      {"sparse, mostly beyond 100 km", -30.0, 140.0, 4.0, 40},
  };
  std::uint64_t seed = 7;
  const auto next = [&seed](double lo, double hi) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  const auto wrap = [](double lon) { return lon >= 180.0 ? lon - 360.0 : lon < -180.0 ? lon + 360.0 : lon; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Record> records;
    for (int i = 0; i < c.places; ++i) {
      const double lat = std::clamp(next(c.lat - c.spread, c.lat + c.spread), -89.99, 89.99);
      const double lon = wrap(next(c.lon - c.spread, c.lon + c.spread));
      records.push_back({static_cast<std::int16_t>(std::lround(lat * 100)),
                         static_cast<std::int16_t>(std::min(17999L, std::lround(lon * 100))),
                         static_cast<std::uint8_t>(next(0, 4)), fmt::format("P{}", i)});
    }
    const auto bytes = table(records);
    for (int q = 0; q < 300; ++q) {
      const double lat = std::clamp(next(c.lat - c.spread, c.lat + c.spread), -90.0, 90.0);
      const double lon = wrap(next(c.lon - c.spread, c.lon + c.spread));
      SCOPED_TRACE(fmt::format("query {}, {}", lat, lon));
      ASSERT_EQ(name_near(bytes, lat, lon), measured_choice(records, lat, lon));
    }
  }
}

TEST(NearestPlaceIn, ReadsWholeRecordsUpToTheLimit) {
  // Beta outranks Alpha wherever both are decoded.
  const std::vector<Record> both = {{1000, 2000, 10, "Alpha"}, {1000, 2010, 20, "Beta"}};
  const auto whole = table(both);
  const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 2);  // Beta's name runs past the end
  auto stub = table({both[0]});
  stub.insert(stub.end(), {1, 2, 3, 4, 5, 6, 7});  // less than a record's head
  // A head whose name would run past the end, followed by bytes that would
  // read as Beta: reading stops at the head.
  auto overlong = table({both[0]});
  const auto beta = table({both[1]});
  overlong.insert(overlong.end(), {0, 0, 0, 0, 'Z', 'Z', 0, 200});
  overlong.insert(overlong.end(), beta.begin() + 8, beta.end());
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t max_records;
    std::optional<std::string> place;
  } cases[] = {
      {"whole table", whole, 1000, "Beta"},
      {"a cut record is dropped", cut, 1000, "Alpha"},
      {"a short tail is ignored", stub, 1000, "Alpha"},
      {"nothing is read past an overlong name", overlong, 1000, "Alpha"},
      {"the header's count is not consulted", table(both, 1), 1000, "Beta"},
      {"no more than the limit", whole, 1, "Alpha"},
      {"shorter than a header", {'P', 'M', 'C'}, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_near(c.bytes, 10.0, 20.05, c.max_records), c.place);
  }
}

TEST(NearestPlaceIn, DecodesTheRecordFields) {
  const auto bytes = table({{-5481, -6830, 14, "Ushuaia \xff", "A "}});
  const auto place = nearest_place_in(bytes, 10, -54.8, -68.3);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->lat, -5481 / 100.0);
  EXPECT_EQ(place->lon, -6830 / 100.0);
  EXPECT_EQ(place->place_class, 14);
  EXPECT_EQ(place->name, "Ushuaia \xef\xbf\xbd");  // invalid UTF-8 shown as U+FFFD
  EXPECT_EQ(place->country, "A");                  // white space trimmed
  EXPECT_EQ(place_label(*place), "Ushuaia \xef\xbf\xbd, A");
}

TEST(NearestPlace, ShippedTable) {
  const struct {
    const char* name;
    double lat, lon;
    std::optional<std::string> label;
  } cases[] = {
      {"central Paris", 48.8566, 2.3522, "Paris, FR"},
      // 0.6 km from Montrouge, 4.9 km from Paris: within 0.6 + 5 km.
      {"between a suburb and its city", 48.825, 2.315, "Paris, FR"},
      {"a suburb farther out keeps its name", 48.94, 2.35, "Saint-Denis, FR"},
      {"mid-ocean", 30.0, -40.0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto place = nearest_place(c.lat, c.lon);
    EXPECT_EQ(place ? std::optional(place_label(*place)) : std::nullopt, c.label);
  }
}

// The loader decodes no more than the generated count, so a table rebuilt
// without its count would lose places.
TEST(NearestPlace, ShippedTableMatchesItsCount) {
  const auto bytes = shipped_place_table();
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(std::memcmp(bytes.data(), "PMC2", 4), 0);
  const std::uint32_t count = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  EXPECT_EQ(count, kPlaceRecordCount);
  std::size_t at = 8;
  for (std::uint32_t i = 0; i < count && at + 8 <= bytes.size(); ++i) at += 8 + bytes[at + 7];
  EXPECT_EQ(at, bytes.size());
}

}  // namespace
}  // namespace pm::organize
