// Scan commands: `scan_running`, `start_scan` (busy checks, then the thread
// "scan"), `cancel_scan` and `scan_summary`.
#pragma once
#include "app/dispatcher.hpp"

namespace pm::app {

inline constexpr std::string_view kScanBusy = "A scan is already running.";
inline constexpr std::string_view kScanWaitForAnalysis =
    "The photos are still being compared. Wait for it to finish or cancel it.";
inline constexpr std::string_view kScanWaitForBackup = "The backup is still running. Wait for it or cancel it.";
inline constexpr std::string_view kScanNoSource = "Add a folder first.";
// Per job: "1" after a scan that ran to its end, "0" once a scan's thread runs.
inline constexpr std::string_view kSettingScanComplete = "scan_complete";

void register_scan_commands(CommandTable& table);

}  // namespace pm::app
