#include "app/commands/reveal.hpp"

#include <cstdlib>
#include <memory>
#include <optional>

#include "app/schemes.hpp"
#include "app/state.hpp"
#include "core/backup/job.hpp"
#include "core/base/paths.hpp"
#include "core/db/accessors.hpp"
#include "core/library/run.hpp"
#include "core/sources/source.hpp"

namespace pm::app {
namespace {

// The path with every link, "." and ".." resolved, or none when it does
// not exist or cannot be resolved.
std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

std::string resolved_or_stored(const std::string& path) { return resolved(path).value_or(path); }

// Whether `path` is `place` or lies below it. A whole-disk place "/" holds
// every absolute path.
bool within(const std::string& path, const std::string& place) {
  if (place == "/") return !path.empty() && path.front() == '/';
  return path_has_prefix(path, place);
}

bool is_absolute(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

// The known places, resolved: source roots, the library folder, backup
// folders; the connection is held only while they are read.
Result<std::vector<std::string>> known_places(AppState& s) {
  auto db = lock_db(s);
  if (!db) return fail(std::move(db.error()));
  std::vector<std::string> places;
  auto sources = load_sources(**db, s.job_id);
  if (!sources) return fail(log_io_error(sources.error()));
  for (const auto& src : *sources) places.push_back(resolved_or_stored(src.path.string()));
  auto library = library::library_root(**db, s.job_id);
  if (!library) return fail(log_io_error(library.error()));
  if (*library) places.push_back(resolved_or_stored(**library));
  auto backups = backup::load_backup_runs(**db, s.job_id);
  if (!backups) return fail(log_io_error(backups.error()));
  for (const auto& b : *backups) places.push_back(resolved_or_stored(b.path));
  return places;
}

Result<Json> reveal_in_finder(Call& c) {
  auto path = c.args().text("path");
  if (!path) return fail(std::move(path.error()));
  if (!is_absolute(*path)) return fail("not_absolute");
  const auto canonical = resolved(*path);
  if (!canonical) return fail("not_found");
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));

  auto places = known_places(**s);
  if (!places) return fail(std::move(places.error()));
  places->push_back(resolved_or_stored(cards_folder().string()));
  bool allowed = false;
  for (const auto& place : *places) allowed = allowed || within(*canonical, place);
  if (!allowed) {
    auto list = (*s)->revealable.lock();
    if (!list) return fail(poisoned_lock_error());
    allowed = reveal_path(**list, *canonical);
  }
  if (!allowed) return fail("not_allowed");
  if (auto shown = c.app().reveal(*canonical); !shown) return fail(log_io_error(shown.error()));
  return Json(nullptr);
}

}  // namespace

bool reveal_path(const std::vector<std::filesystem::path>& revealable, const std::string& canonical) {
  for (const auto& entry : revealable) {
    const std::string e = resolved_or_stored(entry.string());
    // Equal component by component: a trailing "/" or a doubled one does not
    // make two names of one file differ.
    if (path_has_prefix(canonical, e) && path_has_prefix(e, canonical)) return true;
  }
  return false;
}

void register_reveal_commands(CommandTable& table) { table.add("reveal_in_finder", Mode::async, reveal_in_finder); }

}  // namespace pm::app
