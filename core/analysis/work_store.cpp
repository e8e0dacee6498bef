/*
 * Turns a cluster's outcome into JSON for the analysis_work table and turns parsed work back into
 * an outcome. On the way out, record_cluster_work converts and queues a cluster, and
 * store_analysis_work writes the queue in one transaction when enough rows or enough time have
 * built up. On the way back, take_stored_work checks every position against the current lists.
 * Storing is optional to the run: a failed write stops further storing and leaves its text in the
 * store, and neither function returns an error.
 */
#include "core/analysis/work_store.hpp"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {
namespace {

// A double is stored as its 64 bits read as an integer, so it comes back exactly, with no decimal
// rounding: 1.0 is stored as 4607182418800017408. value_of() is the inverse, and both pass an
// absent value through.
std::optional<std::uint64_t> bits_of(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return std::bit_cast<std::uint64_t>(*value);
}

std::optional<double> value_of(const std::optional<std::uint64_t>& bits) {
  if (!bits) return std::nullopt;
  return std::bit_cast<double>(*bits);
}

// An absent value is written as null, so the key is present either way.
Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

Json counts_json(const Counts& c) {
  Json out = Json::object();
  out["pixel_checks"] = c.pixel_checks;
  out["digest_checks"] = c.digest_checks;
  out["stored_checks"] = c.stored_checks;
  out["stored_declined"] = c.stored_declined;
  out["too_large"] = c.too_large;
  out["decode_failed"] = c.decode_failed;
  out["files_read"] = c.files_read;
  out["bytes_read"] = c.bytes_read;
  out["side_reads"] = c.side_reads;
  out["side_bytes"] = c.side_bytes;
  out["thumbs"] = c.thumbs;
  return out;
}

// A stored position as an index into a list of `count`; nothing when it
// does not point into it.
std::optional<std::uint32_t> position(std::uint64_t stored, std::size_t count) {
  // The second test matters only for lists longer than 32 bits can index, where the cast below
  // would otherwise cut the number. With a count of 5, 4 is accepted and 5 is not.
  if (stored >= count || stored > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(stored);
}

}  // namespace

// Copies the outcome into the form that is written: measurements as bit patterns, ledger outcomes
// as their text. The order of members, decisions and merged assets is kept.
StoredOut to_stored_out(const ClusterOutcome& outcome, const Counts& counts) {
  StoredOut out;
  out.m.reserve(outcome.members.size());
  for (const OutcomeMember& member : outcome.members) {
    const MemberVerdict& v = member.verdict;
    out.m.push_back(StoredMember{
        member.cls, member.keeper,
        StoredDraft{v.asset, v.file, v.verdict, bits_of(v.tile_max), bits_of(v.mean_diff), v.detail}});
  }
  out.d.reserve(outcome.decisions.size());
  for (const OutcomeDecision& d : outcome.decisions)
    out.d.push_back(StoredLedgerEntry{d.file, std::string(db::ledger_outcome_text(d.outcome)), d.target, d.reason});
  out.r.assign(outcome.merged.begin(), outcome.merged.end());
  out.c = counts;
  return out;
}

// Builds the JSON with one-letter keys for the parts, and members and ledger entries as lists
// whose order carries the meaning. Text that is not valid UTF-8 fails the whole cluster, so
// altered text is not stored as if it were the original.
Result<std::string> write_stored_out(const StoredOut& stored) {
  Json members = Json::array();
  for (const StoredMember& member : stored.m) {
    const StoredDraft& d = member.draft;
    if (d.x && !text::is_valid_utf8(*d.x)) return fail("a member's detail text is not valid UTF-8");
    Json draft = Json::object();
    draft["a"] = d.a;
    draft["f"] = d.f;
    draft["v"] = analysis_class_word(d.v);
    draft["t"] = opt_json(d.t);
    draft["m"] = opt_json(d.m);
    draft["x"] = d.x ? Json(*d.x) : Json(nullptr);
    members.push_back(Json::array({Json(analysis_class_word(member.cls)), Json(member.keeper), std::move(draft)}));
  }
  Json ledger = Json::array();
  for (const StoredLedgerEntry& e : stored.d) {
    if (!text::is_valid_utf8(e.outcome) || !text::is_valid_utf8(e.reason))
      return fail("a file verdict's text is not valid UTF-8");
    ledger.push_back(Json::array({Json(e.file), Json(e.outcome), Json(e.target), Json(e.reason)}));
  }
  Json root = Json::object();
  root["m"] = std::move(members);
  root["d"] = std::move(ledger);
  root["r"] = stored.r;
  root["c"] = counts_json(stored.c);
  // Every text was checked above, so nothing is replaced on the way out.
  return dump_json(root);
}

// Rebuilds an outcome from stored work, all or nothing: one position outside its list gives no
// result at all. Keepers, files and decision targets are checked against the file count, draft and
// merged assets against the asset count.
std::optional<ResumedCluster> take_stored_work(const StoredWork& work, std::size_t file_count,
                                               std::size_t asset_count) {
  ResumedCluster out;
  out.outcome.members.reserve(work.m.size());
  for (const StoredMember& member : work.m) {
    const auto keeper = position(member.keeper, file_count);
    const auto asset = position(member.draft.a, asset_count);
    const auto file = position(member.draft.f, file_count);
    if (!keeper || !asset || !file) return std::nullopt;
    MemberVerdict v;
    v.tile_max = value_of(member.draft.t);
    v.mean_diff = value_of(member.draft.m);
    v.detail = member.draft.x;
    v.asset = *asset;
    v.file = *file;
    v.verdict = member.draft.v;
    out.outcome.members.push_back(OutcomeMember{member.cls, *keeper, std::move(v)});
  }
  out.outcome.decisions.reserve(work.d.size());
  for (const StoredDecision& d : work.d) {
    const auto file = position(d.file, file_count);
    const auto target = position(d.target, file_count);
    if (!file || !target) return std::nullopt;
    // A cluster's decision may only be one of these two outcomes; another value rejects the stored
    // work as a whole.
    if (d.outcome != db::LedgerOutcome::duplicate_of && d.outcome != db::LedgerOutcome::merged_into)
      return std::nullopt;
    out.outcome.decisions.push_back(OutcomeDecision{*file, d.outcome, *target, d.reason});
  }
  out.outcome.merged.reserve(work.r.size());
  for (const std::uint64_t merged : work.r) {
    const auto asset = position(merged, asset_count);
    if (!asset) return std::nullopt;
    out.outcome.merged.push_back(*asset);
  }
  out.counts = work.c;
  return out;
}

// Without resume the store starts out stopped, so recording returns at once and nothing is queued.
// The interval for the first batch counts from construction.
WorkStore::WorkStore(std::string fingerprint, bool resume, Now now)
    : fingerprint_(std::move(fingerprint)), now_(now), last_flush_(now()), stopped_(!resume) {}

void record_cluster_work(WorkStore& store, db::JobDatabase& db, std::int64_t job_id, std::int64_t cluster,
                         const ClusterOutcome& outcome, const Counts& counts) {
  if (store.stopped_) return;
  auto json = write_stored_out(to_stored_out(outcome, counts));
  // A cluster that cannot be written as JSON is left out on its own; later clusters are still
  // recorded.
  if (!json) return;
  store.pending_.emplace_back(cluster, std::move(*json));
  // Either limit triggers a write, but the time is looked at only when a cluster is recorded. Rows
  // below both limits stay in memory, so a caller finishes with a direct call to
  // store_analysis_work.
  if (store.pending_.size() >= kWorkBatchRows || store.now_() - store.last_flush_ >= kWorkBatchInterval)
    store_analysis_work(store, db, job_id);
}

void store_analysis_work(WorkStore& store, db::JobDatabase& db, std::int64_t job_id) {
  // The interval restarts on every call, including one that finds nothing to write or fails.
  store.last_flush_ = store.now_();
  if (store.stopped_ || store.pending_.empty()) {
    store.pending_.clear();
    return;
  }
  // The lambda gathers every early return into one Result, and leaving it ends the transaction
  // before the outcome is judged below.
  auto written = [&]() -> Result<void> {
    auto tx = db::Transaction::begin(db);
    if (!tx) return fail(std::move(tx.error()));
    auto insert =
        db.prepare("INSERT OR REPLACE INTO analysis_work(job_id, cluster, fingerprint, work) VALUES (?1,?2,?3,?4)");
    if (!insert) return fail(std::move(insert.error()));
    // One prepared statement serves the whole batch and is reset before each row. A row that fails
    // ends the batch, so either all its rows are stored or none.
    for (const auto& [cluster, work] : store.pending_) {
      insert->reset();
      insert->bind(1, job_id).bind(2, cluster).bind_text_ref(3, store.fingerprint_).bind_blob_ref(4, work);
      if (auto done = insert->run(); !done) return fail(std::move(done.error()));
    }
    return tx->commit();  // the transaction rolls back when it fails or is dropped
  }();
  if (written) {
    // Counts rows only after the commit succeeded, so a batch that was rolled back adds nothing.
    store.stored_ += store.pending_.size();
  } else {
    // After one failure later clusters are no longer converted or queued, and the first error text
    // stays in failure_.
    store.stopped_ = true;
    store.failure_ = fmt::format("storing finished clusters for a later run: {}", written.error());
  }
  // The queue is emptied after a failure too; those rows are given up and not tried again.
  store.pending_.clear();
}

}  // namespace pm::analysis
