#include "core/analysis/set_aside.hpp"

#include <set>
#include <string>
#include <utility>

#include "core/analysis/decisions.hpp"

namespace pm::analysis {
namespace {

constexpr std::string_view kReviewedMembers =
    "SELECT g.id, m.file_id FROM analysis_groups g JOIN analysis_members m ON m.group_id=g.id "
    "WHERE g.job_id=?1 AND g.auto=0";

// The candidate (?1, of job ?2) and every other file of its asset, each with
// its ledger outcome ("" without one) and how many ledger rows name it as
// the target of a proven copy. Each arm of the OR has its index (the row id,
// files_asset) and the count has ledger_target, so a candidate costs a few
// lookups however large the job.
constexpr std::string_view kAssetRows =
    "SELECT f.id, coalesce(l.outcome,''), "
    "(SELECT count(*) FROM ledger t WHERE t.target_file_id=f.id AND t.outcome IN ('duplicate_of','merged_into')) "
    "FROM files p JOIN files f ON f.id=p.id OR (p.asset_id IS NOT NULL AND f.asset_id=p.asset_id) "
    "LEFT JOIN ledger l ON l.file_id=f.id "
    "WHERE p.id=?1 AND p.job_id=?2 ORDER BY f.id";

struct AssetRow {
  std::int64_t file_id = 0;
  std::string outcome;
  std::int64_t proven_copies = 0;
};

[[nodiscard]] Result<AssetRow> read_asset_row(const db::Statement& row) {
  auto id = row.strict_int64(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto outcome = row.strict_text(1);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto copies = row.strict_int64(2);
  if (!copies) return std::unexpected(std::move(copies.error()));
  return AssetRow{*id, std::move(*outcome), *copies};
}

bool named_in(const Decision& d, std::int64_t file) {
  if (d.keeper == file) return true;
  for (std::int64_t s : d.saved)
    if (s == file) return true;
  return false;
}

}  // namespace

Result<std::vector<SetAsideItem>> plan_set_aside(db::JobDatabase& db, std::int64_t job_id) {
  auto decisions = load_review_decisions(db, job_id);
  if (!decisions) return std::unexpected(std::move(decisions.error()));

  // A file kept anywhere (named by a decision, or in a group still waiting
  // for one) wins over every group that would set it aside.
  std::set<std::int64_t> kept, aside;
  {
    auto st = db.prepare(kReviewedMembers);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, job_id);
    auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
      auto group = row.strict_int64(0);
      if (!group) return std::unexpected(std::move(group.error()));
      auto file = row.strict_int64(1);
      if (!file) return std::unexpected(std::move(file.error()));
      const auto d = decisions->find(*group);
      if (d == decisions->end() || named_in(d->second, *file)) {
        kept.insert(*file);
      } else {
        aside.insert(*file);
      }
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }

  std::vector<SetAsideItem> plan;
  if (aside.empty()) return plan;
  auto st = db.prepare(kAssetRows);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<AssetRow> rows;
  for (std::int64_t candidate : aside) {
    if (kept.contains(candidate)) continue;
    rows.clear();
    st->reset();
    st->bind(1, candidate).bind(2, job_id);
    auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
      auto r = read_asset_row(row);
      if (!r) return std::unexpected(std::move(r.error()));
      rows.push_back(std::move(*r));
      return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));

    // Only a file the ledger holds as kept or set aside may move, and never
    // one whose asset holds the target of a proven copy: that copy's
    // record points at the file that would leave the library.
    bool own_ok = false, has_copies = false;
    for (const AssetRow& r : rows) {
      if (r.file_id == candidate) own_ok = r.outcome == "set_aside" || r.outcome == "kept";
      if (r.proven_copies > 0) has_copies = true;
    }
    if (!own_ok || has_copies) continue;
    SetAsideItem item{candidate, {}};
    item.asset_file_ids.reserve(rows.size());
    for (const AssetRow& r : rows) item.asset_file_ids.push_back(r.file_id);
    plan.push_back(std::move(item));
  }
  return plan;
}

}  // namespace pm::analysis
