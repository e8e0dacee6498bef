#include "app/jobs/analysis.hpp"

#include "app/jobs/start.hpp"
#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/base/log.hpp"

namespace pm::app {

void run_analysis_stand_in(App& app, AppState& s, const AnalysisHandOver& h) {
  // The comparison's bookkeeping without the comparison: its own connection,
  // the stored state "running" (kept "restarting" for a resumed run), then
  // the end state and the end event.
  auto db = db::open_job_database(s.data_roots, h.db_path);
  if (!db) {
    log_line("ERROR", "analysis: " + db.error());
    app.emit("analysis-error", Json(db.error()));
    return;
  }
  if (!h.resumed) {
    if (auto r = db::put_setting(*db, h.job_id, db::kSettingAnalysisState, "running"); !r) {
      log_line("ERROR", "analysis: " + r.error());
      app.emit("analysis-error", Json(r.error()));
      return;
    }
  }
  const bool cancelled = h.cancel->cancelled();
  (void)db::put_setting(*db, h.job_id, db::kSettingAnalysisState, cancelled ? "cancelled" : "done");
  app.emit(cancelled ? "analysis-cancelled" : "analysis-done", Json());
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
