/*
 * Tracks the progress of a running build, and rebuilds the same kind of status from the database
 * when none runs. The build's phases change the tracker's public counters, and emit derives
 * totals, elapsed time and estimate from them before handing the status to the sink. recorded_work
 * and remaining_work measure a job in bytes, once for placing a copy and once for reading it back,
 * and apply_status_snapshot combines them. The tracker's work total stays fixed from construction
 * while work_since grows.
 */
#include "core/apply/status.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/library/records.hpp"
#include "core/library/run.hpp"
#include "core/recovery/steps.hpp"

namespace pm::apply {
namespace {

// A negative sum or size counts as 0, so it cannot wrap into a huge amount of work.
std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// JSON has no form for NaN or infinity, so those become null like a missing value.
Json real_or_null(std::optional<double> x) {
  if (!x || !std::isfinite(*x)) return nullptr;
  return *x;
}

}  // namespace

Json apply_status_json(const ApplyStatus& s) {
  Json out = Json::object();
  out["state"] = s.state;
  out["phase"] = s.phase;
  out["done_files"] = s.done_files;
  out["total_files"] = s.total_files;
  out["done_bytes"] = s.done_bytes;
  out["total_bytes"] = s.total_bytes;
  out["eta_secs"] = real_or_null(s.eta_secs);
  out["work_done"] = s.work_done;
  out["work_total"] = s.work_total;
  out["verified_files"] = s.verified_files;
  out["elapsed_secs"] = real_or_null(s.elapsed_secs);
  out["error"] = s.error ? Json(*s.error) : Json(nullptr);
  return out;
}

// Members are initialised in the order they are declared, and started_ calls clock_, so clock_
// must stay declared above it.
ApplyTracker::ApplyTracker(ApplyStatusSink sink, double spent_secs, std::uint64_t work_before,
                           std::uint64_t work_remaining, MonotonicClock clock)
    : sink_(std::move(sink)),
      clock_(std::move(clock)),
      started_(clock_()),
      spent_secs_(spent_secs),
      work_before_(work_before),
      work_remaining_(work_remaining) {
  status.state = "running";
  status.elapsed_secs = spent_secs;
}

double ApplyTracker::secs_since_start() const {
  const auto d = clock_() - started_;
  // A clock that went backwards counts as no time.
  if (d.count() < 0) return 0.0;
  return std::chrono::duration<double>(d).count();
}

double ApplyTracker::elapsed_now() const { return spent_secs_ + secs_since_start(); }

// Changes only the counter; the status shows the full work_total at the next emit.
void ApplyTracker::complete_work() { work_since = work_remaining_; }

void ApplyTracker::emit() {
  const double t1 = secs_since_start();
  status.elapsed_secs = spent_secs_ + secs_since_start();
  status.work_total = work_before_ + work_remaining_;
  // Capped so that progress never passes the total: 100 before, 400 remaining and 450 done since
  // the start give 500, not 550.
  status.work_done = std::min(work_before_ + work_since, status.work_total);
  // The first seconds and a start that did nothing yet give no rate worth
  // extrapolating.
  if (work_since > 0 && t1 >= kEtaWarmupSecs) {
    const double left = work_remaining_ > work_since ? static_cast<double>(work_remaining_ - work_since) : 0.0;
    // The rate uses only work and time of this start, since t1 leaves out earlier ones. With 800
    // remaining at the start and 200 done in 10 seconds, the rate is 20 per second and the 600
    // left take 30 seconds.
    status.eta_secs = left / (static_cast<double>(work_since) / t1);
  } else {
    status.eta_secs.reset();
  }
  // Storing comes before the interval test, so the stored status is current even when no event is
  // sent.
  if (sink_.store) sink_.store(status);

  const auto now = clock_();
  // An update held back does not touch last_sent_, so the interval runs from the last one sent and
  // a steady stream of updates cannot postpone the next event forever. The first update has
  // nothing to compare with and goes out at once.
  if (last_sent_ && last_sent_->state == status.state && last_sent_->phase == status.phase &&
      now - last_sent_->at < kApplyProgressInterval) {
    return;
  }
  last_sent_ = Sent{status.state, status.phase, now};
  if (sink_.send) sink_.send(status);
}

// work_since is left alone because it runs across all phases of this start.
void ApplyTracker::set_phase(std::string_view phase, std::uint64_t total_files, std::uint64_t total_bytes) {
  status.phase = phase;
  status.done_files = 0;
  status.done_bytes = 0;
  status.total_files = total_files;
  status.total_bytes = total_bytes;
  emit();
}

Result<RecordedWork> recorded_work(db::JobDatabase& db, std::int64_t job_id) {
  // Sizes come from the source rows: a copy enriched with metadata is
  // larger than planned, yet the work it stood for is the source's bytes.
  auto st = db.prepare(
      "SELECT coalesce(sum(f.size),0), coalesce(sum(CASE WHEN v.ok=1 THEN f.size ELSE 0 END),0) "
      "FROM library_files lf JOIN files f ON f.id=lf.file_id "
      "LEFT JOIN library_verified v ON v.file_id=lf.file_id WHERE lf.job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto row = st->query_one([](db::Statement& r) { return std::pair(r.int64(0), r.int64(1)); });
  if (!row) return fail(std::move(row.error()));
  const auto [all, verified] = row->value_or(std::pair<std::int64_t, std::int64_t>(0, 0));
  RecordedWork w;
  // A verified copy counts twice and an unverified one once. With copies of 300 and 200 bytes and
  // only the first verified, done is 800 and unverified is 200, which together make twice the 500
  // bytes.
  w.done = to_u64(all) + to_u64(verified);
  w.unverified = to_u64(all) > to_u64(verified) ? to_u64(all) - to_u64(verified) : 0;
  return w;
}

Result<std::uint64_t> remaining_work(db::JobDatabase& db, std::int64_t job_id, std::uint64_t unverified_bytes) {
  std::uint64_t ahead = 0;
  auto plan = library::load_copy_plan(db, job_id);
  if (!plan) return fail(std::move(plan.error()));
  for (const auto& row : *plan) ahead += to_u64(row.size);
  auto set_aside = library::set_aside_bytes_by_primary(db, job_id);
  if (!set_aside) return fail(std::move(set_aside.error()));
  for (const auto& [primary, bytes] : *set_aside) ahead += to_u64(bytes);
  auto merged = recovery::list_merged_copies(db, job_id);
  if (!merged) return fail(std::move(merged.error()));
  for (const auto& m : *merged) ahead += to_u64(m.size);
  // Unverified copies are already placed and need only the read-back, while the rest is doubled:
  // 200 unverified and 1000 ahead give 2200.
  return unverified_bytes + 2 * ahead;
}

Result<std::optional<ApplyStatus>> apply_status_snapshot(db::JobDatabase& db, std::int64_t job_id) {
  auto run = library::load_apply_run(db, job_id);
  if (!run) return fail(std::move(run.error()));
  if (!*run) return std::optional<ApplyStatus>();
  ApplyStatus s;
  // No thread runs when a snapshot is taken, so a row still saying running
  // was left by a closed application: it waits for a resume.
  s.state = (*run)->state == "running" ? "paused" : (*run)->state;
  s.phase = (*run)->phase;
  s.error = (*run)->error;
  s.elapsed_secs = (*run)->elapsed_secs;
  auto work = recorded_work(db, job_id);
  if (!work) return fail(std::move(work.error()));
  s.work_done = work->done;
  // A finished run shows its work as complete without asking what the records still list as ahead.
  if (s.state == "done") {
    s.work_total = s.work_done;
  } else {
    auto left = remaining_work(db, job_id, work->unverified);
    if (!left) return fail(std::move(left.error()));
    s.work_total = s.work_done + *left;
  }
  auto st = db.prepare("SELECT count(*) FROM library_verified WHERE job_id=?1 AND ok=1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto verified = st->query_one([](db::Statement& r) { return r.int64(0); });
  if (!verified) return fail(std::move(verified.error()));
  s.verified_files = to_u64(verified->value_or(0));
  return std::optional<ApplyStatus>(std::move(s));
}

}  // namespace pm::apply
