#include "core/scan/summary.hpp"

#include <unordered_map>

#include "core/log.hpp"
#include "core/sources/source.hpp"
#include "core/text.hpp"

namespace pm::scan {
namespace {

constexpr std::string_view kTotalsSql =
    "SELECT source_id, kind, count(*), sum(is_placeholder=1), sum(is_package=1),\n"
    "       sum(kind IN ('photo','video') AND is_placeholder=0 AND best_date IS NULL), sum(size),\n"
    "       sum(CASE WHEN blake3 IS NOT NULL THEN size ELSE 0 END), sum(blake3 IS NULL AND light_key IS NOT NULL),\n"
    "       sum(CASE WHEN blake3 IS NULL AND light_key IS NOT NULL THEN size ELSE 0 END), sum(sidecar_id IS NOT NULL)\n"
    "FROM files WHERE job_id=?1 GROUP BY source_id, kind";
constexpr std::string_view kVerdictSql =
    "SELECT coalesce(sum(outcome IN ('skipped','skipped_non_media')),0), coalesce(sum(outcome='unreadable'),0) "
    "FROM ledger WHERE job_id=?1";

std::uint64_t u64(const db::Statement& st, int col) {
  const auto v = st.int64(col);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

[[nodiscard]] Result<std::uint64_t> count(db::JobDatabase& db, std::string_view sql, std::int64_t job_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return 0;
  return u64(*st, 0);
}

}  // namespace

Result<ScanTotals> summarize_scan(db::JobDatabase& db, std::int64_t job_id) {
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  std::unordered_map<std::int64_t, std::string> paths;
  for (const auto& s : *sources) paths[s.id] = text::lossy_utf8(s.path.native());

  ScanTotals t;
  auto st = db.prepare(kTotalsSql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto read = st->for_each_row([&](const db::Statement& r) {
    const std::uint64_t n = u64(r, 2);
    t.files += n;
    t.placeholders += u64(r, 3);
    t.packages += u64(r, 4);
    t.undated += u64(r, 5);
    t.bytes_total += u64(r, 6);
    t.bytes_hashed += u64(r, 7);
    t.light_files += u64(r, 8);
    t.bytes_light += u64(r, 9);
    t.takeout_linked += u64(r, 10);
    t.by_kind[std::string(r.text(1))] += n;
    if (auto it = paths.find(r.int64(0)); it != paths.end()) t.by_source[it->second] += n;
  });
  if (!read) return fail(std::move(read.error()));
  auto v = db.prepare(kVerdictSql);
  if (!v) return fail(std::move(v.error()));
  v->bind(1, job_id);
  auto row = v->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    t.skipped = u64(*v, 0);
    t.unreadable = u64(*v, 1);
  }
  return t;
}

Result<LedgerReport> build_ledger_report(db::JobDatabase& db, std::int64_t job_id) {
  LedgerReport r;
  const struct {
    std::uint64_t* into;
    std::string_view sql;
  } counts[] = {
      {&r.orphaned, "SELECT count(*) FROM ledger l WHERE l.job_id=?1 AND NOT EXISTS(SELECT 1 FROM files f WHERE "
                    "f.id=l.file_id)"},
      {&r.dangling_targets,
       "SELECT count(*) FROM ledger l WHERE l.job_id=?1 AND l.outcome IN ('duplicate_of','merged_into') AND "
       "(l.target_file_id IS NULL OR NOT EXISTS(SELECT 1 FROM ledger t WHERE t.file_id=l.target_file_id AND "
       "t.outcome='kept'))"},
      {&r.metadata_enriched, "SELECT count(*) FROM metadata_enriched WHERE job_id=?1 AND method<>'none'"},
      {&r.enriched_inconsistent,
       "SELECT count(*) FROM metadata_enriched m WHERE m.job_id=?1 AND (NOT EXISTS(SELECT 1 FROM library_files lf "
       "WHERE lf.file_id=m.file_id AND lf.blake3=m.library_blake3) OR NOT EXISTS(SELECT 1 FROM ledger l WHERE "
       "l.file_id=m.file_id AND l.outcome='kept'))"},
      {&r.copies_without_hash, "SELECT count(*) FROM library_files lf JOIN files f ON f.id=lf.file_id WHERE "
                               "lf.job_id=?1 AND f.blake3 IS NULL"},
  };
  // Files, and how many have one, no or several outcomes: one pass.
  auto per_file = db.prepare(
      "SELECT count(*), coalesce(sum(n=1),0), coalesce(sum(n=0),0), coalesce(sum(n>1),0) FROM (SELECT (SELECT "
      "count(*) FROM ledger l WHERE l.file_id=f.id) AS n FROM files f WHERE f.job_id=?1)");
  if (!per_file) return fail(std::move(per_file.error()));
  per_file->bind(1, job_id);
  auto got = per_file->step();
  if (!got) return fail(std::move(got.error()));
  if (*got) {
    r.files = u64(*per_file, 0);
    r.with_outcome = u64(*per_file, 1);
    r.missing = u64(*per_file, 2);
    r.duplicated = u64(*per_file, 3);
  }
  for (const auto& c : counts) {
    auto n = count(db, c.sql, job_id);
    if (!n) return fail(std::move(n.error()));
    *c.into = *n;
  }
  auto st = db.prepare("SELECT outcome, count(*) FROM ledger WHERE job_id=?1 GROUP BY outcome ORDER BY outcome");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto read = st->for_each_row([&](const db::Statement& row) { r.by_outcome[std::string(row.text(0))] = u64(row, 1); });
  if (!read) return fail(std::move(read.error()));
  return r;
}

bool ledger_is_complete(const LedgerReport& r) {
  return r.files == r.with_outcome && r.missing == 0 && r.duplicated == 0 && r.orphaned == 0 &&
         r.dangling_targets == 0 && r.enriched_inconsistent == 0 && r.copies_without_hash == 0;
}

Result<ScanSummary> load_scan_summary(db::JobDatabase& db, std::int64_t job_id, std::optional<bool> complete) {
  auto totals = summarize_scan(db, job_id);
  if (!totals) {
    log_line("ERROR", totals.error());
    return fail(std::move(totals.error()));
  }
  auto report = build_ledger_report(db, job_id);
  if (!report) {
    log_line("ERROR", report.error());
    return fail(std::move(report.error()));
  }
  ScanSummary s{std::move(*totals), std::move(*report), false};
  s.ledger_complete = ledger_is_complete(s.ledger);
  s.summary.complete = complete.value_or(s.ledger_complete);
  return s;
}

Json serialize_scan_summary(const ScanSummary& s) {
  const auto& t = s.summary;
  auto map_json = [](const std::map<std::string, std::uint64_t>& m) {
    Json j = Json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  Json summary = {
      {"files", t.files},
      {"by_kind", map_json(t.by_kind)},
      {"by_source", map_json(t.by_source)},
      {"placeholders", t.placeholders},
      {"packages", t.packages},
      {"skipped", t.skipped},
      {"unreadable", t.unreadable},
      {"undated", t.undated},
      {"bytes_total", t.bytes_total},
      {"bytes_hashed", t.bytes_hashed},
      {"light_files", t.light_files},
      {"bytes_light", t.bytes_light},
      {"takeout_linked", t.takeout_linked},
      {"complete", t.complete},
  };
  const auto& l = s.ledger;
  Json ledger = {
      {"files", l.files},
      {"with_outcome", l.with_outcome},
      {"missing", l.missing},
      {"duplicated", l.duplicated},
      {"orphaned", l.orphaned},
      {"dangling_targets", l.dangling_targets},
      {"by_outcome", map_json(l.by_outcome)},
      {"metadata_enriched", l.metadata_enriched},
      {"enriched_inconsistent", l.enriched_inconsistent},
      {"copies_without_hash", l.copies_without_hash},
  };
  Json out = Json::object();
  out["summary"] = std::move(summary);
  out["ledger"] = std::move(ledger);
  out["ledger_complete"] = s.ledger_complete;
  return out;
}

}  // namespace pm::scan
