// The library folder and build commands, synchronous, on the current job
// and the command connection.
//
// The folder: `plan_space` answers the space plan for a candidate folder
// (argument `library`, optional) or for the job's library, storing nothing;
// `set_library` checks a folder (argument `path`), stores the resolved
// folder as the job's setting `library` and answers the plan for it.
// Neither the data folder nor anything inside or around it may become the
// library, and the folder cannot change once the build has started.
//
// The build: `apply_summary` (the figures of the coming build),
// `start_apply` (null once the thread "apply" runs, and null without doing
// anything while a build runs; a paused or interrupted build continues),
// `pause_apply` (whether a running build was asked to pause; never fails),
// `apply_status` (the running build's last report, else the stored run's,
// where a run no thread carries reads as paused; null before any build),
// `apply_receipt` (the stored receipt or null).
//
// What the build wrote: `open_library` opens the library folder with its
// default handler (the file manager); `manifest_path` answers the path of
// the library's manifest.csv when it is an existing file, else null;
// `open_manifest` opens that file with its default program and, failing
// that, shows it selected in the file manager.
#pragma once
#include <string>

#include "app/dispatcher.hpp"
#include "app/state.hpp"

namespace pm::app {

// The current job's library folder as stored (the build run's, else the
// setting `library`): the command connection's text when it is poisoned,
// a database error's text (logged at ERROR), or "no_library" when none is
// known. The connection is held only for the look-up.
[[nodiscard]] Result<std::string> library_folder_or_error(AppState& s);

// Registers the commands above.
void register_library_commands(CommandTable& table);

}  // namespace pm::app
