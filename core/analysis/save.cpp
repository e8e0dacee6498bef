#include "core/analysis/save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/analysis/dedupe.hpp"
#include "core/base/text_pool.hpp"
#include "core/db/accessors.hpp"
#include "core/scan/summary.hpp"

// A million files make millions of rows, so the save runs every per-row
// statement from one prepared statement and keeps per-file state in flat
// arrays of small indices. Ledger rows that share outcome and reason go in
// bulk; what the groups need (the files' ids, the assets' new ids, display
// paths) comes from the loaded tables, never from a query per file.

namespace pm::analysis {
namespace {

constexpr std::string_view kScreenshotDetail = "screenshot (no camera data; name, EXIF comment or screen size)";
constexpr std::string_view kScreenshotKept = "kept for review: screenshot";
constexpr std::string_view kUnique = "unique";

// Earlier results of the job go first, members before their groups.
constexpr std::array<std::string_view, 6> kClearTables = {
    "analysis_members", "analysis_groups", "merge_plan", "assets", "review_decisions", "analysis_work",
};

constexpr std::string_view kClearAssetIds = "UPDATE files SET asset_id=NULL WHERE job_id=?1";
constexpr std::string_view kInsertAsset =
    "INSERT INTO assets(job_id, kind, primary_file_id, rule, members) VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kSetAssetId = "UPDATE files SET asset_id=?2 WHERE id=?1";
constexpr std::string_view kInsertGroup =
    "INSERT INTO analysis_groups(job_id, class, keeper_file_id, keeper_reason, auto, files, bytes) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kInsertMember =
    "INSERT OR IGNORE INTO analysis_members(group_id, job_id, file_id, asset_id, is_keeper, verdict, tile_max, "
    "mean_diff, detail) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)";
constexpr std::string_view kWriteRun =
    "INSERT INTO analysis_runs(job_id, finished_at, summary) VALUES (?1,?2,?3) ON CONFLICT(job_id) DO UPDATE SET "
    "finished_at=excluded.finished_at, summary=excluded.summary";
constexpr std::string_view kDropState = "DELETE FROM settings WHERE job_id=?1 AND key=?2";

// Ledger rows of one outcome and reason go in bulk from this many on; fewer
// go one by one through the cached statement, since each bulk call prepares
// a statement of its own, which costs about as much as a handful of rows.
constexpr std::size_t kBulkFrom = 8;

// Positions the tables refer to must lie inside them: the tables come from
// other phases, and a stray index would read past a vector.
Result<void> check_tables(const WorkingTables& t, std::span<const std::uint32_t> screenshots,
                          std::span<const KeeperPlan> plans) {
  const std::size_t nf = t.files.size();
  const std::size_t na = t.assets.assets.size();
  if (t.assets.asset_of_file.size() != nf)
    return fail(fmt::format("asset map holds {} files of {}", t.assets.asset_of_file.size(), nf));
  for (std::size_t f = 0; f < nf; ++f)
    if (t.assets.asset_of_file[f] >= na) return fail(fmt::format("file {} lies in no asset", f));
  for (std::size_t a = 0; a < na; ++a) {
    const GroupedAsset& asset = t.assets.assets[a];
    if (asset.primary >= nf) return fail(fmt::format("asset {}: primary file out of range", a));
    for (const std::uint32_t f : asset.members)
      if (f >= nf) return fail(fmt::format("asset {}: member file out of range", a));
  }
  if (t.verdicts.size() > nf) return fail("more file verdicts than files");
  for (std::size_t f = 0; f < t.verdicts.size(); ++f)
    if (t.verdicts[f] && t.verdicts[f]->target >= nf) return fail(fmt::format("file {}: target out of range", f));
  for (const auto& [key, members] : t.groups) {
    if (key.keeper >= nf) return fail("group keeper out of range");
    for (const GroupMember& m : members)
      if (m.file >= nf || m.asset >= na) return fail("group member out of range");
  }
  for (const std::uint32_t a : screenshots)
    if (a >= na) return fail("screenshot asset out of range");
  for (const KeeperPlan& p : plans)
    if (p.keeper >= nf) return fail("merge plan keeper out of range");
  return {};
}

// The texts of kept reasons, each held once and named by a small index, so
// a file's reason costs four bytes and files of one reason share a row.
class Reasons {
 public:
  static constexpr std::uint32_t kNone = 0;

