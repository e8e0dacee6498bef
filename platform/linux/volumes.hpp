// The system's answers to the library checks' volume questions: which
// folders are mount points, and on which device ("major:minor" of the
// mount holding a path) a folder lives. The backups ask the same.
// Thread safety: a VolumeQueries value may be used from one thread at a
// time; each holds its own mount table.
#pragma once

#include "core/library/library_target.hpp"

namespace pm::platform {

// Queries over a mount table read on the first question (below `root`, ""
// for the real system) and kept for the value's life: a disk mounted a
// moment ago counts, which the process-wide table, re-read at most once a
// second, cannot promise.
library::VolumeQueries system_volume_queries(std::string root = "");

}  // namespace pm::platform
