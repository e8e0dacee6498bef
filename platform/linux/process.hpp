// Child processes on Linux: posix_spawn with argv and envp as given, no
// shell, a working folder, a process group of its own, SIGPIPE back to its
// default and an empty signal mask in the child, and O_CLOEXEC pipes for its
// standard streams; every other descriptor of ours is closed in the child.
// Thread safety: the launcher is stateless and may be used from any thread.
#pragma once
#include "core/ai_names/runner.hpp"

namespace pm::platform {

// The process layer the AI client runner drives.
ai_names::ProcessLauncher& posix_process_launcher();

}  // namespace pm::platform
