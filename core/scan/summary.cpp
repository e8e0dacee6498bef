#include "core/scan/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/dates/best.hpp"
#include "core/base/log.hpp"
#include "core/scan/settled.hpp"
#include "core/sources/source.hpp"
#include "core/base/text.hpp"

namespace pm::scan {
namespace {

// The job's rows in rowid order (a job's rows are nearly always the whole
// table; a walk of the index by job costs a table lookup per row), summed
// here by source and kind: a GROUP BY would sort every row first. Each
// column read from a wide row costs, so the yes/no terms of the totals
// come packed into one integer (bits below). The light key, near the row's
// end, only counts for a row without a BLAKE3 and is read only then.
constexpr std::string_view kFilesSql =
    "SELECT id, source_id, kind, size,\n"
    "       (is_placeholder=1) + 2*(is_placeholder=0) + 4*(is_package=1) + 8*(best_date IS NULL)\n"
    "       + 64*(sidecar_id IS NOT NULL)\n"
    "       + CASE WHEN blake3 IS NULL THEN 32*(light_key IS NOT NULL) ELSE 16 END\n"
    "FROM files NOT INDEXED WHERE job_id=?1";
enum : std::int64_t {
  kPlaceholder = 1,
  kNotPlaceholder = 2,
  kPackage = 4,
  kNoBestDate = 8,
  kHashed = 16,
  kLightKeyed = 32,  // set only without a BLAKE3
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
  auto n = st->query_one([](const db::Statement& r) { return u64(r, 0); });
  if (!n) return fail(std::move(n.error()));
  return n->value_or(0);
}

// The ids of a job's files as runs of consecutive ids: the rows a scan adds
// get consecutive ids, so a job of any size is a handful of runs. Built as
// a walk in rowid order hands the ids over; any id out of order is set
// aside and the runs are built again from all ids at the end.
class IdRuns {
 public:
  void add(std::int64_t id) {
    ++size_;
    if (!runs_.empty() && id <= runs_.back().second) {
      strays_.push_back(id);
    } else if (!runs_.empty() && runs_.back().second != INT64_MAX && id == runs_.back().second + 1) {
      runs_.back().second = id;
    } else {
      runs_.push_back({id, id});
    }
  }
  void finish() {
    if (strays_.empty()) return;
    std::vector<std::int64_t> ids = std::move(strays_);
    strays_.clear();
    for (const auto& [first, last] : runs_)
      for (std::int64_t id = first;; ++id) {
        ids.push_back(id);
        if (id == last) break;
      }
    std::sort(ids.begin(), ids.end());
    runs_.clear();
    size_ = 0;
    for (const std::int64_t id : ids) add(id);  // ascending and unique: no strays
  }
  std::uint64_t size() const { return size_; }
  bool contains(std::int64_t id) const {
    auto after = std::upper_bound(runs_.begin(), runs_.end(), id,
                                  [](std::int64_t v, const std::pair<std::int64_t, std::int64_t>& run) {
                                    return v < run.first;
                                  });
    return after != runs_.begin() && id <= std::prev(after)->second;
  }

 private:
  std::vector<std::pair<std::int64_t, std::int64_t>> runs_;  // first, last
  std::vector<std::int64_t> strays_;
  std::uint64_t size_ = 0;
};

// Sums of a job's files by (source id, kind), as SQLite's sum() gives them:
// 64-bit, failing on overflow. Rows are added in rowid order.
class FileTotals {
 public:
  explicit FileTotals(IdRuns& ids) : ids_(ids) {}

  // `bits` are the packed terms above; `media` whether the kind is a photo
  // or a video.
  [[nodiscard]] Result<void> add(std::int64_t id, std::int64_t source, std::string_view kind, bool media,
                                 std::int64_t size, std::int64_t bits) {
    ids_.add(id);
    if (!sums_ || key_.first != source || key_.second != kind) {
      key_.first = source;
      key_.second.assign(kind);
      sums_ = &groups_.try_emplace(key_).first->second;
    }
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
    ++(*sums_)[0];
    for (int i = 0; i < 8; ++i)
      if (__builtin_add_overflow((*sums_)[i + 1], terms[i], &(*sums_)[i + 1])) return fail("integer overflow");
    return {};
  }