  Reasons() { texts_.push_back({}); }

  std::uint32_t add(std::string_view text) {
    if (auto it = index_.find(text); it != index_.end()) return it->second;
    const auto i = static_cast<std::uint32_t>(texts_.size());
    const std::string_view held = pool_.add(text);
    texts_.push_back(held);
    index_.emplace(held, i);
    return i;
  }
  std::string_view text(std::uint32_t i) const { return texts_[i]; }

 private:
  TextPool pool_;
  std::vector<std::string_view> texts_;
  std::unordered_map<std::string_view, std::uint32_t> index_;
};

// Sizes of assets as a group counts them. A copy that is a hard link of a
// kept file frees nothing when removed, so it adds no bytes.
class AssetMeasure {
 public:
  explicit AssetMeasure(const WorkingTables& t) : t_(t) {
    // Only copies can be hard links that count for nothing: collect their
    // disk identities, then keep those a kept file shares.
    std::vector<Inode> copies;
    for (std::size_t f = 0; f < t.verdicts.size(); ++f)
      if (t.verdicts[f])
        if (auto k = key(t.files[f])) copies.push_back(*k);
    if (copies.empty()) return;
    std::sort(copies.begin(), copies.end());
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
    std::vector<bool> shared(copies.size());
    for (std::size_t f = 0; f < t.files.size(); ++f) {
      if (has_verdict(f)) continue;
      const auto k = key(t.files[f]);
      if (!k) continue;
      const auto it = std::lower_bound(copies.begin(), copies.end(), *k);
      if (it != copies.end() && *it == *k) shared[static_cast<std::size_t>(it - copies.begin())] = true;
    }
    for (std::size_t i = 0; i < copies.size(); ++i)
      if (shared[i]) linked_.push_back(copies[i]);
  }

  std::uint64_t files(std::uint32_t asset) const { return t_.assets.assets[asset].members.size(); }

  std::uint64_t bytes(std::uint32_t asset) const {
    std::uint64_t sum = 0;
    for (const std::uint32_t f : t_.assets.assets[asset].members) {
      const Media& m = t_.files[f];
      if (!linked_.empty() && has_verdict(f))
        if (const auto k = key(m); k && std::binary_search(linked_.begin(), linked_.end(), *k)) continue;
      sum += static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
    }
    return sum;
  }

 private:
  using Inode = std::pair<std::int64_t, std::int64_t>;

  static std::optional<Inode> key(const Media& m) {
    if (!m.entry.empty() || !m.dev || !m.inode) return std::nullopt;
    return Inode{*m.dev, *m.inode};
  }
  bool has_verdict(std::size_t f) const { return f < t_.verdicts.size() && t_.verdicts[f].has_value(); }

