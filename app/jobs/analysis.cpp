#include "app/jobs/analysis.hpp"

#include "app/jobs/start.hpp"

namespace pm::app {

void run_analysis_stand_in(App& app, AppState&, const AnalysisHandOver& h) {
  if (h.cancel->is_set()) {
    app.emit("analysis-cancelled", Json());
    return;
  }
  app.emit("analysis-done", Json());
}

Result<void> start_analysis_job(App& app, AppState& s, bool resumed) {
  auto starts = s.lock_starts();
  auto flag = claim_slot<CancelFlag>(starts, s, s.analysis, kAnalysisBusy,
                                     {{is_scan_running, kAnalysisWaitForScan},
                                      {is_apply_running, kApplyBusyPauseFirst}},
                                     {}, new_cancel_flag());
  if (!flag) return fail(std::move(flag.error()));

  AnalysisHandOver h{s.data_folder, s.db_path, s.job_id, *flag, resumed};
  AnalysisRunner runner = s.analysis_runner();
  if (!runner) runner = run_analysis_stand_in;
  auto body = [&app, &s, h = std::move(h), runner = std::move(runner)] {
    runner(app, s, h);
    s.analysis.clear_if(h.cancel);
  };
  auto on_failure = [&app](const std::string& why) { app.emit("analysis-error", Json(why)); };
  auto spawned = s.threads().spawn(
      "analysis", std::move(body), [&s, rec = *flag, on_failure](const std::string& why) {
        s.analysis.clear_if(rec);
        on_failure(why);
      });
  if (!spawned) return fail(abort_analysis_start(s, spawned.error()));
  return {};
}

}  // namespace pm::app
