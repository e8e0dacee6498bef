// Showing a path in the file manager, for the page: `reveal_in_finder`
// (asynchronous) shows only what the application knows: a path that lies in
// (or is) a source root of the job, the library folder, a backup folder or
// the share-card folder, or one of the files the application wrote for the
// person (AppState.revealable). The page can never open arbitrary folders.
//
// Paths are bytes: a path is absolute when it starts with "/" and holds no
// NUL; it and every place are compared in their resolved form, component by
// component, byte for byte. A place that no longer resolves is compared as
// stored.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace pm::app {

// Whether `canonical` equals, component by component, one of `revealable`
// (each resolved, or as stored when it no longer resolves).
bool reveal_path(const std::vector<std::filesystem::path>& revealable, const std::string& canonical);

// Registers `reveal_in_finder`.
void register_reveal_commands(CommandTable& table);

}  // namespace pm::app
