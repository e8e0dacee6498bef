/*
 * Reads and writes rows of the job database: settings, ledger outcomes, library files and extras,
 * enrichment records and file hashes. The functions share one path: get a statement, bind its
 * numbered parameters, run it, and hand a database error back to the caller. None of them opens a
 * transaction, so a caller that needs several calls, or all chunks of one batch, to succeed or
 * fail together has to wrap them itself. Ledger writes go through ledger_upsert, which gives
 * single and batch recording the same rule for a file that already has a row.
 */
#include "core/db/accessors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

namespace pm::db {
namespace {

// A file has one ledger row: a new outcome replaces the stored one's
// outcome, reason and targets (its job id stays).
constexpr std::string_view kLedgerUpsert =
    " ON CONFLICT(file_id) DO UPDATE SET outcome=excluded.outcome, reason=excluded.reason, "
    "target_file_id=excluded.target_file_id, target_path=excluded.target_path";

// An insert into the ledger that replaces the file's stored row.
std::string ledger_upsert(std::string_view insert) { return std::string(insert).append(kLedgerUpsert); }

}  // namespace

Result<std::optional<std::string>> get_setting(JobDatabase& db, std::int64_t job_id,
                                               std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM settings WHERE job_id=?1 AND key=?2");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id).bind_text(2, key);
  // The text is copied into a string while the statement still exists; the statement ends with
  // this function.
  return stmt->query_one([](Statement& s) { return std::string(s.text(0)); });
}

Result<void> put_setting(JobDatabase& db, std::int64_t job_id, std::string_view key,
                         std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO settings(job_id, key, value) VALUES (?1,?2,?3) "
      "ON CONFLICT(job_id, key) DO UPDATE SET value=excluded.value");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id).bind_text(2, key).bind_text(3, value);
  return stmt->run();
}

