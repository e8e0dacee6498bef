// Memory status of the system as the memory-pressure gate sees it: what is
// still free of physical memory plus swap, against their total, tightened
// by the memory.max of the process's cgroup (v2) and its ancestors.
// Every file is read below `root` ("" for the real system), so tests give a
// fake /proc and /sys tree.
#pragma once
#include <optional>
#include <string>

#include "core/base/memgate.hpp"

namespace pm::platform {

// MemAvailable + SwapFree against MemTotal + SwapTotal from /proc/meminfo;
// when a cgroup on the way from the process's own group up to the root
// sets memory.max, total is at most that limit and available at most the
// limit minus the group's memory.current. None when /proc/meminfo cannot be
// read or lacks MemTotal or MemAvailable.
std::optional<MemoryStatus> read_memory_status(const std::string& root = "");

// Points the process's shared memory monitor at the real system's status;
// start-up calls it once before any worker pool runs.
void install_system_memory_query();

}  // namespace pm::platform
