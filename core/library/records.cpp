/*
 * Turns the result of each planned copy into database rows or report lines, and answers the
 * build's questions about those rows in SQL. load_copy_plan lists the kept files that have no
 * library_files row; copy_into_library takes the result for one of them and, when the copy
 * succeeded, inserts that row, which keeps the file out of the next plan. A copy that only earned
 * an error line gets no row and so stays in the plan. Database errors travel back through Result,
 * while copy failures go into the caller's error list and the build can go on.
 */
#include "core/library/records.hpp"

#include <chrono>

#include <fmt/core.h>

#include "core/base/json.hpp"
#include "core/db/accessors.hpp"

namespace pm::library {
namespace {

constexpr std::string_view kHeadKind = "jpeg_head";

// Writes the rows of an enriched copy inside one transaction. Each failure returns before the
// commit at the end, so a new insert belongs between begin and commit too; otherwise a
// library_files row could stand without its metadata_enriched row.
Result<void> record_enriched(db::JobDatabase& conn, std::int64_t job_id, std::int64_t file_id,
                             std::string_view dest_path, const std::string& source_blake3,
                             const EnrichmentResult& e) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(std::move(tx.error()));
  // This row holds the digest and size of the enriched bytes in the library. The source's own
  // digest differs from it and is kept in the metadata_enriched row below.
  if (auto r = db::insert_library_file(conn, job_id, file_id, dest_path, e.library_blake3,
                                       static_cast<std::int64_t>(e.library_size));
      !r)
    return r;
  if (e.head) {
    const db::LibraryExtra extra{e.head->dest_path, file_id, kHeadKind, e.head->blake3,
                                 static_cast<std::int64_t>(e.head->size)};
    if (auto r = db::insert_library_extra(conn, job_id, extra); !r) return r;
  }
  // The list of fields is stored as one JSON text, in the order the enrichment gave.
  const std::string fields = dump_json(Json(e.fields));
  db::MetadataEnriched row{e.method, fields, e.identity, source_blake3, e.library_blake3,
                           e.head ? std::optional<std::string>(e.head->dest_path) : std::nullopt,
                           std::nullopt, unix_now()};
  if (auto r = db::record_metadata_enriched(conn, job_id, file_id, row); !r) return r;
  return tx->commit();
}

}  // namespace

std::int64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string error_line_text(const std::filesystem::path& source_path, std::string_view zip_entry,
                            std::string_view message) {
  if (zip_entry.empty()) return fmt::format("{}: {}", source_path.string(), message);
  return fmt::format("{}!{}: {}", source_path.string(), zip_entry, message);
}

// Tests the two failure alternatives first, so the std::get<Copied> after them cannot throw. An
// empty optional is a success that made no library_files row; only a database error makes the
// Result itself fail.
Result<std::optional<RecordedCopy>> copy_into_library(db::JobDatabase& conn, std::int64_t job_id,
                                                      const CopyPlanRow& row, const hashio::ScanIdentity& identity,
                                                      const std::filesystem::path& source_path,
                                                      std::string_view dest_path, ItemCopyResult&& result,
                                                      std::vector<ErrorLine>& errors, std::uint64_t row_index) {
  if (auto* failed = std::get_if<CopyFailed>(&result)) {
    errors.push_back({row_index, error_line_text(source_path, row.zip_entry, failed->message)});
    return std::optional<RecordedCopy>();
  }
  if (auto* unreadable = std::get_if<SourceUnreadable>(&result)) {
    // No error line is added here: the ledger row carries the message. The plan asks for the
    // outcome 'kept', so a file recorded as unreadable is not planned again.
    auto r = db::record_outcome(conn, job_id, row.id, db::LedgerOutcome::unreadable,
                                fmt::format("read failed while copying (light scan): {}", unreadable->message),
                                std::nullopt, std::nullopt);
    if (!r) return fail(std::move(r.error()));
    return std::optional<RecordedCopy>();
  }
  auto& copied = std::get<Copied>(result);
  // This check has to come before the light-key step, which would otherwise store an empty text as
  // the file's BLAKE3.
  if (copied.source_blake3.empty()) {
    errors.push_back({row_index, error_line_text(source_path, row.zip_entry, "no BLAKE3 for the source")});
    return std::optional<RecordedCopy>();
  }
  // The scan's light key proved the content; the full digest read while
  // copying becomes the file's, so later runs compare by it.
  if (identity.kind == hashio::ScanIdentity::Kind::light)
    if (auto r = db::record_file_blake3(conn, row.id, copied.source_blake3); !r) return fail(std::move(r.error()));
  if (!copied.enrichment) {
    // Without enrichment the copy has the source's bytes, so the source digest serves as the
    // library digest as well. When nothing was written there is no size, and the one from the plan
    // row is used.
    const std::uint64_t size = copied.size.value_or(static_cast<std::uint64_t>(row.size));
    auto r = db::insert_library_file(conn, job_id, row.id, dest_path, copied.source_blake3,
                                     static_cast<std::int64_t>(size));
    if (!r) return fail(std::move(r.error()));
    // The digest is moved out only now, because the insert above still reads it.
    return std::optional<RecordedCopy>(RecordedCopy{std::move(copied.source_blake3), size});
  }
  const EnrichmentResult& e = *copied.enrichment;
  if (auto r = record_enriched(conn, job_id, row.id, dest_path, copied.source_blake3, e); !r)
    return fail(std::move(r.error()));
  // The caller gets the digest of the enriched copy, not of the source, since that is what lies in
  // the library.
  return std::optional<RecordedCopy>(RecordedCopy{e.library_blake3, e.library_size});
}

