// The comparison's start guard and its thread. The start guard is the one
// gate through which the comparison starts (the start command, the end of a
// complete scan, start-up's resume): it refuses while a comparison, a scan
// or a library build runs, otherwise fills the analysis slot with a fresh
// CancelFlag and starts the thread "analysis".
//
// The thread keeps the stored `analysis_state` of the job true to the
// comparison's fate across restarts: "running" before the run (start-up
// compares again after a crash or a failure), "cancelled" after a cancel
// (never restarted), no row after a finished run (the save deletes it). It
// empties the slot before its final event, so `analysis_running` already
// answers false when the page hears how the run ended, and starts the
// thumbnail pre-rendering after a finished run only.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "app/app.hpp"
#include "app/state.hpp"
#include "core/analysis/run.hpp"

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

// The comparison itself (analysis::run_analysis), replaceable in tests of
// the thread's bookkeeping.
using ComparisonRun = std::function<std::expected<analysis::AnalysisSummary, analysis::RunError>(
    db::JobDatabase&, std::int64_t job_id, const analysis::AnalysisSettings&, const analysis::RunOptions&,
    analysis::ProgressReporter&, const CancelFlag&)>;

// The thread body, the default AnalysisRunner. Its outcome reaches the page
// only as events: "analysis-done" with the summary (then the thumbnail job,
// or "thumb-error" when that is refused), "analysis-cancelled" or
// "analysis-error" with the failure's text; "analysis-progress" meanwhile.
void run_analysis_thread(App& app, AppState& s, const AnalysisHandOver& h);
void run_analysis_thread(App& app, AppState& s, const AnalysisHandOver& h, const ComparisonRun& run);

// Whether a comparison runs (a poisoned slot counts as not running).
inline bool is_analysis_running(AppState& s) { return s.analysis.is_set(); }

// Answers nothing when the thread started, else the refusal or error text.
[[nodiscard]] Result<void> start_analysis_job(App& app, AppState& s, bool resumed = false);

}  // namespace pm::app
