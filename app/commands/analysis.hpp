// Comparison commands: `start_analysis`, `cancel_analysis`,
// `analysis_running` (the job itself is app/jobs/analysis), and two reads of
// what the last finished comparison stored: `merge_plan`, the metadata
// planned for one kept file with the file each value comes from, and
// `analysis_counts`, the totals per class with the stored summary.
// All are synchronous; the reads hold the command connection from their
// first query to their last.
#pragma once
#include "app/dispatcher.hpp"

namespace pm::app {

inline constexpr std::string_view kAnalysisNoScan = "Scan your folders first.";

void register_analysis_commands(CommandTable& table);

}  // namespace pm::app
