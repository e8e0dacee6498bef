// The library folder commands, synchronous, on the current job and the
// command connection: `plan_space` answers the space plan for a candidate
// folder (argument `library`, optional) or for the job's library, storing
// nothing; `set_library` checks a folder (argument `path`), stores the
// resolved folder as the job's setting `library` and answers the plan for
// it. Neither the data folder nor anything inside or around it may become
// the library, and the folder cannot change once the build has started.
#pragma once

#include "app/dispatcher.hpp"

namespace pm::app {

// Registers `plan_space` and `set_library`.
void register_library_commands(CommandTable& table);

}  // namespace pm::app
