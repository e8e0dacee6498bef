// The diagnostics export: gathers the report's facts (version, system,
// settings, counts, recent log) and writes the scrubbed text as a new file
// where the user chose, never into a source or the library, never over an
// existing file.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "core/diagnostics/report.hpp"

namespace pm::app {

// Registers `export_diagnostics`.
void register_diagnostics_commands(CommandTable& table);

// The report's file name: kept when it ends in ".txt" (any case, the dot not
// the name's first character), else ".txt" appended.
std::filesystem::path diagnostics_target_name(const std::filesystem::path& path);

}  // namespace pm::app
