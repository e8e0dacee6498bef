#include "app/commands/library.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/db/accessors.hpp"
#include "core/library/library_target.hpp"
#include "core/library/run.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

Json opt_path(const std::optional<std::string>& p) { return p ? Json(display_path(*p)) : Json(); }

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
  auto plan = library::build_space_plan(**db, (*s)->job_id, candidate, system_volume_queries());
  if (!plan) return fail(log_io_error(plan.error()));
  return space_plan_json(*plan);
}

Result<Json> set_library(Call& c) {
  auto arg = c.args().text("path");
  if (!arg) return fail(std::move(arg.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  AppState& state = **s;
  const std::string path(text::trim_white_space(*arg));
  // Before the database: the data folder is refused whatever the job says.
  if (auto existing = library::canonical_path(path); existing && touches_data_roots(state, *existing))
    return fail(std::string(library::kNotWritable));

  auto db = lock_db(state);
  if (!db) return fail(std::move(db.error()));
  auto run = library::load_apply_run(**db, state.job_id);
  if (!run) return fail(std::move(run.error()));
  if (*run) return fail("apply_started");
  const auto volumes = system_volume_queries();
  auto resolved = library::check_library_target(**db, state.job_id, path, volumes);
  if (!resolved) return fail(std::move(resolved.error()));
  // A folder that does not exist yet resolves only here: a new folder inside
  // the data folder is refused just the same.
  if (touches_data_roots(state, *resolved)) return fail(std::string(library::kNotWritable));
  if (auto put = db::put_setting(**db, state.job_id, db::kSettingLibrary, *resolved); !put)
    return fail(std::move(put.error()));
  auto plan = library::build_space_plan(**db, state.job_id, std::nullopt, volumes);
  if (!plan) return fail(log_io_error(plan.error()));
  return space_plan_json(*plan);
}

}  // namespace

library::VolumeQueries system_volume_queries() {
  // One table per answer, read on first use: the process-wide table re-reads
  // at most once a second, and a folder on a disk mounted since then must
  // still count as a volume root.
  auto table = std::make_shared<platform::MountTable>();
  library::VolumeQueries q;
  q.is_mount_point = [table](const std::string& path) {
    const auto m = table->mount_of(path);
    return m && m->mount_point == path;
  };
  q.volume_identity = [table](const std::string& path) -> std::optional<std::string> {
    const auto m = table->mount_of(path);
    if (!m) return std::nullopt;
    return fmt::format("{}:{}", m->major, m->minor);
  };
  return q;
}

Json space_plan_json(const library::SpacePlan& p) {
  Json j = Json::object();
  j["library"] = opt_path(p.library);
  j["library_ok"] = p.library_ok;
  j["library_error"] = p.library_error ? Json(*p.library_error) : Json();
  j["output_bytes"] = p.output_bytes;
  j["recovery_bytes"] = p.recovery_bytes;
  j["manifest_bytes"] = p.manifest_bytes;
  j["peak_bytes"] = p.peak_bytes;
  j["free_bytes"] = p.free_bytes ? Json(*p.free_bytes) : Json();
  j["enough"] = p.enough;
  j["files_in"] = p.files_in;
  j["files_kept"] = p.files_kept;
  j["files_set_aside"] = p.files_set_aside;
  j["files_proven"] = p.files_proven;
  j["proven_bytes"] = p.proven_bytes;
  j["unresolved_groups"] = p.unresolved_groups;
  if (p.shared_disk) {
    Json d = Json::object();
    d["source"] = p.shared_disk->source;
    d["hard_disk"] = p.shared_disk->hard_disk;
    d["extra_secs"] = p.shared_disk->extra_secs;
    j["shared_disk"] = std::move(d);
  } else {
    j["shared_disk"] = Json();
  }
  return j;
}

void register_library_commands(CommandTable& table) {
  table.add("plan_space", Mode::sync, plan_space);
  table.add("set_library", Mode::sync, set_library);
}

}  // namespace pm::app
