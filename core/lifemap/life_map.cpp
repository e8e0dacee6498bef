#include "core/lifemap/life_map.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pm::lifemap {
namespace {

// The kept photos and videos of a job, one row per file, grouped by photo
// key (an asset's primary file, else the file itself), lowest file first.
// Each coordinate comes from the effective record, else the file, else its
// first matched sidecar with a real position; the two are coalesced apart.
constexpr std::string_view kRowsSql =
    "SELECT coalesce(a.primary_file_id, f.id), coalesce(f.blake3, 'u' || f.light_key),\n"
    "coalesce(de.gps_lat, f.gps_lat, (SELECT s.geo_lat FROM sidecars s WHERE s.matched_file_id=f.id AND s.geo_lat IS "
    "NOT NULL AND NOT (s.geo_lat=0 AND s.geo_lon=0) ORDER BY s.id LIMIT 1)),\n"
    "coalesce(de.gps_lon, f.gps_lon, (SELECT s.geo_lon FROM sidecars s WHERE s.matched_file_id=f.id AND s.geo_lat IS "
    "NOT NULL AND NOT (s.geo_lat=0 AND s.geo_lon=0) ORDER BY s.id LIMIT 1)),\n"
    "coalesce(de.date, f.best_date)\n"
    "FROM files f\n"
    "LEFT JOIN ledger l ON l.file_id=f.id\n"
    "LEFT JOIN assets a ON a.id=f.asset_id\n"
    "LEFT JOIN date_effective de ON de.file_id=f.id\n"
    "WHERE f.job_id=?1 AND f.kind IN ('photo','video') AND f.is_placeholder=0\n"
    "AND (l.outcome IS NULL OR l.outcome='kept')\n"
    "AND NOT EXISTS(SELECT 1 FROM apply_set_aside x WHERE x.file_id=f.id)\n"
    "ORDER BY coalesce(a.primary_file_id, f.id), f.id";

struct Position {
  double lat = 0;
  double lon = 0;
  std::optional<std::int32_t> year;  // of the row that gave the position
};

struct Photo {
  std::optional<Position> position;
  std::optional<std::int32_t> year;  // of the photo's first row
};

struct PairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
    return std::hash<std::int64_t>()(p.first) * 0x9E3779B97F4A7C15ull ^ std::hash<std::int64_t>()(p.second);
  }
};

// The year a date text starts with: four ASCII digits forming a year after
// 1800; anything else (a short text, "18xx" placeholders) has none.
std::optional<std::int32_t> year_of(std::optional<std::string_view> date) {
  if (!date || date->size() < 4) return std::nullopt;
  std::int32_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*date)[i];
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  if (year <= 1800) return std::nullopt;
  return year;
}

std::optional<Position> position_of(std::optional<double> lat, std::optional<double> lon,
                                    std::optional<std::int32_t> year) {
  if (!lat || !lon) return std::nullopt;
  if (!std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  // (0, 0) is what a camera without a fix writes, not a place.
  if (*lat == 0 && *lon == 0) return std::nullopt;
  return Position{*lat, *lon, year};
}

double three_decimals(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

Result<LifeMap> build_life_map(db::JobDatabase& db, std::int64_t job_id, std::optional<std::int32_t> year) {
  return build_life_map(db, job_id, year, [](double lat, double lon) { return organize::nearest_place(lat, lon); });
}

Result<LifeMap> build_life_map(db::JobDatabase& db, std::int64_t job_id, std::optional<std::int32_t> year,
                               const PlaceLookup& places) {
  auto stmt = db.prepare(kRowsSql);
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id);

  std::vector<Photo> photos;
  std::unordered_map<std::int64_t, std::size_t> index;
  std::unordered_set<std::int64_t> seen;
  std::unordered_set<std::string> taken;
  auto walked = stmt->for_each_row([&](db::Statement& row) -> Result<void> {
    auto key = row.strict_int64(0);
    if (!key) return fail(std::move(key.error()));
    auto content = row.strict_opt_text_view(1);
    if (!content) return fail(std::move(content.error()));
    auto lat = row.strict_opt_real(2);
    if (!lat) return fail(std::move(lat.error()));
    auto lon = row.strict_opt_real(3);
    if (!lon) return fail(std::move(lon.error()));
    auto date = row.strict_opt_text_view(4);
    if (!date) return fail(std::move(date.error()));

    const auto row_year = year_of(*date);
    const auto position = position_of(*lat, *lon, row_year);
    if (const auto it = index.find(*key); it != index.end()) {
      // A further file of a photo already taken (a live photo's video):
      // it can only give the position the first files lacked.
      Photo& photo = photos[it->second];
      if (!photo.position && position) photo.position = position;
      return {};
    }
    // A key refused once (its content belonged to an earlier photo) stays
    // refused for all its rows.
    if (!seen.insert(*key).second) return {};
    if (*content && !(*content)->empty() && !taken.emplace(**content).second) return {};
    index.emplace(*key, photos.size());
    photos.push_back({position, row_year});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));

  LifeMap map;
  map.year = year;
  std::map<std::int32_t, std::uint64_t> years;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::uint64_t, PairHash> cells;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::optional<organize::Place>, PairHash> place_cache;
  std::set<std::string> countries;
  std::set<std::pair<std::string, std::string>> cities;
  for (const Photo& photo : photos) {
    if (photo.position && photo.position->year) ++years[*photo.position->year];
    const auto effective_year = photo.position ? photo.position->year : photo.year;
    if (!year || effective_year == year) ++map.photos_total;
    if (!photo.position || (year && photo.position->year != year)) continue;

    const Position& at = *photo.position;
    ++map.photos_with_place;
    ++cells[{static_cast<std::int64_t>(std::floor(at.lat / kCellDegrees)),
             static_cast<std::int64_t>(std::floor(at.lon / kCellDegrees))}];
    // Photos within 0.01° of each other share one gazetteer answer.
    const std::pair<std::int64_t, std::int64_t> place_key{std::llround(at.lat * 100), std::llround(at.lon * 100)};
    auto cached = place_cache.find(place_key);
    if (cached == place_cache.end()) cached = place_cache.emplace(place_key, places(at.lat, at.lon)).first;
    if (const auto& place = cached->second) {
      if (!place->country.empty()) countries.insert(place->country);
      cities.emplace(place->country, place->name);
    }
  }

  for (const auto& [y, count] : years) map.years.push_back({y, count});
  map.points.reserve(cells.size());
  for (const auto& [cell, count] : cells) {
    map.points.push_back({three_decimals((static_cast<double>(cell.first) + 0.5) * kCellDegrees),
                          three_decimals((static_cast<double>(cell.second) + 0.5) * kCellDegrees), count});
  }
  std::sort(map.points.begin(), map.points.end(), [](const MapPoint& a, const MapPoint& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.lat != b.lat) return a.lat < b.lat;
    return a.lon < b.lon;
  });
  map.country_codes.assign(countries.begin(), countries.end());
  map.countries = map.country_codes.size();
  map.cities = cities.size();
  map.cell_deg = kCellDegrees;
  return map;
}

}  // namespace pm::lifemap
