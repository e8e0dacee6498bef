/*
 * Builds an AppState for tests by opening the writable roots, creating the job database, adding
 * one job and moving it all into the state. The function returns a pointer, so gtest's ASSERT
 * macros cannot be used; a failed step aborts instead.
 */
#include "tests/support/app_state.hpp"

#include <gtest/gtest.h>

#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"

namespace pm::test {

std::unique_ptr<app::AppState> new_test_state(const TempDir& dir, app::ThreadLauncher launch_thread) {
  const auto db_path = dir.path() / "photo-marmix.db";
  auto data_roots = new_writable_roots(dir.path());
  auto thumb_roots = new_writable_roots(dir.path() / "thumbs");
  if (!data_roots || !thumb_roots) {
    ADD_FAILURE() << (data_roots ? thumb_roots.error() : data_roots.error());
    std::abort();
  }
  auto db = db::open_job_database(*data_roots, db_path, db::IfMissing::kCreate);
  if (!db) {
    ADD_FAILURE() << db.error();
    std::abort();
  }
  if (!db->exec("INSERT INTO jobs(name, created_at) VALUES ('library', 0)")) std::abort();
  // Read right after the insert and before db is moved away, as the id belongs to that
  // connection's latest insert.
  const std::int64_t job = db->last_insert_rowid();
  return std::make_unique<app::AppState>(app::AppStateInit{dir.path(), std::move(*data_roots), db_path, std::move(*db),
                                                           job, dir.path() / "thumbs", std::move(*thumb_roots),
                                                           nullptr, std::move(launch_thread),
                                                           {dir.path(), dir.path() / "thumbs"}});
}

}  // namespace pm::test
