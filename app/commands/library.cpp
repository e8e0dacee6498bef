#include "app/commands/library.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/commands/records.hpp"
#include "app/state.hpp"
#include "core/base/text.hpp"
#include "core/db/accessors.hpp"
#include "core/library/library_target.hpp"
#include "core/library/run.hpp"
#include "platform/linux/volumes.hpp"

namespace pm::app {
namespace {

// Whether `folder` lies inside one of the application's data roots or
// holds one: the library would then be written over the job database.
bool touches_data_roots(const AppState& s, const std::string& folder) {
  for (const auto& root : s.data_roots.roots)
    if (library::path_within(folder, root.native()) || library::path_within(root.native(), folder)) return true;
  return false;
}

Result<Json> plan_space(Call& c) {
  auto arg = c.args().opt_text("library");
  if (!arg) return fail(std::move(arg.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  std::optional<std::string> candidate;
  if (*arg) {
    const std::string_view trimmed = text::trim_white_space(**arg);
    if (!trimmed.empty()) candidate = std::string(trimmed);
  }
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  auto plan = library::build_space_plan(**db, (*s)->job_id, candidate, platform::system_volume_queries());
  if (!plan) return fail(log_io_error(plan.error()));
  return serialize_space_plan(*plan);
}

Result<Json> set_library(Call& c) {
  auto arg = c.args().text("path");
  if (!arg) return fail(std::move(arg.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  AppState& state = **s;
  const std::string path(text::trim_white_space(*arg));
  // Before the database: the data folder is refused whatever the job says.
  // A relative path is left to the check, which refuses it as such rather
  // than resolving it against wherever the process happens to run.
  if (!path.empty() && path.front() == '/')
    if (auto existing = library::canonical_path(path); existing && touches_data_roots(state, *existing))
      return fail(std::string(library::kNotWritable));

  auto db = lock_db(state);
  if (!db) return fail(std::move(db.error()));
  auto run = library::load_apply_run(**db, state.job_id);
  if (!run) return fail(std::move(run.error()));
  if (*run) return fail("apply_started");
  const auto volumes = platform::system_volume_queries();
  auto resolved = library::check_library_target(**db, state.job_id, path, volumes);
  if (!resolved) return fail(std::move(resolved.error()));
  // A folder that does not exist yet resolves only here: a new folder inside
  // the data folder is refused just the same.
  if (touches_data_roots(state, *resolved)) return fail(std::string(library::kNotWritable));
  if (auto put = db::put_setting(**db, state.job_id, db::kSettingLibrary, *resolved); !put)
    return fail(std::move(put.error()));
  auto plan = library::build_space_plan(**db, state.job_id, std::nullopt, volumes);
  if (!plan) return fail(log_io_error(plan.error()));
  return serialize_space_plan(*plan);
}

}  // namespace

void register_library_commands(CommandTable& table) {
  table.add("plan_space", Mode::sync, plan_space);
  table.add("set_library", Mode::sync, set_library);
}

}  // namespace pm::app
