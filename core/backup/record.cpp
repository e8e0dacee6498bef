/*
 * Turns stored backup rows into BackupRecord values. Both queries build their SELECT from one
 * column list, and one row reader decodes the result by position, so list and reader form a pair.
 * Loading the full history runs the creating batch first, while asking for the newest run goes
 * straight to its query and relies on an earlier call having made the table.
 */
#include "core/backup/record.hpp"

#include "core/base/json.hpp"

namespace pm::backup {

// IF NOT EXISTS lets the batch run before each use, but it also leaves an existing table as it is:
// a column added here does not reach a database that already has the table. The index on (job_id,
// id) fits both queries, which filter by job and order by id.
const std::string_view kBackupRunsBatch = R"sql(
CREATE TABLE IF NOT EXISTS backup_runs (
  id INTEGER PRIMARY KEY,
  job_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  library TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL,
  files INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  ok_files INTEGER NOT NULL,
  copied INTEGER NOT NULL,
  already_there INTEGER NOT NULL,
  missing INTEGER NOT NULL,
  mismatched INTEGER NOT NULL,
  conflicts INTEGER NOT NULL,
  unreadable INTEGER NOT NULL,
  result TEXT NOT NULL,
  same_volume INTEGER NOT NULL,
  manifest_fingerprint TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS backup_runs_job ON backup_runs(job_id, id);
)sql";

namespace {

// The order here fixes the indices 0 to 18 in read_row; insert or move a name and the indices
// there must follow.
constexpr std::string_view kColumns =
    "id, kind, path, library, started_at, finished_at, files, bytes, ok_files, copied, already_there, missing, "
    "mismatched, conflicts, unreadable, result, same_volume, manifest_fingerprint, detail";

std::vector<std::string> detail_list(std::string_view text) {
  std::vector<std::string> out;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& v : *parsed) {
    // One element that is not a text discards the whole list: ["a", 1] reads as empty, not as
    // ["a"].
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

BackupRecord read_row(const db::Statement& r) {
  BackupRecord b;
  b.id = r.int64(0);
  b.kind = std::string(r.text(1));
  b.path = std::string(r.text(2));
  b.library = std::string(r.text(3));
  b.started_at = r.int64(4);
  b.finished_at = r.int64(5);
  b.files = r.int64(6);
  b.bytes = r.int64(7);
  b.ok_files = r.int64(8);
  b.copied = r.int64(9);
  b.already_there = r.int64(10);
  b.missing = r.int64(11);
  b.mismatched = r.int64(12);
  b.conflicts = r.int64(13);
  b.unreadable = r.int64(14);
  b.result = std::string(r.text(15));
  b.same_volume = r.int64(16) != 0;
  b.manifest_fingerprint = std::string(r.text(17));
  b.detail = detail_list(r.text(18));
  return b;
}

}  // namespace

Result<void> ensure_backup_runs_table(db::JobDatabase& db) { return db.exec(kBackupRunsBatch); }

Result<std::vector<BackupRecord>> load_backup_runs(db::JobDatabase& db, std::int64_t job_id) {
  if (auto made = ensure_backup_runs_table(db); !made) return fail(std::move(made.error()));
  auto st = db.prepare(std::string("SELECT ").append(kColumns).append(" FROM backup_runs WHERE job_id=?1 ORDER BY id DESC"));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<BackupRecord> out;
  // Rows are appended as the query yields them, so its ORDER BY alone sets the order of the
  // result.
  auto rows = st->for_each_row([&](const db::Statement& r) { out.push_back(read_row(r)); });
  if (!rows) return fail(std::move(rows.error()));
  return out;
}

Result<std::optional<BackupRecord>> newest_backup_run(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      std::string("SELECT ").append(kColumns).append(" FROM backup_runs WHERE job_id=?1 ORDER BY id DESC LIMIT 1"));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  return st->query_one(read_row);
}

}  // namespace pm::backup
