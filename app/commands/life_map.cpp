/*
 * Answers the figures of the life map and the outline they are drawn over. `life_map` reads the
 * optional year, builds the map under the command connection and shapes it with `life_map_json`,
 * while `world_outline` uses neither the job nor the database.
 */
#include "app/commands/life_map.hpp"

#include <fmt/format.h>

#include "app/state.hpp"
#include "core/base/log.hpp"
#include "core/cards/elements.hpp"

namespace pm::app {
namespace {

Result<Json> life_map(Call& c) {
  auto year = c.args().opt_int32("year");
  if (!year) return fail(std::move(year.error()));
  auto st = c.state();
  if (!st) return fail(std::move(st.error()));
  AppState& s = **st;
  // Declared outside the block so that the guard ends once the map is built; logging and JSON then
  // happen with the connection free.
  Result<lifemap::LifeMap> map;
  {
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    map = lifemap::build_life_map(**db, s.job_id, *year);
  }
  if (!map) {
    log_line("ERROR", map.error());
    return fail(std::move(map.error()));
  }
  return life_map_json(*map);
}

Result<Json> world_outline(Call&) {
  // The box follows the SVG order of left, top, width and height, so the outline's coordinates are
  // read on a canvas of the world's width and height.
  return Json{{"path", std::string(cards::world_outline_path())},
              {"view_box", fmt::format("0 0 {} {}", cards::kWorldWidth, cards::kWorldHeight)}};
}

}  // namespace

Json life_map_json(const lifemap::LifeMap& map) {
  Json points = Json::array();
  for (const auto& p : map.points) points.push_back(Json{{"lat", p.lat}, {"lon", p.lon}, {"count", p.count}});
  Json years = Json::array();
  for (const auto& y : map.years) years.push_back(Json{{"year", y.year}, {"count", y.count}});
  return Json{{"year", map.year ? Json(*map.year) : Json(nullptr)},
              {"points", std::move(points)},
              {"photos_with_place", map.photos_with_place},
              {"photos_total", map.photos_total},
              {"countries", map.countries},
              {"cities", map.cities},
              {"country_codes", map.country_codes},
              {"years", std::move(years)},
              {"cell_deg", map.cell_deg}};
}

void register_life_map_commands(CommandTable& table) {
  table.add("life_map", Mode::async, life_map);
  table.add("world_outline", Mode::sync, world_outline);
}

}  // namespace pm::app
