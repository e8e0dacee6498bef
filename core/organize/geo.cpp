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
// As distance_km uses them.
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kEarthDiameterKm = 12742.0;
constexpr double kPi = 3.141592653589793;

struct Gazetteer {
  std::vector<Place> places;
  std::vector<double> cos_lat;  // of each place, as distance_km computes it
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
    g.cos_lat.push_back(std::cos(p.lat * kRadiansPerDegree));
    g.cells[cell_key(cell_coordinate(p.lat), cell_coordinate(p.lon))].push_back(static_cast<std::uint32_t>(i));
  }
  return g;
}

bool valid_query(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (std::abs(lat) > 90.0 || std::abs(lon) > 180.0) return false;
  return !(lat == 0.0 && lon == 0.0);
}

// A lower bound of distance_km between points |dlat| and |dlon| degrees
// apart whose latitudes have the cosines given (at least the true ones):
// sin x >= x - x³/6 on [0, π/2] and asin y >= y bound the haversine from
// below, and the small slack covers the rounding of either computation.
// Only cells and places whose bound stays within reach are measured
// exactly, so the choice is the one that measuring every place would make.
double distance_floor_km(double dlat_deg, double dlon_deg, double cos_lat1, double cos_lat2) {
  double dlon = std::abs(dlon_deg);
  if (dlon >= 360.0) dlon = std::fmod(dlon, 360.0);
  if (dlon > 180.0) dlon = 360.0 - dlon;
  const double a = std::min(std::abs(dlat_deg), 180.0) * kRadiansPerDegree / 2;
  const double b = dlon * kRadiansPerDegree / 2;
  const double sa = a - a * a * a / 6;
  const double sb = b - b * b * b / 6;
  const double h = sa * sa + std::max(0.0, cos_lat1 * cos_lat2) * sb * sb;
  return kEarthDiameterKm * std::sqrt(std::min(1.0, h)) * (1 - 1e-9) - 1e-9;
}

// Degrees between two longitudes the short way round.
double lon_gap(double a, double b) {
  double d = std::abs(a - b);
  if (d >= 360.0) d = std::fmod(d, 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

// The bound for any place of the one-degree cell (lat_cell, lon_cell). A
// cell off the globe (a damaged table) is always searched.
double cell_floor_km(std::int32_t lat_cell, std::int32_t lon_cell, double lat, double lon, double cos_lat) {
  if (lat_cell < -90 || lat_cell >= 90) return 0.0;
  const double lo = lat_cell, hi = lo + 1.0;
  const double dlat = std::max({0.0, lo - lat, lat - hi});
  const double west = lon_cell, east = west + 1.0;
  const double dlon = lon >= west && lon <= east ? 0.0 : std::min(lon_gap(lon, west), lon_gap(lon, east));
  // The cosine is smallest at the edge farther from the equator.
  const double edge = std::max(std::abs(lo), std::abs(hi));
  return distance_floor_km(dlat, dlon, cos_lat, std::cos(edge * kRadiansPerDegree));
}

std::optional<Place> choose(const Gazetteer& g, double lat, double lon) {
  const double cos_lat = std::cos(lat * kRadiansPerDegree);
  const std::int32_t centre_lat = cell_coordinate(lat);
  const std::int32_t centre_lon = cell_coordinate(lon);
  // Five by five cells around the query, wrapping longitude across 180°;
  // latitude keys past the poles simply hold no places. The places of the
  // cells within `reach` (by the bound) are handed to `visit` with their
  // own bound; the centre cell comes first, as its nearest place usually
  // bounds the search of the others.
  const auto for_each_near = [&](const double& reach, auto visit) {
    for (std::int32_t step = 0; step < 25; ++step) {
      const std::int32_t k = step == 0 ? 12 : (step <= 12 ? step - 1 : step);
      const std::int32_t lat_cell = centre_lat + k / 5 - 2;
      std::int32_t lon_cell = centre_lon + k % 5 - 2;
      if (lon_cell < -180) lon_cell += 360;
      if (lon_cell >= 180) lon_cell -= 360;
      if (!(cell_floor_km(lat_cell, lon_cell, lat, lon, cos_lat) <= reach)) continue;
      const auto cell = g.cells.find(cell_key(lat_cell, lon_cell));
      if (cell == g.cells.end()) continue;
      for (std::uint32_t i : cell->second) {
        const Place& p = g.places[i];
        const double floor =
            std::abs(p.lat) <= 90.0 ? distance_floor_km(p.lat - lat, p.lon - lon, cos_lat, g.cos_lat[i]) : 0.0;
        if (floor <= reach) visit(i, distance_km({lat, lon}, {p.lat, p.lon}));
      }
    }
  };
  double dmin = std::numeric_limits<double>::infinity();
  for_each_near(dmin, [&](std::uint32_t, double km) {
    if (km < dmin) dmin = km;  // NaN never compares less
  });
  if (!(dmin <= kMaxDistanceKm)) return std::nullopt;

  // A village beside a city is named by the city when the city is within
  // twice the village's distance, or within 5 km more.
  const double limit = std::max(2.0 * dmin, dmin + 5.0);
  struct Best {
    std::uint32_t index;
    double km;
  };
  std::optional<Best> best;
  for_each_near(limit, [&](std::uint32_t i, double km) {
    if (!(km <= limit)) return;
    if (!best) {
      best = Best{i, km};
      return;
    }
    const std::uint8_t cls = g.places[i].place_class;
    const std::uint8_t best_cls = g.places[best->index].place_class;
    if (cls != best_cls) {
      if (cls > best_cls) best = Best{i, km};
    } else if (km != best->km) {
      if (km < best->km) best = Best{i, km};
    } else if (i < best->index) {
      best = Best{i, km};
    }
  });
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
