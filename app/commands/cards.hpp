// The share-card commands: `render_card` draws a preview into the cards
// folder (served to the page by the card scheme), `copy_card` renders one
// and answers "not_supported" (no image goes on the clipboard), `save_card`
// writes the card where the person chose and `share_card` also shows it
// selected in the file manager.
//
// A chosen path is checked before anything is drawn: absolute (a leading
// "/"), ".png" added unless the name ends in it (any case), a folder that
// exists, and that folder inside no source and not in the library, judged
// on resolved paths component by component, bytes compared exactly. The
// write itself never replaces a file ("exists"). Saved cards join
// AppState.revealable, so the file manager may be asked to show them.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "app/card_inputs.hpp"
#include "app/dispatcher.hpp"

namespace pm::app {

// The target name: kept when it ends in ".png" (any case; a dot that starts
// the name starts no extension), else ".png" appended.
std::string card_target_name(std::string_view path);

// Reads the card options in their fixed order: kind, size, planIds, year,
// collageFileIds.
[[nodiscard]] Result<CardOptions> read_card_options(const Args& args);

// Registers `render_card`, `copy_card`, `save_card` and `share_card`.
void register_card_commands(CommandTable& table);

}  // namespace pm::app
