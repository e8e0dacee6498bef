#include "core/organize/geo.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/organize/cluster.hpp"
#include "core/organize/place_count.hpp"

extern "C" const std::uint8_t pm_places_data[];
extern "C" const std::uint8_t pm_places_end[];

namespace pm::organize {
namespace {

// Table layout (little-endian): "PMC2", u32 count, then records of i16
// latitude and i16 longitude in hundredths of a degree, two country bytes,
// u8 class, u8 name length n and n name bytes. Neither the magic nor the
// count is trusted: records are read while whole ones remain, up to the
// caller's limit, so a damaged table yields the places before the damage.
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kRecordHead = 8;
constexpr double kMaxDistanceKm = 100.0;

struct Gazetteer {
  std::vector<Place> places;
  // Key of a one-degree cell -> indices of its places, in table order.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells;
};

std::int32_t cell_coordinate(double degrees) {
  const double f = std::floor(degrees);
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

std::uint64_t cell_key(std::int32_t lat, std::int32_t lon) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(lat)) << 32 | static_cast<std::uint32_t>(lon);
}

double hundredths(std::span<const std::uint8_t> b, std::size_t at) {
  const auto raw = static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
  return static_cast<std::int16_t>(raw) / 100.0;
}

Gazetteer decode(std::span<const std::uint8_t> table, std::uint32_t max_records) {
  Gazetteer g;
  std::size_t at = kHeaderSize;
  while (g.places.size() < max_records && at <= table.size() && table.size() - at >= kRecordHead) {
    const std::size_t name_len = table[at + 7];
    if (table.size() - at - kRecordHead < name_len) break;  // the name runs past the end
    Place p;
    p.lat = hundredths(table, at);
    p.lon = hundredths(table, at + 2);
    const std::string_view country(reinterpret_cast<const char*>(table.data() + at + 4), 2);
    p.country = std::string(text::trim_white_space(text::lossy_utf8(country)));
    p.place_class = table[at + 6];
    p.name = text::lossy_utf8({reinterpret_cast<const char*>(table.data() + at + kRecordHead), name_len});
    g.places.push_back(std::move(p));
    at += kRecordHead + name_len;
  }
  for (std::size_t i = 0; i < g.places.size(); ++i) {
    const Place& p = g.places[i];
    g.cells[cell_key(cell_coordinate(p.lat), cell_coordinate(p.lon))].push_back(static_cast<std::uint32_t>(i));
  }
  return g;
}

bool valid_query(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (std::abs(lat) > 90.0 || std::abs(lon) > 180.0) return false;
  return !(lat == 0.0 && lon == 0.0);
}

std::optional<Place> choose(const Gazetteer& g, double lat, double lon) {
  struct Candidate {
    std::uint32_t index;
    double km;
  };
  std::vector<Candidate> candidates;
  const std::int32_t centre_lat = cell_coordinate(lat);
  const std::int32_t centre_lon = cell_coordinate(lon);
  // Five by five cells around the query, wrapping longitude across 180°;
  // latitude keys past the poles simply hold no places.
  for (std::int32_t dlat = -2; dlat <= 2; ++dlat) {
    for (std::int32_t dlon = -2; dlon <= 2; ++dlon) {
      std::int32_t key_lon = centre_lon + dlon;
      if (key_lon < -180) key_lon += 360;
      if (key_lon >= 180) key_lon -= 360;
      const auto cell = g.cells.find(cell_key(centre_lat + dlat, key_lon));
      if (cell == g.cells.end()) continue;
      for (std::uint32_t i : cell->second)
        candidates.push_back({i, distance_km({lat, lon}, {g.places[i].lat, g.places[i].lon})});
    }
  }
  double dmin = std::numeric_limits<double>::infinity();
  for (const Candidate& c : candidates)
    if (c.km < dmin) dmin = c.km;  // NaN never compares less
  if (!(dmin <= kMaxDistanceKm)) return std::nullopt;

  // A village beside a city is named by the city when the city is within
  // twice the village's distance, or within 5 km more.
  const double limit = std::max(2.0 * dmin, dmin + 5.0);
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    if (!(c.km <= limit)) continue;
    if (best == nullptr) {
      best = &c;
      continue;
    }
    const std::uint8_t cls = g.places[c.index].place_class;
    const std::uint8_t best_cls = g.places[best->index].place_class;
    if (cls != best_cls) {
      if (cls > best_cls) best = &c;
    } else if (c.km != best->km) {
      if (c.km < best->km) best = &c;
    } else if (c.index < best->index) {
      best = &c;
    }
  }
  return g.places[best->index];
}

}  // namespace

std::span<const std::uint8_t> shipped_place_table() {
  return {pm_places_data, static_cast<std::size_t>(pm_places_end - pm_places_data)};
}

std::optional<Place> nearest_place(double lat, double lon) {
  if (!valid_query(lat, lon)) return std::nullopt;
  // Decoded on the first lookup only; a function-local static is initialised
  // once even when several threads arrive together, and only read after.
  static const Gazetteer shipped = decode(shipped_place_table(), kPlaceRecordCount);
  return choose(shipped, lat, lon);
}

std::optional<Place> nearest_place_in(std::span<const std::uint8_t> table, std::uint32_t max_records, double lat,
                                      double lon) {
  if (!valid_query(lat, lon)) return std::nullopt;
  return choose(decode(table, max_records), lat, lon);
}

std::string place_label(const Place& place) { return fmt::format("{}, {}", place.name, place.country); }

}  // namespace pm::organize
