// The library plan's commands, synchronous, each holding the command
// connection from its lock to its reply and working on the current job:
// `organize_plan` answers the plan (the stored one while its inputs are
// unchanged, else one planned afresh); `organize_set_layout` stores the
// layout the person chose ("events" or "month") without planning again;
// `organize_rename_event` renames an event and answers the plan after it.
// Both plan replies carry the stored layout: "month" only for exactly that
// setting, "events" for anything else or none.
// Failures of a body are logged at ERROR and answered as their text (the
// rename's refusals among them); argument refusals are answered only.
// Thread safety: the bodies run on the command thread.
#pragma once

#include "app/dispatcher.hpp"

namespace pm::app {

// Registers `organize_plan`, `organize_set_layout` and `organize_rename_event`.
void register_organize_commands(CommandTable& table);

}  // namespace pm::app
