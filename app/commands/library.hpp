// The library folder commands, synchronous, on the current job and the
// command connection: `plan_space` answers the space plan for a candidate
// folder (argument `library`, optional) or for the job's library, storing
// nothing; `set_library` checks a folder (argument `path`), stores the
// resolved folder as the job's setting `library` and answers the plan for
// it. Neither the data folder nor anything inside or around it may become
// the library, and the folder cannot change once the build has started.
#pragma once

#include "app/dispatcher.hpp"
#include "core/library/space_plan.hpp"

namespace pm::app {

// Mount points and device identities from the system's mount table, read
// afresh on the first question: a disk mounted a moment ago counts.
library::VolumeQueries system_volume_queries();

// The reply layout of a space plan; paths as valid UTF-8 text.
Json space_plan_json(const library::SpacePlan& plan);

// Registers `plan_space` and `set_library`.
void register_library_commands(CommandTable& table);

}  // namespace pm::app
