// Where the person's photos were taken and in which years: every photo and
// video the library keeps (or will keep), collapsed to unique photos, placed
// on a grid of half-degree cells and named through the built-in gazetteer.
// It only reads the job database and keeps nothing between calls.
//
// A photo is one asset (or one lone file). Its first row decides whether it
// is new: when that row's content id (BLAKE3, else "u" and the light key)
// already belongs to an earlier photo, the whole photo is dropped. Its
// position is the first of its rows that has one, and that position carries
// its row's year; the year filter looks at that year.
// Thread safety: a call uses the caller's connection for its whole length;
// the caller holds it (the command connection's lock) meanwhile.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/organize/geo.hpp"

namespace pm::lifemap {

inline constexpr double kCellDegrees = 0.5;

// One grid cell that holds photos: its centre (three decimals) and count.
struct MapPoint {
  double lat = 0;
  double lon = 0;
  std::uint64_t count = 0;
};

struct YearCount {
  std::int32_t year = 0;
  std::uint64_t count = 0;
};

struct LifeMap {
  std::vector<MapPoint> points;             // largest count first, then lat, then lon
  std::vector<std::string> country_codes;   // distinct, non-empty, ascending bytes
  std::vector<YearCount> years;             // every year with placed photos, whatever the filter
  std::optional<std::int32_t> year;         // the filter applied
  std::uint64_t photos_with_place = 0;
  std::uint64_t photos_total = 0;
  std::uint64_t countries = 0;
  std::uint64_t cities = 0;                 // distinct (country code, place name) pairs
  double cell_deg = kCellDegrees;
};

// The place that names a position, or none; `nearest_place` in the
// application, a small table in tests.
using PlaceLookup = std::function<std::optional<organize::Place>(double lat, double lon)>;

// The life map of job `job_id`, limited to `year` when given (everything
// but `years`). Fails with the database's text (a statement that cannot
// run, a column of an unexpected type); never a partial map.
[[nodiscard]] Result<LifeMap> build_life_map(db::JobDatabase& db, std::int64_t job_id,
                                             std::optional<std::int32_t> year);
// As above, naming places through `places` (asked once per 0.01° key).
[[nodiscard]] Result<LifeMap> build_life_map(db::JobDatabase& db, std::int64_t job_id,
                                             std::optional<std::int32_t> year, const PlaceLookup& places);

}  // namespace pm::lifemap
