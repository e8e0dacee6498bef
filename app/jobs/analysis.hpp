// The comparison's start guard: the one gate through which the comparison
// starts (the start command, the end of a complete scan, start-up's resume).
// It refuses while a comparison, a scan or a library build runs, otherwise
// fills the analysis slot with a fresh CancelFlag and starts the thread
// "analysis". The comparison itself is plugged in as a runner; until it
// exists a small runner honours the slot protocol and reports at once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/app.hpp"
#include "app/state.hpp"

namespace pm::app {

inline constexpr std::string_view kAnalysisBusy = "The photos are already being compared.";
inline constexpr std::string_view kAnalysisWaitForScan = "Wait for the scan to finish.";
inline constexpr std::string_view kApplyBusyPauseFirst = "The library is being built. Pause it first.";

// What the "analysis" thread is handed (its own copies).
struct AnalysisHandOver {
  std::filesystem::path data_folder;
  std::filesystem::path db_path;
  std::int64_t job_id = 0;
  CancelFlagPtr cancel;
  // Started by start-up's automatic resume: the run must leave the stored
  // state "restarting" in place until it ends, so a run that brings the
  // process down is not resumed again at the next start.
  bool resumed = false;
};

// The comparison body (AnalysisRunner, set with AppState::set_analysis_runner)
// polls the hand-over's cancel flag, reports with its events and returns; the
// thread empties the slot after it. Without a runner set, the stand-in below
// runs.
void run_analysis_stand_in(App& app, AppState& s, const AnalysisHandOver& h);

// Answers nothing when the thread started, else the refusal or error text.
[[nodiscard]] Result<void> start_analysis_job(App& app, AppState& s, bool resumed = false);

}  // namespace pm::app
