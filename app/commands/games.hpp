// The photo games' commands, all asynchronous, each holding the command
// connection for its whole body and working on the current job:
// `game_twins` deals pairs of photos from the comparison's copy groups,
// `game_photos` deals dated and undated photos with their years,
// `game_feedback` keeps a note that a shown pair is or is not the same photo,
// and `game_suggest_year` keeps a guessed year as a date suggestion.
// Nothing here changes the plan. Every failure of a body, its own refusals
// included, is logged at ERROR and answered as its text; a poisoned
// connection answers the lock's text unlogged.
#pragma once
#include <cstdint>

#include "app/dispatcher.hpp"

namespace pm::app {

// Most pairs or photos of one kind dealt by one call.
inline constexpr std::uint32_t kMaxGameDeal = 200;

// Registers `game_twins`, `game_photos`, `game_feedback` and `game_suggest_year`.
void register_game_commands(CommandTable& table);

}  // namespace pm::app
