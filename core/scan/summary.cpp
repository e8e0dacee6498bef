#include "core/scan/summary.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/sources/source.hpp"
#include "core/text.hpp"

namespace pm::scan {
namespace {

// The job's rows in rowid order (a job's rows are nearly always the whole
// table; a walk of the index by job costs a table lookup per row), summed
// here by source and kind: a GROUP BY would sort every row first. Each
// column read from a wide row costs, so the six yes/no terms of the totals
// come packed into one integer (bits below).
constexpr std::string_view kFilesSql =
    "SELECT id, source_id, kind, size,\n"
    "       (is_placeholder=1) + 2*(is_placeholder=0) + 4*(is_package=1) + 8*(best_date IS NULL)\n"
    "       + 16*(blake3 IS NOT NULL) + 32*(light_key IS NOT NULL) + 64*(sidecar_id IS NOT NULL)\n"
    "FROM files NOT INDEXED WHERE job_id=?1";
enum : std::int64_t {
  kPlaceholder = 1,
  kNotPlaceholder = 2,
  kPackage = 4,
  kNoBestDate = 8,
  kHashed = 16,
  kLightKeyed = 32,
  kLinked = 64,
};
constexpr std::string_view kVerdictSql =
    "SELECT coalesce(sum(outcome IN ('skipped','skipped_non_media')),0), coalesce(sum(outcome='unreadable'),0) "
    "FROM ledger WHERE job_id=?1";
constexpr std::string_view kDanglingSql =
    "SELECT count(*) FROM ledger l WHERE l.job_id=?1 AND l.outcome IN ('duplicate_of','merged_into') AND "
    "(l.target_file_id IS NULL OR NOT EXISTS(SELECT 1 FROM ledger t WHERE t.file_id=l.target_file_id AND "
    "t.outcome='kept'))";

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::uint64_t u64(const db::Statement& st, int col) { return non_negative(st.int64(col)); }

[[nodiscard]] Result<std::uint64_t> count(db::JobDatabase& db, std::string_view sql, std::int64_t job_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return 0;
  return u64(*st, 0);
}

// The totals that come from the job's files (all but `skipped` and
// `unreadable`), and, when `ids` is given, the ids of those files in
// ascending order.
[[nodiscard]] Result<ScanTotals> total_files(db::JobDatabase& db, std::int64_t job_id,
                                             std::vector<std::int64_t>* ids) {
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  std::unordered_map<std::int64_t, std::string> paths;
  for (const auto& s : *sources) paths[s.id] = text::lossy_utf8(s.path.native());

  // Sums of the nine terms by (source id, kind), as SQLite's sum() gives
  // them: 64-bit, failing on overflow.
  std::map<std::pair<std::int64_t, std::string>, std::array<std::int64_t, 9>> groups;
  auto st = db.prepare(kFilesSql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::pair<std::int64_t, std::string> key;
  std::array<std::int64_t, 9>* sums = nullptr;
  bool media = false;
  auto read = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    if (ids) ids->push_back(r.int64(0));
    const std::int64_t source = r.int64(1);
    const std::string_view kind = r.text(2);
    if (!sums || key.first != source || key.second != kind) {
      key.first = source;
      key.second.assign(kind);
      sums = &groups.try_emplace(key).first->second;
      media = kind == "photo" || kind == "video";
    }
    const std::int64_t size = r.int64(3);
    const std::int64_t bits = r.int64(4);
    const bool hashed = (bits & kHashed) != 0;
    const bool light = !hashed && (bits & kLightKeyed) != 0;
    const std::int64_t terms[8] = {
        (bits & kPlaceholder) != 0,
        (bits & kPackage) != 0,
        media && (bits & kNotPlaceholder) != 0 && (bits & kNoBestDate) != 0,
        size,
        hashed ? size : 0,
        light,
        light ? size : 0,
        (bits & kLinked) != 0,
    };
    ++(*sums)[0];
    for (int i = 0; i < 8; ++i)
      if (__builtin_add_overflow((*sums)[i + 1], terms[i], &(*sums)[i + 1])) return fail("integer overflow");
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  // A walk without an index gives rowid order; sorted again only if SQLite
  // ever chose otherwise.
  if (ids && !std::is_sorted(ids->begin(), ids->end())) std::sort(ids->begin(), ids->end());
  ScanTotals t;
  for (const auto& [group, v] : groups) {
    const std::uint64_t n = non_negative(v[0]);
    t.files += n;
    t.placeholders += non_negative(v[1]);
    t.packages += non_negative(v[2]);
    t.undated += non_negative(v[3]);
    t.bytes_total += non_negative(v[4]);
    t.bytes_hashed += non_negative(v[5]);
    t.light_files += non_negative(v[6]);
    t.bytes_light += non_negative(v[7]);
    t.takeout_linked += non_negative(v[8]);
    t.by_kind[group.second] += n;
    if (auto it = paths.find(group.first); it != paths.end()) t.by_source[it->second] += n;
  }
  return t;
}

// The audit of the ledger given the job's file ids in ascending order.
[[nodiscard]] Result<LedgerReport> audit_ledger(db::JobDatabase& db, std::int64_t job_id,
                                                const std::vector<std::int64_t>& file_ids) {
  LedgerReport r;
  r.files = file_ids.size();
  const struct {
    std::uint64_t* into;
    std::string_view sql;
  } counts[] = {
      {&r.metadata_enriched, "SELECT count(*) FROM metadata_enriched WHERE job_id=?1 AND method<>'none'"},
      {&r.enriched_inconsistent,
       "SELECT count(*) FROM metadata_enriched m WHERE m.job_id=?1 AND (NOT EXISTS(SELECT 1 FROM library_files lf "
       "WHERE lf.file_id=m.file_id AND lf.blake3=m.library_blake3) OR NOT EXISTS(SELECT 1 FROM ledger l WHERE "
       "l.file_id=m.file_id AND l.outcome='kept'))"},
      {&r.copies_without_hash, "SELECT count(*) FROM library_files lf JOIN files f ON f.id=lf.file_id WHERE "
                               "lf.job_id=?1 AND f.blake3 IS NULL"},
  };
  for (const auto& c : counts) {
    auto n = count(db, c.sql, job_id);
    if (!n) return fail(std::move(n.error()));
    *c.into = *n;
  }
  // One walk of the ledger: the job's outcomes counted by name (here rather
  // than by a GROUP BY, which sorts every row), and the files of the job
  // with an outcome, found among the job's ids (sorted) rather than by a
  // lookup of each row's file. A file has at most one ledger row (file_id is
  // unique), so a job's file has one outcome or none: none is missing,
  // several cannot happen. A row of the job whose file is not the job's is
  // orphaned when no file has its id; those few are looked up afterwards.
  auto st = db.prepare("SELECT outcome, job_id=?1, file_id FROM ledger");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::string last;
  std::uint64_t* tally = nullptr;
  std::vector<std::int64_t> elsewhere;
  std::uint64_t pointing = 0;  // the job's rows that point at another row
  auto read = st->for_each_row([&](const db::Statement& row) {
    const std::int64_t file = row.int64(2);
    const bool ours = std::binary_search(file_ids.begin(), file_ids.end(), file);
    if (ours) ++r.with_outcome;
    if (row.int64(1) == 0) return;
    if (!ours) elsewhere.push_back(file);
    const std::string_view outcome = row.text(0);
    if (!tally || outcome != last) {
      last.assign(outcome);
      tally = &r.by_outcome[last];
    }
    ++*tally;
    if (outcome == "duplicate_of" || outcome == "merged_into") ++pointing;
  });
  if (!read) return fail(std::move(read.error()));
  if (!elsewhere.empty()) {
    auto exists = db.prepare("SELECT EXISTS(SELECT 1 FROM files WHERE id=?1)");
    if (!exists) return fail(std::move(exists.error()));
    for (const std::int64_t file : elsewhere) {
      exists->reset();
      exists->bind(1, file);
      auto row = exists->step();
      if (!row) return fail(std::move(row.error()));
      if (*row && exists->int64(0) == 0) ++r.orphaned;
    }
  }
  // Without a row that points at another, nothing can dangle.
  if (pointing != 0) {
    auto n = count(db, kDanglingSql, job_id);
    if (!n) return fail(std::move(n.error()));
    r.dangling_targets = *n;
  }
  r.missing = r.files - std::min(r.files, r.with_outcome);
  return r;
}

std::uint64_t outcomes(const LedgerReport& r, std::string_view name) {
  const auto it = r.by_outcome.find(std::string(name));
  return it == r.by_outcome.end() ? 0 : it->second;
}

}  // namespace

Result<ScanTotals> summarize_scan(db::JobDatabase& db, std::int64_t job_id) {
  auto t = total_files(db, job_id, nullptr);
  if (!t) return fail(std::move(t.error()));
  auto v = db.prepare(kVerdictSql);
  if (!v) return fail(std::move(v.error()));
  v->bind(1, job_id);
  auto row = v->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) {
    t->skipped = u64(*v, 0);
    t->unreadable = u64(*v, 1);
  }
  return t;
}

Result<LedgerReport> build_ledger_report(db::JobDatabase& db, std::int64_t job_id) {
  std::vector<std::int64_t> ids;
  {
    auto st = db.prepare("SELECT id FROM files NOT INDEXED WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto read = st->for_each_row([&](const db::Statement& row) { ids.push_back(row.int64(0)); });
    if (!read) return fail(std::move(read.error()));
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return audit_ledger(db, job_id, ids);
}

bool ledger_is_complete(const LedgerReport& r) {
  return r.files == r.with_outcome && r.missing == 0 && r.duplicated == 0 && r.orphaned == 0 &&
         r.dangling_targets == 0 && r.enriched_inconsistent == 0 && r.copies_without_hash == 0;
}

Result<ScanSummary> load_scan_summary(db::JobDatabase& db, std::int64_t job_id, std::optional<bool> complete) {
  // One walk of the files gives the totals and the ids the audit needs; the
  // audit's walk of the ledger counts the verdicts too.
  std::vector<std::int64_t> ids;
  auto totals = total_files(db, job_id, &ids);
  if (!totals) {
    log_line("ERROR", totals.error());
    return fail(std::move(totals.error()));
  }
  auto report = audit_ledger(db, job_id, ids);
  if (!report) {
    log_line("ERROR", report.error());
    return fail(std::move(report.error()));
  }
  totals->skipped = outcomes(*report, "skipped") + outcomes(*report, "skipped_non_media");
  totals->unreadable = outcomes(*report, "unreadable");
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
