#include "tests/support/app_state.hpp"

#include <gtest/gtest.h>

#include "core/db/connection.hpp"

namespace pm::test {

std::unique_ptr<app::AppState> new_test_state(const TempDir& dir, app::ThreadLauncher launch_thread) {
  const auto db_path = dir.path() / "photo-marmix.db";
  auto db = db::open_job_database(db_path);
  if (!db) {
    ADD_FAILURE() << db.error();
    std::abort();
  }
  if (!db->exec("INSERT INTO jobs(name, created_at) VALUES ('library', 0)")) std::abort();
  const std::int64_t job = db->last_insert_rowid();
  return std::make_unique<app::AppState>(
      app::AppStateInit{dir.path(), db_path, std::move(*db), job, dir.path() / "thumbs", nullptr,
                        std::move(launch_thread), {dir.path(), dir.path() / "thumbs"}});
}

}  // namespace pm::test
