// The page's life map: `life_map` answers the current job's map (all years
// or one), `world_outline` the land the page draws under the dots. Both
// only read.
#pragma once
#include "app/dispatcher.hpp"
#include "core/base/json.hpp"
#include "core/lifemap/life_map.hpp"

namespace pm::app {

// The map as the page reads it, keys in a fixed order.
Json life_map_json(const lifemap::LifeMap& map);

// Registers `life_map` and `world_outline`.
void register_life_map_commands(CommandTable& table);

}  // namespace pm::app
