// A real AppState over a fresh job database in a temporary folder, for tests
// of commands and jobs that do not need the whole start-up.
#pragma once
#include <memory>

#include "app/state.hpp"
#include "tests/support/temp.hpp"

namespace pm::test {

// The data folder is `dir` itself; one job "library" exists and is current.
// Job threads come from `launch_thread` (empty: the system's).
std::unique_ptr<app::AppState> new_test_state(const TempDir& dir, app::ThreadLauncher launch_thread = {});

}  // namespace pm::test
