#include "app/startup.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "app/app_info.hpp"
#include "app/crash.hpp"
#include "app/jobs/analysis.hpp"
#include "app/schemes.hpp"
#include "app/state.hpp"
#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/base/log.hpp"
#include "core/library/marker.hpp"
#include "core/sources/source.hpp"
#include "platform/linux/sysinfo.hpp"

namespace pm::app {
namespace {

constexpr std::string_view kDbFileName = "photo-marmix.db";
constexpr std::string_view kThumbsFolder = "thumbs";
constexpr int kThumbWorkers = 3;

// The log and its first line. Any failure leaves the log silent for this
// run.
void start_log() {
  auto folder = log_folder(kAppId);
  if (folder) {
    auto roots = new_writable_roots(*folder);
    if (roots) {
      const auto& canonical = roots->roots.front();
      if (install_log_config(LogConfig{canonical, home_folder()})) crash::set_log_folder(canonical);
    }
  }
  log_line("INFO", first_log_line(kVersion, "linux", platform::os_version_text(), platform::machine_arch()));
}

[[nodiscard]] Result<std::int64_t> current_job(db::JobDatabase& db) {
  auto max = db.prepare("SELECT max(id) FROM jobs");
  if (!max) return fail(std::move(max.error()));
  auto id = max->query_one([](const db::Statement& r) { return r.opt_int64(0); });
  if (!id) return fail(std::move(id.error()));
  if (*id && **id) return ***id;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto insert = db.prepare("INSERT INTO jobs(name, created_at) VALUES (?1, ?2)");
  if (!insert) return fail(std::move(insert.error()));
  insert->bind_text(1, "library").bind(2, static_cast<std::int64_t>(now < 0 ? 0 : now));
  auto ran = insert->run();
  if (!ran) return fail(std::move(ran.error()));
  return db.last_insert_rowid();
}

// Resumes, once, a comparison the last run left "running". Runs last in the
// set-up, when the state it needs is in place.
void resume_comparison(App& app, AppState& s) {
  bool resume = false;
  {
    auto db = lock_db(s);
    if (!db) return;
    auto state = db::get_setting(**db, s.job_id, db::kSettingAnalysisState);
    if (!state || !*state || **state != "running") return;
    // Marked before the start: should this run bring the process down, the
    // next start-up finds "restarting" and leaves it to the user.
    resume = db::put_setting(**db, s.job_id, db::kSettingAnalysisState, "restarting").has_value();
  }
  if (resume) (void)start_analysis_job(app, s, /*resumed=*/true);
}

}  // namespace

std::string first_log_line(std::string_view version, std::string_view os, std::string_view os_version,
                           std::string_view arch) {
  return fmt::format("Photo Marmix {} started on {} {} ({})", version, os, os_version, arch);
}

Result<std::filesystem::path> data_folder_path() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::filesystem::path(data) / kAppId;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail("unknown path");
  return std::filesystem::path(home) / ".local" / "share" / kAppId;
}

std::filesystem::path cache_folder_path() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::filesystem::path(cache) / kAppId;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && home[0] == '/' ? home : "/tmp") / ".cache" / kAppId;
}

std::vector<std::filesystem::path> own_folder_paths(const std::filesystem::path& data_folder,
                                                    const std::filesystem::path& thumb_folder) {
  std::vector<std::filesystem::path> out{data_folder, thumb_folder, data_folder / std::string(kWebViewFolder),
                                         cache_folder_path(), cards_folder()};
  if (auto logs = log_folder(kAppId)) out.push_back(*logs);
  for (auto& path : out) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (!ec) path = std::move(canonical);
  }
  return out;
}

Result<void> setup_app_state(App& app) {
  auto data_path = data_folder_path();
  if (!data_path) return fail(std::move(data_path.error()));
  start_log();

  auto data_roots = new_writable_roots(*data_path);
  if (!data_roots) return fail(std::move(data_roots.error()));
  const std::filesystem::path data_folder = data_roots->roots.front();

  const auto db_path = data_folder / std::string(kDbFileName);
  // The only opening that may make the file: every later connection finds
  // it or fails, so a database deleted while running is never replaced by
  // an empty one.
  auto db = db::open_job_database(*data_roots, db_path, db::IfMissing::kCreate);
  if (!db) return fail(std::move(db.error()));
  // The command connection lives for the whole run: a small page cache,
  // and the memory the opening needed given back at once.
  if (auto r = db->exec("PRAGMA cache_size=-16384"); !r) return fail(std::move(r.error()));
  if (auto r = db->exec("PRAGMA shrink_memory"); !r) return fail(std::move(r.error()));

  auto job = current_job(*db);
  if (!job) return fail(std::move(job.error()));

  if (auto sources = load_sources(*db, *job)) {
    for (const auto& src : *sources) (void)protect_source_root(*data_roots, data_folder, src.path);
  }

  auto thumb_roots = new_writable_roots(data_folder / std::string(kThumbsFolder));
  if (!thumb_roots) return fail(std::move(thumb_roots.error()));
  const std::filesystem::path thumb_folder = thumb_roots->roots.front();

  auto state = std::make_unique<AppState>(AppStateInit{data_folder, std::move(*data_roots), db_path, std::move(*db),
                                                       *job, thumb_folder, std::move(*thumb_roots),
                                                       std::make_shared<ThumbQueue>(), {},
                                                       own_folder_paths(data_folder, thumb_folder)});
  for (int i = 0; i < kThumbWorkers; ++i) {
    (void)state->threads().spawn(fmt::format("thumb-{}", i), [init = media_worker_init(*state)] { media_worker_loop(init); });
  }

  AppState& registered = app.manage(std::move(state));
  resume_comparison(app, registered);
  return {};
}

}  // namespace pm::app
