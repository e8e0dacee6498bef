/*
 * Reads and updates a job's row in apply_runs, whose presence means that the build has started.
 * library_root goes through load_apply_run and looks at the setting only when there is no row.
 * update_apply_run changes an existing row and creates none, so the row has to be inserted
 * elsewhere first.
 */
#include "core/library/run.hpp"

#include <utility>

#include "core/db/accessors.hpp"
#include "core/library/records.hpp"

namespace pm::library {

// Checks the type of all six columns before filling the run, so a bad column fails the load and no
// half-filled record gets out.
Result<std::optional<ApplyRun>> load_apply_run(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT library, state, phase, elapsed_secs, error, receipt FROM apply_runs WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  // No row is a success with an empty optional, apart from the failed step above.
  if (!*row) return std::optional<ApplyRun>();
  ApplyRun run;
  auto library = st->strict_text(0);
  if (!library) return fail(std::move(library.error()));
  auto state = st->strict_text(1);
  if (!state) return fail(std::move(state.error()));
  auto phase = st->strict_text(2);
  if (!phase) return fail(std::move(phase.error()));
  auto elapsed = st->strict_opt_real(3);
  if (!elapsed) return fail(std::move(elapsed.error()));
  auto error = st->strict_opt_text_view(4);
  if (!error) return fail(std::move(error.error()));
  auto receipt = st->strict_opt_text_view(5);
  if (!receipt) return fail(std::move(receipt.error()));
  run.library = std::move(*library);
  run.state = std::move(*state);
  run.phase = std::move(*phase);
  run.elapsed_secs = elapsed->value_or(0.0);
  if (*error) run.error = std::string(**error);
  if (*receipt) run.receipt = std::string(**receipt);
  return std::optional<ApplyRun>(std::move(run));
}

Result<std::optional<std::string>> library_root(db::JobDatabase& db, std::int64_t job_id) {
  auto run = load_apply_run(db, job_id);
  // A failed read must not fall through to the setting, which may name a different folder from the
  // one the build uses.
  if (!run) return fail(std::move(run.error()));
  if (*run) return std::optional<std::string>(std::move((*run)->library));
  return db::get_setting(db, job_id, db::kSettingLibrary);
}

Result<void> update_apply_run(db::JobDatabase& db, std::int64_t job_id, std::string_view state,
                              std::string_view phase, double elapsed_secs, std::optional<std::string_view> error) {
  auto st = db.prepare(
      "UPDATE apply_runs SET state=?2, phase=?3, elapsed_secs=?4, error=?5, updated_at=?6 WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, state).bind_text(3, phase).bind(4, elapsed_secs).bind(6, unix_now());
  if (error) {
    st->bind_text(5, *error);
  } else {
    // Binding NULL clears the error text of an earlier update.
    st->bind_null(5);
  }
  return st->run();
}

}  // namespace pm::library