Result<void> record_outcome(JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                            LedgerOutcome outcome, std::string_view reason,
                            std::optional<std::int64_t> target_file_id,
                            const std::optional<std::string>& target_path) {
  // Joined once per process rather than on every call.
  static const std::string sql = ledger_upsert(
      "INSERT INTO ledger(job_id, file_id, outcome, reason, target_file_id, target_path) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  auto stmt = db.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id)
      .bind(2, file_id)
      .bind_text(3, ledger_outcome_text(outcome))
      .bind_text(4, reason)
      .bind_opt(5, target_file_id)
      .bind_opt_text(6, target_path);
  return stmt->run();
}

// Records one outcome and reason for many files without targets. An empty list runs no statement.
// On an error the remaining chunks are not tried, and earlier ones stay written unless the
// caller's transaction is rolled back.
Result<void> record_outcomes(JobDatabase& db, std::int64_t job_id, std::span<const std::int64_t> file_ids,
                             LedgerOutcome outcome, std::string_view reason) {
  constexpr std::size_t kChunk = 10'000;
  // The ids travel as one JSON array in a single parameter, so one statement serves chunks of
  // every size. "WHERE true" is needed: without it SQLite reads the ON of "ON CONFLICT" as a join
  // condition of the SELECT. The NULL targets also clear those of a row already stored.
  auto st = db.prepare(ledger_upsert(
      "INSERT INTO ledger(job_id, file_id, outcome, reason, target_file_id, target_path) "
      "SELECT ?1, value, ?3, ?4, NULL, NULL FROM json_each(?2) WHERE true"));
  if (!st) return fail(std::move(st.error()));
  fmt::memory_buffer list;
  // 25,000 ids run as chunks of 10,000, 10,000 and 5,000, which bounds the length of the JSON
  // text.
  for (std::size_t at = 0; at < file_ids.size(); at += kChunk) {
    list.clear();
    const auto chunk = file_ids.subspan(at, std::min(kChunk, file_ids.size() - at));
    fmt::format_to(std::back_inserter(list), "[{}]", fmt::join(chunk, ","));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before the binds.
    st->reset();
    st->bind(1, job_id).bind_text(2, std::string_view(list.data(), list.size()));
    st->bind_text(3, ledger_outcome_text(outcome)).bind_text(4, reason);
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

Result<void> record_outcomes(JobDatabase& db, std::int64_t job_id, std::span<const TargetedOutcome> rows,
                             LedgerOutcome outcome, std::string_view reason) {
  // Rows per statement; the last, shorter chunk gets a statement of its own.
  constexpr std::size_t kChunk = 128;
  // Parameters 1 to 3 are shared by all rows, and each row adds three of its own from 4 on. Two
  // rows give (?1, ?4, ?2, ?3, ?5, ?6),(?1, ?7, ?2, ?3, ?8, ?9), and a full chunk of 128 uses 3 +
  // 384 = 387 parameters.
  const auto statement = [&](std::size_t n) {
    std::string sql = "INSERT INTO ledger(job_id, file_id, outcome, reason, target_file_id, target_path) VALUES ";
    for (std::size_t i = 0; i < n; ++i)
      fmt::format_to(std::back_inserter(sql), "{}(?1, ?{}, ?2, ?3, ?{}, ?{})", i ? "," : "", 4 + 3 * i, 5 + 3 * i,
                     6 + 3 * i);
    return db.prepare(ledger_upsert(sql));
  };
  // Only a starting value: prepared_for is 0 and a chunk is never empty, so the first round always
  // prepares a statement.
  Result<Statement> st = fail("");
  std::size_t prepared_for = 0;
  for (std::size_t at = 0; at < rows.size(); at += kChunk) {
    const auto chunk = rows.subspan(at, std::min(kChunk, rows.size() - at));
    // 300 rows run as 128, 128 and 44: the first and third chunks prepare a statement, the second
    // reuses the first one's.
    if (chunk.size() != prepared_for) {
      st = statement(chunk.size());
      if (!st) return fail(std::move(st.error()));
      prepared_for = chunk.size();
      // Bound only after preparing, because a reset in SQLite keeps the bindings. A reused
      // statement needs just its row values, and each chunk of the same size overwrites all of
      // them.
      st->bind(1, job_id).bind_text(2, ledger_outcome_text(outcome)).bind_text(3, reason);
    } else {
      st->reset();
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // Must follow the numbering in `statement`: row 0 starts at 4, row 1 at 7.
      const int first = static_cast<int>(4 + 3 * i);
      st->bind(first, chunk[i].file_id).bind(first + 1, chunk[i].target_file_id).bind_text(first + 2, chunk[i].target_path);
    }
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

Result<std::optional<LedgerEntry>> load_outcome(JobDatabase& db, std::int64_t file_id) {
  auto stmt = db.prepare("SELECT outcome, reason, target_file_id FROM ledger WHERE file_id=?1");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, file_id);
  return stmt->query_one([](Statement& s) {
    LedgerEntry e;
    // A stored text that names no known outcome is read as skipped rather than reported as an
    // error.
    e.outcome = parse_ledger_outcome(s.text(0)).value_or(LedgerOutcome::skipped);
    e.reason = s.opt_text(1);
    e.target_file_id = s.opt_int64(2);
    return e;
  });
}

Result<std::optional<std::string>> library_path_of_file(JobDatabase& db, std::int64_t file_id) {
  auto stmt = db.prepare("SELECT dest_path FROM library_files WHERE file_id=?1");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, file_id);
  return stmt->query_one([](Statement& s) { return std::string(s.text(0)); });
}

// Has no conflict clause, so a row that breaks a uniqueness rule of the table comes back as an
// error, where insert_library_extra would pass over it.
Result<void> insert_library_file(JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                                 std::string_view dest_path, std::string_view blake3,
                                 std::int64_t size) {
  auto stmt = db.prepare(
      "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, file_id).bind(2, job_id).bind_text(3, dest_path).bind_text(4, blake3).bind(5, size);
  return stmt->run();
}

// A path counts as taken when either table holds it for this job, so files and extras cannot be
// given the same destination by a caller that asks here first.
Result<bool> library_path_taken(JobDatabase& db, std::int64_t job_id, std::string_view dest_path) {
  auto stmt = db.prepare(
      "SELECT EXISTS(SELECT 1 FROM library_files WHERE job_id=?1 AND dest_path=?2) "
      "OR EXISTS(SELECT 1 FROM library_extras WHERE job_id=?1 AND dest_path=?2)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id).bind_text(2, dest_path);
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  return *row && stmt->int64(0) != 0;
}

// A row that conflicts with a stored one is ignored and the call still succeeds: the first row
// stays, and the caller is not told that nothing was written.
Result<void> insert_library_extra(JobDatabase& db, std::int64_t job_id, const LibraryExtra& extra) {
  auto stmt = db.cached(
      "INSERT OR IGNORE INTO library_extras(job_id, dest_path, file_id, kind, blake3, size) "
      "VALUES (?1,?2,?3,?4,?5,?6)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id)
      .bind_text(2, extra.dest_path)
      .bind(3, extra.file_id)
      .bind_text(4, extra.kind)
      .bind_text(5, extra.blake3)
      .bind(6, extra.size);
  return stmt->run();
}

Result<void> record_metadata_enriched(JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                                      const MetadataEnriched& row) {
  // REPLACE removes the conflicting row before inserting, so nothing of the older record survives,
  // its job id included. The ledger's upsert differs in that point.
  auto stmt = db.cached(
      "INSERT OR REPLACE INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, "
      "library_blake3, head_path, sidecar_path, at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, file_id)
      .bind(2, job_id)
      .bind_text(3, row.method)
      .bind_text(4, row.fields)
      .bind_text(5, row.identity)
      .bind_text(6, row.source_blake3)
      .bind_text(7, row.library_blake3)
      .bind_opt_text(8, row.head_path)
      .bind_opt_text(9, row.sidecar_path)
      .bind(10, row.at);
  return stmt->run();
}

Result<void> record_file_blake3(JobDatabase& db, std::int64_t file_id, std::string_view blake3) {
  // Two rounds at most: when the guarded update finds the value no longer
  // NULL (another connection stored one meanwhile), the stored value is read
  // again and compared, so a different hash is never reported as recorded.
  for (int round = 0; round < 2; ++round) {
    std::optional<std::string> stored;
    {
      // The inner block ends this read statement before the update below runs, so no open read is
      // left over.
      auto stmt = db.prepare("SELECT blake3 FROM files WHERE id=?1");
      if (!stmt) return fail(std::move(stmt.error()));
      stmt->bind(1, file_id);
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) return fail(fmt::format("no file {}", file_id));
      stored = stmt->opt_text(0);
    }
    if (stored) {
      // Recording the same hash again succeeds without a write, so a repeated call does no harm.
      if (*stored == blake3) return {};
      return fail(
          fmt::format("file {}: BLAKE3 {} differs from the recorded {}", file_id, blake3, *stored));
    }
    // The NULL condition joins check and write in one statement: if another connection stored a
    // hash after the read above, no row changes and the next round compares against that hash.
    auto stmt = db.prepare("UPDATE files SET blake3=?2 WHERE id=?1 AND blake3 IS NULL");
    if (!stmt) return fail(std::move(stmt.error()));
    stmt->bind(1, file_id).bind_text(2, blake3);
    auto ran = stmt->run();
    if (!ran) return ran;
    if (stmt->changes() > 0) return {};
  }
  // Reached only when both rounds read NULL and neither update changed a row.
  return fail(fmt::format("file {}: BLAKE3 could not be recorded", file_id));
}

}  // namespace pm::db
