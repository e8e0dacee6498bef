#include "core/lifemap/life_map.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/base/text_pool.hpp"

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

// The content ids already taken by a photo. A million photos make a million
// ids: one flat open-addressed table of (hash, view into a text pool) keeps
// them in a few large blocks, where a node per id would cost an allocation
// and a cache miss each.
class ContentSet {
 public:
  // True when `text` was not in the set (it is now).
  bool insert(std::string_view text) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = std::hash<std::string_view>()(text);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.text.data() == nullptr) {
        slot = {h, pool_.add(text)};
        ++used_;
        return true;
      }
      if (slot.hash == h && slot.text == text) return false;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string_view text;  // a null data pointer marks a free slot
  };

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(slots_.size() * 2, 1024));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.text.data() == nullptr) continue;
      std::size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].text.data() != nullptr) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  TextPool pool_;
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
  // Rows come grouped by photo key, so a key is only ever met again on the
  // rows right after its first: the previous key and its fate (taken as
  // photo N, or refused) stand in for a map of every key seen.
  std::optional<std::int64_t> last_key;
  std::optional<std::size_t> last_photo;
  ContentSet taken;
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
    if (last_key == *key) {
      // A further file of the same photo (a live photo's video): it can
      // only give the position the first files lacked. A refused key stays
      // refused for all its rows.
      if (last_photo && !photos[*last_photo].position && position) photos[*last_photo].position = position;
      return {};
    }
    last_key = *key;
    last_photo.reset();
    // The photo is a copy when the content of its first file was taken.
    if (*content && !(*content)->empty() && !taken.insert(**content)) return {};
    last_photo = photos.size();
    photos.push_back({position, row_year});
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));

  LifeMap map;
  map.year = year;
  std::map<std::int32_t, std::uint64_t> years;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::uint64_t, PairHash> cells;
  // A rounded position's answer only ever adds to the sets of countries and
  // cities, so once it was asked, later photos there add nothing: the keys
  // asked are all the cache needs.
  std::unordered_set<std::pair<std::int64_t, std::int64_t>, PairHash> asked;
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
    if (!asked.insert(place_key).second) continue;
    if (auto place = places(at.lat, at.lon)) {
      if (!place->country.empty()) countries.insert(place->country);
      cities.emplace(std::move(place->country), std::move(place->name));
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