  const WorkingTables& t_;
  std::vector<Inode> linked_;  // sorted: identities of copies that a kept file shares
};

// Binds an optional real, NULL when absent.
void bind_opt_real(db::Statement& st, int index, const std::optional<double>& v) {
  if (v) st.bind(index, *v);
  else st.bind_null(index);
}

Result<void> run_for_job(db::JobDatabase& db, std::string_view sql, std::int64_t job_id) {
  auto st = db.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  return st->run();
}

std::int64_t unix_seconds_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(secs, 0);
}

// Everything up to the commit; the caller's transaction rolls it all back
// on a failure.
Result<void> write_results(db::JobDatabase& db, std::int64_t job_id, const SaveInput& in, AnalysisSummary& sum) {
  const WorkingTables& t = in.tables;
  const MediaList& files = t.files;
  const auto& assets = t.assets.assets;
  const auto& asset_of = t.assets.asset_of_file;
  const auto verdict = [&](std::size_t f) -> const FileVerdict* {
    return f < t.verdicts.size() && t.verdicts[f] ? &*t.verdicts[f] : nullptr;
  };

  for (const std::string_view table : kClearTables)
    if (auto r = run_for_job(db, fmt::format("DELETE FROM {} WHERE job_id=?1", table), job_id); !r) return r;
  if (auto r = run_for_job(db, kClearAssetIds, job_id); !r) return r;

  // Assets, and the new ids their members point at.
  std::vector<std::int64_t> asset_ids(assets.size());
  {
    auto insert = db.cached(kInsertAsset);
    if (!insert) return fail(std::move(insert.error()));
    auto link = db.cached(kSetAssetId);
    if (!link) return fail(std::move(link.error()));
    insert->bind(1, job_id);
    for (std::size_t a = 0; a < assets.size(); ++a) {
      const GroupedAsset& asset = assets[a];
      insert->reset();
      insert->bind_text_ref(2, asset_kind_word(asset.kind))
          .bind(3, files[asset.primary].id)
          .bind_text_ref(4, asset.rule)
          .bind(5, static_cast<std::int64_t>(asset.members.size()));
      if (auto r = insert->run(); !r) return r;
      asset_ids[a] = db.last_insert_rowid();
      for (const std::uint32_t f : asset.members) {
        link->reset();
        link->bind(1, files[f].id).bind(2, asset_ids[a]);
        if (auto r = link->run(); !r) return r;
      }
    }
  }

  auto group_insert = db.cached(kInsertGroup);
  if (!group_insert) return fail(std::move(group_insert.error()));
  auto member_insert = db.cached(kInsertMember);
  if (!member_insert) return fail(std::move(member_insert.error()));
  group_insert->bind(1, job_id);
  member_insert->bind(2, job_id);

  const AssetMeasure measure(t);
  Reasons reasons;
  // Per file: the reason of the first group it keeps, and the first
  // "kept for review" reason; the first outranks the second in the ledger.
  std::vector<std::uint32_t> keeper_reason(files.size(), Reasons::kNone);
  std::vector<std::uint32_t> review_reason(files.size(), Reasons::kNone);
  const auto mark_review = [&](std::uint32_t asset, std::uint32_t reason) {
    for (const std::uint32_t f : assets[asset].members)
      if (review_reason[f] == Reasons::kNone) review_reason[f] = reason;
  };
  const auto insert_group = [&](std::string_view cls, std::optional<std::int64_t> keeper,
                                std::optional<std::string_view> keeper_text, bool automatic, std::uint64_t n,
                                std::uint64_t bytes) -> Result<std::int64_t> {
    auto& st = *group_insert;
    st.reset();
    st.bind_text_ref(2, cls).bind_opt(3, keeper);
    if (keeper_text) st.bind_text_ref(4, *keeper_text);
    else st.bind_null(4);
    st.bind(5, automatic ? 1 : 0).bind(6, static_cast<std::int64_t>(n)).bind(7, static_cast<std::int64_t>(bytes));
    if (auto r = st.run(); !r) return fail(std::move(r.error()));
    return db.last_insert_rowid();
  };

  // Groups by class, then by the keeper's display path as bytes; the
  // stable sort keeps the table's order among equals.
  std::vector<const GroupTable::value_type*> order;
  order.reserve(t.groups.size());
  for (const auto& g : t.groups) order.push_back(&g);
  std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
    if (a->first.cls != b->first.cls) return a->first.cls < b->first.cls;
    return files[a->first.keeper].display < files[b->first.keeper].display;
  });

  std::vector<ExplainPeer> peers;
  for (const auto* g : order) {
    const GroupKey& key = g->first;
    const std::vector<GroupMember>& members = g->second;
    const std::string_view cls = analysis_class_word(key.cls);
    std::uint64_t n = 0, bytes = 0;
    peers.clear();
    for (const GroupMember& m : members) {
      const std::uint64_t asset_files = measure.files(m.asset);
      n += asset_files;
      bytes += measure.bytes(m.asset);
      peers.push_back({m.file, asset_files});
    }
    const std::uint32_t keeper_asset = asset_of[key.keeper];
    const std::uint32_t why =
        reasons.add(explain_keeper(files, key.keeper, measure.files(keeper_asset), peers));
    if (keeper_reason[key.keeper] == Reasons::kNone) keeper_reason[key.keeper] = why;
    const bool automatic = is_automatic(key.cls);
    auto group_id = insert_group(cls, files[key.keeper].id, reasons.text(why), automatic, n, bytes);
    if (!group_id) return fail(std::move(group_id.error()));

    auto& st = *member_insert;
    st.reset();
    st.bind(1, *group_id).bind(3, files[key.keeper].id).bind(4, asset_ids[keeper_asset]).bind(5, 1);
    st.bind_null(6).bind_null(7).bind_null(8).bind_null(9);
    if (auto r = st.run(); !r) return r;
    for (const GroupMember& m : members) {
      st.reset();
      st.bind(3, files[m.file].id).bind(4, asset_ids[m.asset]).bind(5, 0);
      st.bind_text_ref(6, analysis_class_word(m.verdict));
      bind_opt_real(st, 7, m.tile_max);
      bind_opt_real(st, 8, m.mean_diff);
      if (m.detail) st.bind_text_ref(9, *m.detail);
      else st.bind_null(9);
      if (auto r = st.run(); !r) return r;
    }

    if (!automatic) {
      const std::uint32_t review =
          reasons.add(fmt::format("kept for review: {} of {}", cls, files[key.keeper].display));
      for (const GroupMember& m : members) mark_review(m.asset, review);
    }
    ClassCount& total = sum.classes[static_cast<std::size_t>(key.cls)];
    ++total.groups;
    total.files += n;
    total.bytes += bytes;
    if (automatic) sum.auto_bytes += bytes;
  }

  // Screenshots: a group per asset, with no keeper and its primary file as
  // the one member.
  const std::uint32_t screenshot_kept = reasons.add(kScreenshotKept);
  const std::string_view screenshot_word = analysis_class_word(AnalysisClass::screenshot);
  for (const std::uint32_t a : in.screenshots) {
    const std::uint64_t n = measure.files(a), bytes = measure.bytes(a);
    auto group_id = insert_group(screenshot_word, std::nullopt, std::nullopt, false, n, bytes);
    if (!group_id) return fail(std::move(group_id.error()));
    auto& st = *member_insert;
    st.reset();
    st.bind(1, *group_id).bind(3, files[assets[a].primary].id).bind(4, asset_ids[a]).bind(5, 0);
    st.bind_text_ref(6, screenshot_word).bind_null(7).bind_null(8).bind_text_ref(9, kScreenshotDetail);
    if (auto r = st.run(); !r) return r;
    mark_review(a, screenshot_kept);
    ClassCount& total = sum.classes[static_cast<std::size_t>(AnalysisClass::screenshot)];
    ++total.groups;
    total.files += n;
    total.bytes += bytes;
  }

  // Ledger. Kept files are sorted by reason and copies by outcome and
  // reason, so that each run of equal ones can go in bulk.
  std::vector<std::int64_t> unique;
  std::vector<std::pair<std::uint32_t, std::int64_t>> kept;  // reason, file id
  std::vector<std::uint32_t> copies;                         // file positions
  unique.reserve(files.size());
  for (std::uint32_t f = 0; f < files.size(); ++f) {
    if (const FileVerdict* v = verdict(f)) {
      copies.push_back(f);
      if (v->outcome == db::LedgerOutcome::merged_into) ++sum.merged;
      else ++sum.duplicates;
      continue;
    }
    const std::uint32_t why = keeper_reason[f] != Reasons::kNone ? keeper_reason[f] : review_reason[f];
    if (why == Reasons::kNone) unique.push_back(files[f].id);
    else kept.emplace_back(why, files[f].id);
  }
  if (!unique.empty())
    if (auto r = db::record_outcomes(db, job_id, unique, db::LedgerOutcome::kept, kUnique); !r) return r;
  std::sort(kept.begin(), kept.end());
  std::vector<std::int64_t> ids;
  for (std::size_t at = 0; at < kept.size();) {
    std::size_t end = at;
    while (end < kept.size() && kept[end].first == kept[at].first) ++end;
    const std::string_view why = reasons.text(kept[at].first);
    if (end - at >= kBulkFrom) {
      ids.clear();
      for (std::size_t i = at; i < end; ++i) ids.push_back(kept[i].second);
      if (auto r = db::record_outcomes(db, job_id, ids, db::LedgerOutcome::kept, why); !r) return r;
    } else {
      for (std::size_t i = at; i < end; ++i)
        if (auto r = db::record_outcome(db, job_id, kept[i].second, db::LedgerOutcome::kept, why, std::nullopt,
                                        std::nullopt);
            !r)
          return r;
    }
    at = end;
  }
  std::stable_sort(copies.begin(), copies.end(), [&](std::uint32_t a, std::uint32_t b) {
    const FileVerdict &va = *verdict(a), &vb = *verdict(b);
    if (va.outcome != vb.outcome) return va.outcome < vb.outcome;
    return va.reason < vb.reason;
  });
  std::vector<db::TargetedOutcome> rows;
  std::optional<std::string> path;
  for (std::size_t at = 0; at < copies.size();) {
    const FileVerdict& first = *verdict(copies[at]);
    std::size_t end = at + 1;
    while (end < copies.size() && verdict(copies[end])->outcome == first.outcome &&
           verdict(copies[end])->reason == first.reason)
      ++end;
    if (end - at >= kBulkFrom) {
      rows.clear();
      for (std::size_t i = at; i < end; ++i) {
        const Media& target = files[verdict(copies[i])->target];
        rows.push_back({files[copies[i]].id, target.id, target.display});
      }
      if (auto r = db::record_outcomes(db, job_id, rows, first.outcome, first.reason); !r) return r;
    } else {
      for (std::size_t i = at; i < end; ++i) {
        const Media& target = files[verdict(copies[i])->target];
        path.emplace(target.display);
        if (auto r = db::record_outcome(db, job_id, files[copies[i]].id, first.outcome, first.reason, target.id,
                                        path);
            !r)
          return r;
      }
    }
    at = end;
  }

  for (const KeeperPlan& plan : in.plans)
    if (auto r = insert_merge_plan(db, job_id, files[plan.keeper].id, plan.items); !r) return r;

  sum.files = files.size();
  sum.assets = assets.size();
  for (const GroupedAsset& asset : assets) {
    if (asset.kind == AssetKind::live_photo) ++sum.live_photos;
    else if (asset.kind == AssetKind::raw_jpeg) ++sum.raw_jpeg;
    else if (asset.kind == AssetKind::with_sidecars) ++sum.with_sidecars;
  }
  const RunCounters& c = t.counters;
  sum.hard_links = c.hard_links;
  sum.candidate_clusters = c.candidate_clusters;
  sum.hash_pairs = c.hash_pairs;
  sum.burst_links = c.burst_links;
  sum.pixel_checks = c.counts.pixel_checks;
  sum.digest_checks = c.counts.digest_checks;
  sum.stored_checks = c.counts.stored_checks;
  sum.stored_declined = c.counts.stored_declined;
  sum.source_reads = c.counts.files_read;
  sum.source_read_bytes = c.counts.bytes_read;
  sum.side_reads = c.counts.side_reads;
  sum.side_read_bytes = c.counts.side_bytes;
  sum.thumbs_rendered = c.counts.thumbs;
  sum.too_large = c.counts.too_large;
  sum.decode_failed = c.counts.decode_failed;
  sum.decode_peak_bytes = c.decode_peak_bytes;
  sum.resumed_clusters = c.resumed_clusters;
  sum.ledger_complete = false;
  sum.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - in.started).count();

  {
    auto st = db.prepare(kWriteRun);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id).bind(2, unix_seconds_now()).bind_text(3, write_analysis_summary(sum));
    if (auto r = st->run(); !r) return r;
  }
  auto st = db.prepare(kDropState);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, db::kSettingAnalysisState);
  return st->run();
}

}  // namespace

Result<AnalysisSummary> save_analysis(db::JobDatabase& db, std::int64_t job_id, const SaveInput& in) {
  if (auto ok = check_tables(in.tables, in.screenshots, in.plans); !ok)
    return fail(fmt::format("saving the comparison: {}", ok.error()));
  AnalysisSummary sum;
  {
    auto tx = db::Transaction::begin(db);
    if (!tx) return fail(fmt::format("saving the comparison: {}", tx.error()));
    if (auto r = write_results(db, job_id, in, sum); !r)
      return fail(fmt::format("saving the comparison: {}", r.error()));
    if (auto r = tx->commit(); !r) return fail(fmt::format("saving the comparison: {}", r.error()));
  }
  // The results are committed; a failing audit still fails the run.
  auto report = scan::build_ledger_report(db, job_id);
  if (!report) return fail(fmt::format("auditing the ledger after the comparison: {}", report.error()));
  sum.ledger_complete = scan::ledger_is_complete(*report);
  return sum;
}

}  // namespace pm::analysis