  // The totals (all but `skipped` and `unreadable`) with the sources' paths.
  [[nodiscard]] Result<ScanTotals> finish(db::JobDatabase& db, std::int64_t job_id) {
    ids_.finish();
    auto sources = load_sources(db, job_id);
    if (!sources) return fail(std::move(sources.error()));
    std::unordered_map<std::int64_t, std::string> paths;
    for (const auto& s : *sources) paths[s.id] = text::lossy_utf8(s.path.native());
    ScanTotals t;
    for (const auto& [group, v] : groups_) {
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

 private:
  IdRuns& ids_;
  std::map<std::pair<std::int64_t, std::string>, std::array<std::int64_t, 9>> groups_;
  std::pair<std::int64_t, std::string> key_;
  std::array<std::int64_t, 9>* sums_ = nullptr;
};

// The totals that come from the job's files (all but `skipped` and
// `unreadable`), and the ids of those files.
[[nodiscard]] Result<ScanTotals> total_files(db::JobDatabase& db, std::int64_t job_id, IdRuns& ids) {
  FileTotals totals(ids);
  auto st = db.prepare(kFilesSql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto read = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    const std::string_view kind = r.text(2);
    return totals.add(r.int64(0), r.int64(1), kind, kind == "photo" || kind == "video", r.int64(3), r.int64(4));
  });
  if (!read) return fail(std::move(read.error()));
  return totals.finish(db, job_id);
}

// The audit of the ledger given the ids of the job's files.
[[nodiscard]] Result<LedgerReport> audit_ledger(db::JobDatabase& db, std::int64_t job_id, const IdRuns& file_ids) {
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
  // with an outcome, found among the job's ids rather than by a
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
    const bool ours = file_ids.contains(file);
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
      auto found = exists->query_one([](const db::Statement& e) { return e.int64(0); });
      if (!found) return fail(std::move(found.error()));
      if (*found == 0) ++r.orphaned;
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

// A scan sums its files (the totals) before the ledger pass, which writes
// only ledger rows, and then the summary would walk the same files again.
// So this thread keeps the last walk with the stamp of what it read, and
// the next summary of the same database and job takes it instead when the
// stamp is still the same. The stamp: the counter that triggers bump on
// every update and delete of files and sources, and the greatest id of
// each, which grows with every row added. It is taken before the walk (a
// change that lands between the two makes it stale, never the reverse), and
// only outside a transaction, so the walk saw committed rows only.
struct Walked {
  sqlite3* handle = nullptr;
  std::string file;
  std::int64_t job_id = 0;
  std::string stamp;
  ScanTotals totals;  // without the verdicts
  IdRuns ids;
};
thread_local std::optional<Walked> t_walked;

constexpr std::string_view kFilesStampSql =
    "SELECT (SELECT n FROM change_counter WHERE id=1), (SELECT max(id) FROM files), (SELECT max(id) FROM sources)";

// Where a walk may be kept or taken: the database's file and the stamp now;
// none inside a transaction, for a database without a file, or when the
// stamp cannot be read.
std::optional<std::pair<std::string, std::string>> stamp_now(db::JobDatabase& db) {
  const std::string_view file = db.filename();
  if (file.empty()) return std::nullopt;
  auto st = db.cached(kFilesStampSql);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  std::string stamp;
  for (int col = 0; col < 3; ++col) {
    if (col) stamp += ':';
    stamp += st->is_null(col) ? std::string("-") : std::to_string(st->int64(col));
  }
  return std::pair{std::string(file), std::move(stamp)};
}

std::optional<std::pair<std::string, std::string>> walk_key(db::JobDatabase& db) {
  if (db.in_transaction()) return std::nullopt;
  return stamp_now(db);
}

// The files' totals and ids: the walk kept for this database and job when
// nothing they read changed since, else a new walk (kept when `keep`).
[[nodiscard]] Result<ScanTotals> walk_files(db::JobDatabase& db, std::int64_t job_id, IdRuns& ids, bool keep) {
  auto kept = std::exchange(t_walked, std::nullopt);
  auto key = walk_key(db);
  if (key && kept && kept->handle == db.handle() && kept->job_id == job_id && kept->file == key->first &&
      kept->stamp == key->second) {
    if (!keep) {
      ids = std::move(kept->ids);
      return std::move(kept->totals);
    }
    ids = kept->ids;
    ScanTotals totals = kept->totals;
    t_walked = std::move(kept);
    return totals;
  }
  auto totals = total_files(db, job_id, ids);
  if (!totals) return totals;
  if (keep && key) t_walked = Walked{db.handle(), std::move(key->first), job_id, std::move(key->second), *totals, ids};
  return totals;
}

// The totals' `skipped` and `unreadable`, from the ledger.
[[nodiscard]] Result<void> add_verdicts(db::JobDatabase& db, std::int64_t job_id, ScanTotals& t) {
  auto v = db.prepare(kVerdictSql);
  if (!v) return fail(std::move(v.error()));
  v->bind(1, job_id);
  auto row = v->query_one([&](const db::Statement& r) {
    t.skipped = u64(r, 0);
    t.unreadable = u64(r, 1);
    return true;
  });
  if (!row) return fail(std::move(row.error()));
  return {};
}

// The walk of `date_and_summarize_scan`: the totals' columns, whether the
// row is one the best dates cover, then the best dates' columns. For such
// a row the term of a missing best date comes from the date chosen for it.
constexpr std::string_view kDatedFilesSql =
    "SELECT id, source_id, kind, size,\n"
    "       (is_placeholder=1) + 2*(is_placeholder=0) + 4*(is_package=1) + 8*(best_date IS NULL)\n"
    "       + 64*(sidecar_id IS NOT NULL)\n"
    "       + CASE WHEN blake3 IS NULL THEN 32*(light_key IS NOT NULL) ELSE 16 END,\n"
    "       kind IN ('photo', 'video'), {}\n"
    "FROM files NOT INDEXED WHERE job_id=?1";
constexpr int kDatedFirst = 6;

}  // namespace

Result<ScanTotals> summarize_scan(db::JobDatabase& db, std::int64_t job_id) {
  IdRuns ids;
  auto t = walk_files(db, job_id, ids, true);
  if (!t) return fail(std::move(t.error()));
  if (auto r = add_verdicts(db, job_id, *t); !r) return fail(std::move(r.error()));
  return t;
}

// What one walk of `date_and_summarize_scan` read: the best dates to
// write, the sums and the ids (the sums add to `ids`, so the state stays
// where it was made), and the first overflow of the sums.
struct DatedWalk::State {
  std::int64_t job_id = 0;
  std::string stamp;
  dates::BestDatePass dates;
  IdRuns ids;
  FileTotals sums{ids};
  std::optional<std::string> overflow;
};

namespace {

// The reading half of the walk, inside a transaction of `db`.
[[nodiscard]] Result<void> walk_dated(db::JobDatabase& db, DatedWalk::State& s) {
  if (auto r = s.dates.load(db); !r) return r;
  auto st = db.prepare(fmt::format(kDatedFilesSql, dates::BestDatePass::kColumns));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, s.job_id);
  // An overflow in the sums fails the totals only: the dates are still
  // written, as when each had its own walk.
  return st->for_each_row([&](const db::Statement& r) {
    std::int64_t bits = r.int64(4);
    if (r.int64(5) != 0) bits = s.dates.visit(r, kDatedFirst) ? bits & ~kNoBestDate : bits | kNoBestDate;
    if (s.overflow) return;
    const std::string_view kind = r.text(2);
    auto added = s.sums.add(r.int64(0), r.int64(1), kind, kind == "photo" || kind == "video", r.int64(3), bits);
    if (!added) s.overflow = std::move(added.error());
  });
}

// The writing half, in the transaction `tx` of `db`: the kept best dates,
// the totals, and the walk kept for the summary.
[[nodiscard]] Result<ScanTotals> finish_dated(db::JobDatabase& db, DatedWalk::State& s, db::Transaction& tx) {
  if (auto r = s.dates.write(db); !r) return fail(std::move(r.error()));
  if (s.overflow) {
    if (auto r = tx.commit(); !r) return fail(std::move(r.error()));
    return fail(std::move(*s.overflow));
  }
  auto totals = s.sums.finish(db, s.job_id);
  if (!totals) return totals;
  // Read in the same transaction as the writes and after them: once
  // committed, it is the stamp of what the walk summed.
  auto key = stamp_now(db);
  if (auto r = tx.commit(); !r) return fail(std::move(r.error()));
  if (key)
    t_walked = Walked{db.handle(), std::move(key->first), s.job_id, std::move(key->second), *totals, std::move(s.ids)};
  if (auto r = add_verdicts(db, s.job_id, *totals); !r) return fail(std::move(r.error()));
  return totals;
}

}  // namespace

DatedWalk::DatedWalk() = default;
DatedWalk::~DatedWalk() = default;
DatedWalk::DatedWalk(DatedWalk&&) noexcept = default;
DatedWalk& DatedWalk::operator=(DatedWalk&&) noexcept = default;

const std::string& DatedWalk::stamp() const {
  static const std::string kNone;
  return s_ ? s_->stamp : kNone;
}

Result<DatedWalk> DatedWalk::read(db::JobDatabase& reader, std::int64_t job_id) {
  auto s = std::make_unique<State>();
  s->job_id = job_id;
  std::optional<db::Transaction> read;
  {
    auto tx = db::Transaction::begin(reader, db::Transaction::Lock::deferred);
    if (!tx) return fail(std::move(tx.error()));
    read.emplace(std::move(*tx));
  }
  // The stamp's read starts the snapshot that the walk then reads.
  auto stamp = change_stamp(reader);
  auto walked = stamp ? walk_dated(reader, *s) : fail(std::move(stamp.error()));
  // Nothing was written: ending the read (rolled back) cannot lose anything.
  read.reset();
  if (!walked) return fail(std::move(walked.error()));
  s->stamp = std::move(*stamp);
  DatedWalk out;
  out.s_ = std::move(s);
  return out;
}

Result<ScanTotals> date_and_summarize_scan(db::JobDatabase& db, std::int64_t job_id) {
  t_walked.reset();
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  DatedWalk::State s;
  s.job_id = job_id;
  if (auto r = walk_dated(db, s); !r) return fail(std::move(r.error()));
  return finish_dated(db, s, *tx);
}

Result<ScanTotals> date_and_summarize_scan(db::JobDatabase& db, std::int64_t job_id, DatedWalk&& walked) {
  if (!walked.s_ || walked.s_->job_id != job_id) return date_and_summarize_scan(db, job_id);
  t_walked.reset();
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  auto s = std::move(walked.s_);
  return finish_dated(db, *s, *tx);
}

Result<LedgerReport> build_ledger_report(db::JobDatabase& db, std::int64_t job_id) {
  IdRuns ids;
  {
    auto st = db.prepare("SELECT id FROM files NOT INDEXED WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto read = st->for_each_row([&](const db::Statement& row) { ids.add(row.int64(0)); });
    if (!read) return fail(std::move(read.error()));
  }
  ids.finish();
  return audit_ledger(db, job_id, ids);
}

bool ledger_is_complete(const LedgerReport& r) {
  return r.files == r.with_outcome && r.missing == 0 && r.duplicated == 0 && r.orphaned == 0 &&
         r.dangling_targets == 0 && r.enriched_inconsistent == 0 && r.copies_without_hash == 0;
}

std::string ledger_report_text(const LedgerReport& r) {
  std::string outcomes = "{";
  for (const auto& [outcome, n] : r.by_outcome) {
    if (outcomes.size() > 1) outcomes += ", ";
    // Outcome names are fixed words; a quote or backslash in a damaged row
    // is escaped so the text still parses by eye.
    outcomes += '"';
    for (char c : outcome) {
      if (c == '"' || c == '\\') outcomes += '\\';
      outcomes += c;
    }
    outcomes += fmt::format("\": {}", n);
  }
  outcomes += "}";
  return fmt::format(
      "LedgerReport {{ files: {}, with_outcome: {}, missing: {}, duplicated: {}, orphaned: {}, "
      "dangling_targets: {}, by_outcome: {}, metadata_enriched: {}, enriched_inconsistent: {}, "
      "copies_without_hash: {} }}",
      r.files, r.with_outcome, r.missing, r.duplicated, r.orphaned, r.dangling_targets, outcomes,
      r.metadata_enriched, r.enriched_inconsistent, r.copies_without_hash);
}

Result<JobFileTotals> job_file_totals(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT count(*), coalesce(sum(size),0) FROM files WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->query_one([](db::Statement& r) { return JobFileTotals{r.int64(0), r.int64(1)}; });
  if (!row) return fail(std::move(row.error()));
  return row->value_or(JobFileTotals{});
}

Result<ScanSummary> load_scan_summary(db::JobDatabase& db, std::int64_t job_id, std::optional<bool> complete) {
  // One walk of the files (or the one the scan's totals just made) gives
  // the totals and the ids the audit needs; the audit's walk of the ledger
  // counts the verdicts too.
  IdRuns ids;
  auto totals = walk_files(db, job_id, ids, false);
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
