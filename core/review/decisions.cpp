/*
 * Keeps the review decisions of a job in its database, one row per group, and tells how many
 * groups still need one. Saving does not look at apply_runs, so ensure_decisions_open has to be
 * called before save_review_decision. Database failures come back as the Result's error.
 */
#include "core/review/decisions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "core/analysis/decisions.hpp"
#include "core/dates/date_time.hpp"

namespace pm::review {

// Any apply_runs row of the job closes its decisions, whatever state that run is in.
Result<void> ensure_decisions_open(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM apply_runs WHERE job_id=?1)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto started = st->query_one([](const db::Statement& r) { return r.int64(0) != 0; });
  if (!started) return fail(std::move(started.error()));
  if (*started && **started) return fail(std::string(kApplyStartedText));
  return {};
}

// Ids 4 and 9 give "[4,9]", no ids give "[]"; order and duplicates are kept.
std::string saved_ids_text(const std::vector<std::int64_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, ","));
}

Result<void> save_review_decision(db::JobDatabase& db, std::int64_t job_id, const Decision& d) {
  const std::string saved = saved_ids_text(d.saved_file_ids);
  // Deciding a group again overwrites every non-key column, so nothing of the earlier choice
  // survives.
  auto st = db.prepare(
      "INSERT INTO review_decisions(job_id, group_id, keeper_file_id, saved_file_ids, source, decided_at) "
      "VALUES(?1, ?2, ?3, ?4, 'user', ?5) ON CONFLICT(job_id, group_id) DO UPDATE SET "
      "keeper_file_id=excluded.keeper_file_id, saved_file_ids=excluded.saved_file_ids, source=excluded.source, "
      "decided_at=excluded.decided_at");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind(2, d.group_id).bind_opt(3, d.keeper_file_id).bind_text(4, saved).bind(5, dates::now_unix());
  return st->run();
}

Result<std::map<std::int64_t, Decision>> load_review_decisions(db::JobDatabase& db, std::int64_t job_id) {
  // The build's reader, so both sides parse a stored row alike.
  auto stored = analysis::load_review_decisions(db, job_id);
  if (!stored) return fail(std::move(stored.error()));
  std::map<std::int64_t, Decision> out;
  // The end hint only saves a search when groups arrive in ascending order; the result is the same
  // without it.
  for (auto& [group, d] : *stored) out.emplace_hint(out.end(), group, Decision{group, d.keeper, std::move(d.saved)});
  return out;
}

Result<std::uint64_t> count_undecided_groups(db::JobDatabase& db, std::int64_t job_id) {
  // Of five groups, two with auto set and one other decided, this counts two. A row without a
  // keeper still counts as decided.
  auto st = db.prepare(
      "SELECT count(*) FROM analysis_groups g WHERE g.job_id=?1 AND g.auto=0 "
      "AND NOT EXISTS(SELECT 1 FROM review_decisions d WHERE d.job_id=g.job_id AND d.group_id=g.id)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto n = st->query_one([](const db::Statement& r) { return r.int64(0); });
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(*n ? **n : 0);
}

}  // namespace pm::review
