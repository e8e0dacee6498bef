/*
 * Stores library read-backs in SQLite and loads a job's latest one back as a VerifyRun. The query
 * does not create the table itself, so ensure_verify_runs_table has to run on the database before
 * it.
 */
#include "core/manifest/verify_runs.hpp"

namespace pm::manifest {

// Both statements say IF NOT EXISTS, so running the batch again leaves existing rows alone. The
// index on (job_id, id) matches the filter and the order of the newest-run query.
const std::string_view kVerifyRunsBatch = R"sql(
CREATE TABLE IF NOT EXISTS verify_runs (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  library TEXT NOT NULL,
  at INTEGER NOT NULL, -- unix seconds, when the read-back finished
  manifest TEXT NOT NULL, -- which manifest files were used
  listed INTEGER NOT NULL,
  ok INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  missing INTEGER NOT NULL,
  mismatched INTEGER NOT NULL,
  unreadable INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS verify_runs_job ON verify_runs(job_id, id);
)sql";

Result<void> ensure_verify_runs_table(db::JobDatabase& db) { return db.exec(kVerifyRunsBatch); }

Result<std::optional<VerifyRun>> newest_verify_run(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT id, library, at, manifest, listed, ok, bytes, missing, mismatched, unreadable FROM verify_runs "
      "WHERE job_id=?1 ORDER BY id DESC LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  return st->query_one([](const db::Statement& r) {
    // Column numbers count from 0 in the order of the SELECT list, while the bound parameter
    // counts from 1; a column added in the middle shifts the reads after it.
    VerifyRun v;
    v.id = r.int64(0);
    v.library = std::string(r.text(1));
    v.at = r.int64(2);
    v.manifest = std::string(r.text(3));
    v.listed = r.int64(4);
    v.ok = r.int64(5);
    v.bytes = r.int64(6);
    v.missing = r.int64(7);
    v.mismatched = r.int64(8);
    v.unreadable = r.int64(9);
    return v;
  });
}

}  // namespace pm::manifest
