#include "app/jobs/analysis.hpp"

#include <optional>
#include <utility>

#include "app/jobs/start.hpp"
#include "app/jobs/thumbs_job.hpp"
#include "core/base/log.hpp"
#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/sidestore/sidestore.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

constexpr std::string_view kThumbsFolder = "thumbs";

// The run's end as the thread reports it.
struct Outcome {
  std::optional<analysis::AnalysisSummary> summary;  // set: success
  bool cancelled = false;
  std::string text;  // the failure's text
};

Outcome failed(std::string text) { return Outcome{std::nullopt, false, std::move(text)}; }

Outcome compare(App& app, AppState& s, const AnalysisHandOver& h, const ComparisonRun& run) {
  auto db = db::open_job_database(s.data_roots, h.db_path);
  if (!db) return failed(std::move(db.error()));

  analysis::RunOptions options;
  options.side_store_dir = sidestore::side_folder(h.db_path);
  options.thumbs_dir = s.data_roots.roots.front() / std::string(kThumbsFolder);
  options.resume = true;
  options.volume_key = [](std::string_view path) { return platform::volume_key(path); };

  // A resumed run keeps "restarting": should it bring the process down,
  // the next start-up leaves the comparison to the person.
  if (!h.resumed) {
    if (auto r = db::put_setting(*db, h.job_id, db::kSettingAnalysisState, "running"); !r)
      return failed(std::move(r.error()));
  }

  analysis::ProgressReporter progress([&app, &s, &h](const analysis::AnalysisProgress& p) {
    auto payload = parse_json(analysis::analysis_progress_json(p));
    if (payload) app.emit("analysis-progress", *payload);
    // Looked up at every report: a test host installs its hold after the
    // set-up, which may already have resumed a comparison.
    if (auto gate = s.analysis_gate()) gate->wait(p.phase, p.done, *h.cancel);
  });
  auto ran = run(*db, h.job_id, analysis::AnalysisSettings{}, options, progress, *h.cancel);
  if (ran) return Outcome{std::move(*ran), false, {}};
  if (ran.error().kind != analysis::RunErrorKind::interrupted) return failed(std::move(ran.error().text));
  if (auto r = db::put_setting(*db, h.job_id, db::kSettingAnalysisState, "cancelled"); !r)
    return failed(std::move(r.error()));
  return Outcome{std::nullopt, true, std::move(ran.error().text)};
}

}  // namespace

void run_analysis_thread(App& app, AppState& s, const AnalysisHandOver& h) {
  run_analysis_thread(app, s, h, analysis::run_analysis);
}

void run_analysis_thread(App& app, AppState& s, const AnalysisHandOver& h, const ComparisonRun& run) {
  Outcome outcome = compare(app, s, h, run);
  // The connection is closed by now; the slot empties before the last
  // event, so the page never hears the end while the job still shows.
  s.analysis.clear_if(h.cancel);
  if (outcome.summary) {
    auto summary = parse_json(analysis::write_analysis_summary(*outcome.summary));
    app.emit("analysis-done", summary ? std::move(*summary) : Json());
    if (auto started = start_thumbnail_job(app, s); !started) app.emit("thumb-error", Json(started.error()));
  } else if (outcome.cancelled) {
    app.emit("analysis-cancelled", Json(outcome.text));
  } else {
    log_line("ERROR", "analysis: " + outcome.text);
    app.emit("analysis-error", Json(outcome.text));
  }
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
  if (!runner) runner = [](App& a, AppState& st, const AnalysisHandOver& ho) { run_analysis_thread(a, st, ho); };
  auto body = [&app, &s, h = std::move(h), runner = std::move(runner)] {
    runner(app, s, h);
    // An injected runner may not empty the slot itself.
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
