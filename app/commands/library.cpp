/*
 * Runs the library's commands, from choosing a folder to opening what the build wrote there. A
 * typical body fetches the job's state, takes the command connection, asks the core code and turns
 * its answer into JSON. `set_library` writes the setting that later look-ups fall back on, and
 * refuses once a build run is recorded. The commands that look for or open files give the
 * connection back first, either by ending a block or through `library_folder_or_error`, whose
 * guard ends with the call. Null answers mean there is nothing to report yet, while refusals are
 * failures carrying their text.
 */
#include "app/commands/library.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/records.hpp"
#include "app/jobs/apply_job.hpp"
#include "app/state.hpp"
#include "core/apply/receipt.hpp"
#include "core/apply/status.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/db/accessors.hpp"
#include "core/library/library_target.hpp"
#include "core/library/run.hpp"
#include "core/library/space_plan.hpp"
#include "platform/linux/volumes.hpp"

namespace pm::app {
namespace {

// Refusals answered word for word: the first when the job has no library on record, the next two
// when the recorded library's folder or manifest is not found on disk.
constexpr std::string_view kNoLibrary = "no_library";
constexpr std::string_view kNoLibraryFolder = "The library folder does not exist yet.";
constexpr std::string_view kNoManifest = "The manifest isn't written yet.";
constexpr std::string_view kManifestName = "manifest.csv";

// Whether `path` (links followed) is a folder, or a regular file; a path
// that cannot be examined is neither.
bool is_folder(const std::string& path) {
  // The word struct is required, because the function stat hides the type of the same name.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Joined as a path rather than as text, so "/a/lib" and "/a/lib/" both give "/a/lib/manifest.csv".
std::string manifest_in(const std::string& folder) { return (std::filesystem::path(folder) / kManifestName).native(); }

// The refusal for a `folder` inside one of the application's data roots or
// holding one (the library would then be written over the job database);
// none when it does neither.
std::optional<std::string_view> data_roots_refusal(const AppState& s, const std::string& folder) {
  // The first root that matches decides, and lying inside it is tested before holding it. With a
  // root /home/u/app, the folder /home/u/app/lib is refused as inside and /home/u as containing.
  for (const auto& root : s.data_roots.roots) {
    if (library::path_within(folder, root.native())) return library::kInsideAppData;
    if (library::path_within(root.native(), folder)) return library::kContainsAppData;
  }
  return std::nullopt;
}

Result<Json> plan_space(Call& c) {
  auto arg = c.args().opt_text("library");
  if (!arg) return fail(std::move(arg.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Stays empty for a missing argument and for one of nothing but white space, so a blank field
  // asks about the job's own library rather than about a folder without a name.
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

// Each refusal returns before the setting is written, so a refused folder leaves the earlier
// choice in place. The order of the tests settles which reason is answered when several apply.
Result<Json> set_library(Call& c) {
  auto arg = c.args().text("path");
  if (!arg) return fail(std::move(arg.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  AppState& state = **s;
  const std::string path(text::trim_white_space(*arg));
  // Before the database: the data folder is refused whatever the job says.
  // A relative path is left to the check, which refuses it as such rather
  // than resolving it against wherever the process happens to run. A folder
  // holding the data folder is refused after the check, whose reasons (a
  // volume root, a source inside) come first.
  if (!path.empty() && path.front() == '/')
    if (auto existing = library::canonical_path(path))
      if (auto refused = data_roots_refusal(state, *existing); refused == library::kInsideAppData)
        return fail(std::string(*refused));

  auto db = lock_db(state);
  if (!db) return fail(std::move(db.error()));
  auto run = library::load_apply_run(**db, state.job_id);
  if (!run) return fail(std::move(run.error()));
  // The presence of a run is enough to refuse, whatever its state: a paused build may already have
  // put files in the old folder.
  if (*run) return fail("apply_started");
  const auto volumes = platform::system_volume_queries();
  auto resolved = library::check_library_target(**db, state.job_id, path, volumes);
  if (!resolved) return fail(std::move(resolved.error()));
  // A folder that does not exist yet resolves only here: a new folder inside
  // the data folder is refused just the same.
  if (auto refused = data_roots_refusal(state, *resolved)) return fail(std::string(*refused));
  // Stores the folder as the check resolved it, not the text that came in. This must precede the
  // plan below, which is asked for without a candidate and so works from the stored library.
  if (auto put = db::put_setting(**db, state.job_id, db::kSettingLibrary, *resolved); !put)
    return fail(std::move(put.error()));
  auto plan = library::build_space_plan(**db, state.job_id, std::nullopt, volumes);
  if (!plan) return fail(log_io_error(plan.error()));
  return serialize_space_plan(*plan);
}

Json apply_summary_json(const library::ApplySummary& u) {
  Json j = Json::object();
  j["library"] = u.library ? Json(display_path(*u.library)) : Json();
  j["files_in"] = u.files_in;
  j["kept"] = u.kept;
  j["kept_bytes"] = u.kept_bytes;
  j["set_aside"] = u.set_aside;
  j["set_aside_bytes"] = u.set_aside_bytes;
  j["proven_copies"] = u.proven_copies;
  j["proven_bytes"] = u.proven_bytes;
  j["merged_copies"] = u.merged_copies;
  j["merged_bytes"] = u.merged_bytes;
  j["unresolved_groups"] = u.unresolved_groups;
  return j;
}

Result<Json> apply_summary(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  auto summary = library::build_apply_summary(**db, (*s)->job_id);
  if (!summary) return fail(log_io_error(summary.error()));
  return apply_summary_json(*summary);
}

Result<Json> start_apply(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto started = start_apply_job(c.app(), **s);
  if (!started) return fail(std::move(started.error()));
  return Json();
}

Result<Json> pause_apply(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  return Json(request_stop((*s)->apply));
}

// Prefers the report published by the running build and falls back on the stored run. The running
// test is made twice, because a build can start while the database is being read.
Result<Json> apply_status(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  AppState& state = **s;
  if (is_apply_running(state)) {
    // Sharing ownership keeps the report alive after its lock is released, so the JSON is made
    // without holding that lock. A lock that cannot be had, or a report not yet published, leaves
    // this null and leads on to the stored run.
    std::shared_ptr<const apply::ApplyStatus> live;
    if (auto g = state.apply_status.lock()) live = **g;
    if (live) return apply::apply_status_json(*live);
  }
  // Lives outside the block so that the connection is free again before the second running test.
  std::optional<apply::ApplyStatus> stored;
  {
    auto db = lock_db(state);
    if (!db) return fail(std::move(db.error()));
    auto snapshot = apply::apply_status_snapshot(**db, state.job_id);
    if (!snapshot) return fail(log_io_error(snapshot.error()));
    stored = std::move(*snapshot);
  }
  // Must come before the state is overwritten, since without a stored run there is nothing to
  // write it into. With one, a run read as "paused" just before its build resumed is answered as
  // "running".
  if (!stored) return Json();
  // A build that started after the first look has not published yet.
  if (is_apply_running(state)) stored->state = "running";
  return apply::apply_status_json(*stored);
}

Result<Json> apply_receipt(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  auto receipt = apply::load_receipt(**db, (*s)->job_id);
  if (!receipt) return fail(log_io_error(receipt.error()));
  if (!*receipt) return Json();
  // The serializer yields text; parsing it back makes the reply a JSON object instead of a quoted
  // string.
  auto json = parse_json(apply::serialize_receipt(**receipt));
  if (!json) return fail(log_io_error(json.error()));
  return std::move(*json);
}

Result<Json> open_library(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto folder = library_folder_or_error(**s);
  if (!folder) return fail(std::move(folder.error()));
  // A library can be on record before its folder exists, since `set_library` accepts a folder
  // still to be created.
  if (!is_folder(*folder)) return fail(std::string(kNoLibraryFolder));
  if (auto opened = c.app().open_path(*folder); !opened) return fail(log_io_error(opened.error()));
  return Json();
}

Result<Json> manifest_path(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  // Looked up here rather than through `library_folder_or_error`, which turns a missing library
  // into a failure; this command answers null for it.
  std::optional<std::string> folder;
  {
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    auto root = library::library_root(**db, (*s)->job_id);
    if (!root) return fail(log_io_error(root.error()));
    folder = std::move(*root);
  }
  if (!folder) return Json();
  const std::string path = manifest_in(*folder);
  if (!is_file(path)) return Json();
  return Json(display_path(path));
}

Result<Json> open_manifest(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto folder = library_folder_or_error(**s);
  if (!folder) return fail(std::move(folder.error()));
  const std::string path = manifest_in(*folder);
  if (!is_file(path)) return fail(std::string(kNoManifest));
  // A failure to open is dropped unlogged because showing the file may still work; the failure of
  // that second attempt is what gets logged and answered.
  if (c.app().open_path(path)) return Json();
  // No program for the file's type: the file manager shows it instead. The
  // file manager is handed the resolved path, as every reveal is.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // When the path cannot be resolved, the plain one is shown instead.
  auto shown = c.app().reveal(resolved ? std::string(resolved.get()) : path);
  if (!shown) return fail(log_io_error(shown.error()));
  return Json();
}

}  // namespace

// Takes the connection itself, so call it without holding it. The caller receives its own string,
// which stays valid after the guard is gone.
Result<std::string> library_folder_or_error(AppState& s) {
  auto db = lock_db(s);
  if (!db) return fail(std::move(db.error()));
  auto root = library::library_root(**db, s.job_id);
  if (!root) return fail(log_io_error(root.error()));
  if (!*root) return fail(std::string(kNoLibrary));
  return std::move(**root);
}

void register_library_commands(CommandTable& table) {
  table.add("plan_space", Mode::sync, plan_space);
  table.add("set_library", Mode::sync, set_library);
  table.add("apply_summary", Mode::sync, apply_summary);
  table.add("start_apply", Mode::sync, start_apply);
  table.add("pause_apply", Mode::sync, pause_apply);
  table.add("apply_status", Mode::sync, apply_status);
  table.add("apply_receipt", Mode::sync, apply_receipt);
  table.add("open_library", Mode::sync, open_library);
  table.add("manifest_path", Mode::sync, manifest_path);
  table.add("open_manifest", Mode::sync, open_manifest);
}

}  // namespace pm::app