Result<std::vector<CopyPlanRow>> load_copy_plan(db::JobDatabase& conn, std::int64_t job_id) {
  // The inner joins drop files without a source row or a 'kept' ledger row; the left joins keep
  // files without an asset or a date row, whose NULLs let COALESCE go on to the next date. A
  // health flag that is NULL counts as good: decode_ok NULL with ends_with_eoi 1 gives healthy,
  // with ends_with_eoi 0 it does not.
  auto st = conn.prepare(
      "SELECT f.id, f.source_id, f.rel_path, f.zip_entry, f.blake3, f.size,\n"
      "       COALESCE(pe.date, p.best_date, fe.date, f.best_date),\n"
      "       COALESCE(f.decode_ok, 1)<>0 AND COALESCE(f.ends_with_eoi, 1)<>0, f.light_key\n"
      "  FROM files f\n"
      "  JOIN sources s ON s.id=f.source_id\n"
      "  JOIN ledger l ON l.file_id=f.id AND l.outcome='kept'\n"
      "  LEFT JOIN assets a ON a.id=f.asset_id\n"
      "  LEFT JOIN files p ON p.id=a.primary_file_id\n"
      "  LEFT JOIN date_effective pe ON pe.file_id=p.id\n"
      "  LEFT JOIN date_effective fe ON fe.file_id=f.id\n"
      " WHERE f.job_id=?1\n"
      "   AND NOT EXISTS(SELECT 1 FROM library_files lf WHERE lf.file_id=f.id)\n"
      "   AND NOT EXISTS(SELECT 1 FROM apply_set_aside sa WHERE sa.file_id=f.id)\n"
      " ORDER BY s.path, f.rel_path, f.zip_entry");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<CopyPlanRow> rows;
  auto walked = st->for_each_row([&](db::Statement& s) {
    // Columns are read by position, so a change to the SELECT list must be matched here.
    rows.push_back(CopyPlanRow{s.int64(0), s.int64(1), std::string(s.text(2)), std::string(s.text(3)),
                               s.opt_text(4), s.int64(5), s.opt_text(6), s.int64(7) != 0, s.opt_text(8)});
  });
  if (!walked) return fail(std::move(walked.error()));
  return rows;
}

Result<std::vector<std::pair<std::int64_t, std::int64_t>>> set_aside_bytes_by_primary(db::JobDatabase& conn,
                                                                                       std::int64_t job_id) {
  // Members of 5 bytes (kept), 3 bytes (set aside, no library row) and 2 bytes (set aside, with a
  // library row) give 8 for their primary.
  auto st = conn.prepare(
      "SELECT sa.primary_file_id, SUM(f.size) FROM apply_set_aside sa\n"
      "  JOIN files f ON f.id=sa.file_id\n"
      "  JOIN ledger l ON l.file_id=f.id\n"
      " WHERE sa.job_id=?1 AND (l.outcome='kept' OR (l.outcome='set_aside'\n"
      "       AND NOT EXISTS(SELECT 1 FROM library_files lf WHERE lf.file_id=f.id)))\n"
      " GROUP BY sa.primary_file_id ORDER BY sa.primary_file_id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  auto walked = st->for_each_row([&](db::Statement& s) { out.emplace_back(s.int64(0), s.int64(1)); });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<std::int64_t> count_library_files(db::JobDatabase& conn, std::int64_t job_id) {
  auto st = conn.prepare("SELECT count(*) FROM library_files WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto n = st->query_one([](db::Statement& s) { return s.int64(0); });
  if (!n) return fail(std::move(n.error()));
  return n->value_or(0);
}

}  // namespace pm::library
