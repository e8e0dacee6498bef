// The complete command table: every command module registers its commands
// here, so the window and the headless host serve the same set.
#pragma once
#include "app/dispatcher.hpp"

namespace pm::app {
CommandTable all_commands();
}  // namespace pm::app
