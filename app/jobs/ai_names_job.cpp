/*
 * Starts, runs and cancels the background pass that asks the AI client about pictures.
 * start_ai_names() checks the setting and finds the client under the database lock, claims the
 * run's slot, and spawns a job thread with its own copy of what it needs. That thread reports
 * progress and one final event through the app, then frees the slot. The cancel flag made for the
 * claim ties these together: the pass watches it, and the slot is cleared by it.
 */
#include "app/jobs/ai_names_job.hpp"

#include <mutex>

#include "app/jobs/start.hpp"
#include "app/schemes.hpp"
#include "core/ai_names/job.hpp"
#include "core/ai_names/request.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/db/accessors.hpp"
#include "platform/linux/process.hpp"

namespace pm::app {
namespace {

std::mutex g_root_mutex;
std::filesystem::path g_root = "/";

struct JobInput {
  WritableRoots data_roots;
  std::filesystem::path db_path;
  std::int64_t job_id = 0;
  ai_names::AiClient client;
  WritableRoots thumb_roots;
  CancelFlagPtr cancel;
};

// Opens a database handle of its own, so the run does not hold the lock that start_ai_names()
// takes. The callbacks and `cancel` borrow from `in` and `app`, which outlive the pass.
Result<ai_names::AiNamesResult> run_pass(App& app, const JobInput& in) {
  auto db = db::open_job_database(in.data_roots, in.db_path);
  if (!db) return fail(std::move(db.error()));
  ai_names::AiNamesPass pass;
  pass.job_id = in.job_id;
  pass.thumb_roots = in.thumb_roots;
  pass.render = thumbs_render_context();
  pass.ask = [&in](std::string_view jpeg, const CancelFlag* cancel) {
    return ai_names::ask_ai_client(in.client, jpeg, cancel);
  };
  pass.cancel = in.cancel.get();
  pass.progress = [&app](const ai_names::AiNamesProgress& p) {
    app.emit("ai-names-progress", ai_names::ai_names_progress_json(p));
  };
  return ai_names::run_ai_names(*db, pass);
}

// A failure escaping the pass ends the run as an error does: the panel must
// hear the end, and hears it while the slot still shows the run. The thread
// boundary would log it; here it is logged the same way.
Result<ai_names::AiNamesResult> run_pass_guarded(App& app, const JobInput& in) {
  std::string failure;
  try {
    return run_pass(app, in);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  log_line("ERROR", "ai-names: " + failure);
  return fail(std::move(failure));
}

void run_ai_names_job(App& app, AppState& s, const JobInput& in) {
  auto result = run_pass_guarded(app, in);
  if (result) {
    app.emit("ai-names-done", ai_names::ai_names_result_json(*result));
  } else {
    app.emit("ai-names-error", ai_names::ai_names_error_json(result.error()));
  }
  s.ai_names.clear_if(in.cancel);
}

// The client to run, or the text `ai_names_run` answers (logged).
Result<ai_names::AiClient> find_client(db::JobDatabase& db, std::int64_t job_id) {
  auto stored = db::get_setting(db, job_id, db::kSettingAiNamesCliPath);
  if (!stored) {
    return fail(log_io_error(ai_names::ai_error_text({ai_names::AiErrorCode::cli_failed, stored.error()})));
  }
  auto found = ai_names::locate_ai_client(configured_client_path(*stored), ai_client_search());
  if (!found) {
    return fail(log_io_error(
        ai_names::ai_error_text({ai_names::AiErrorCode::cli_missing, std::string(kAiClientNotFound)})));
  }
  ai_names::AiClient client;
  client.path = std::move(*found);
  client.timeout = kAiRequestTimeout;
  client.launcher = &platform::posix_process_launcher();
  client.scratch_home = ai_names::ai_scratch_home_path();
  return client;
}

}  // namespace

void set_ai_client_root(std::filesystem::path root) {
  std::lock_guard lock(g_root_mutex);
  g_root = std::move(root);
}

ai_names::ClientSearch ai_client_search() {
  auto search = ai_names::client_search_from_environment();
  std::lock_guard lock(g_root_mutex);
  search.root = g_root;
  return search;
}

std::optional<std::string> configured_client_path(const std::optional<std::string>& stored) {
  // Text of only white space counts as not set; other text is returned as stored, untrimmed.
  if (!stored || text::trim_white_space(*stored).empty()) return std::nullopt;
  return stored;
}

Result<void> start_ai_names(App& app, AppState& s) {
  ai_names::AiClient client;
  {
    // The block ends the database lock before the start lock is taken, so the two are not held
    // together here.
    auto db = lock_db(s);
    if (!db) return fail(std::move(db.error()));
    auto enabled = db::get_setting(**db, s.job_id, db::kSettingAiNamesEnabled);
    if (!enabled) return fail(log_io_error(enabled.error()));
    // A setting that was never stored compares unequal to "1", so the feature is off until it is
    // turned on.
    if (*enabled != "1") return fail(std::string(ai_names::kAiDisabledText));
    auto found = find_client(**db, s.job_id);
    if (!found) return fail(std::move(found.error()));
    client = std::move(*found);
  }
  // Held until this function returns, so the claim and the spawn count as one step for other
  // starts that take this lock.
  auto starts = s.lock_starts();
  auto claimed = claim_slot(starts, s, s.ai_names, kAiRunningText, {}, {}, new_cancel_flag());
  if (!claimed) return fail(std::move(claimed.error()));
  const CancelFlagPtr flag = *claimed;
  JobInput in{s.data_roots, s.db_path, s.job_id, std::move(client), s.thumb_roots, flag};
  auto* state = &s;
  // The job keeps a reference to the app and a pointer to the state, so both must outlive its
  // thread.
  return spawn_job(s, s.ai_names, flag, "ai-names", [&app, state, in = std::move(in)] {
    run_ai_names_job(app, *state, in);
  });
}

bool cancel_ai_names(AppState& s) { return request_stop(s.ai_names); }

}  // namespace pm::app
