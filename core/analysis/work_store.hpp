// Storing each judged cluster so that an interrupted comparison never
// judges it twice.
//
// A finished cluster becomes one row of `analysis_work` (job, cluster
// position, the run's fingerprint, the work as compact JSON bytes in a
// blob), read back by `resume_analysis_work` (resume.hpp). Rows are queued
// and written in batches of up to 256 in one transaction, at most every 10
// seconds while clusters keep arriving: the comparison never waits on the
// database for one cluster, and a stop loses at most the clusters of the
// last batch, which are simply judged again.
//
// The stored rows are a saving, never a result: a failed write stops the
// store for the rest of the run (later clusters are neither queued nor
// written) and costs only resumability; the comparison goes on unchanged.
// The failure's text stays on the store for the run to tell.
//
// The JSON form, keys in this order (positions are indices into the run's
// file and asset lists, which the fingerprint pins):
//   {"m":[[class word, keeper file, {"a":asset,"f":file,"v":class word,
//          "t":bits|null,"m":bits|null,"x":text|null}],...],
//    "d":[[file, outcome word, target file, reason],...],
//    "r":[asset,...],
//    "c":{"pixel_checks":n,...,"thumbs":n}}
// `t` and `m` are the 64 bits of the tile maximum and mean difference
// (std::bit_cast), so every double, -0.0 and NaN included, reads back with
// the same bits.
// Thread safety: a WorkStore belongs to the run's thread and is used with
// that thread's connection.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/outcome.hpp"
#include "core/analysis/resume.hpp"
#include "core/analysis/settings.hpp"
#include "core/base/result.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::analysis {

// A batch is written once it holds this many rows.
inline constexpr std::size_t kWorkBatchRows = 256;
// Or once this long has passed since the last write.
inline constexpr std::chrono::seconds kWorkBatchInterval{10};

// One cluster's outcome and counters as the stored record.
StoredOut to_stored_out(const ClusterOutcome& outcome, const Counts& counts);

// The compact JSON of `stored`, keys in the order above. Fails when a
// reason or detail text is not valid UTF-8: JSON cannot carry it exactly,
// and a cluster that would not read back as judged is better judged again.
[[nodiscard]] Result<std::string> write_stored_out(const StoredOut& stored);

// A stored cluster as the run takes it over.
struct ResumedCluster {
  ClusterOutcome outcome;
  Counts counts;
};

// Turns stored work back into the outcome the run folds in. Nothing when a
// file position is not below `file_count`, an asset position not below
// `asset_count`, or a file verdict is neither duplicate_of nor merged_into:
// such a row was not written by a run over these lists, and the cluster is
// judged again rather than letting a stray index through.
std::optional<ResumedCluster> take_stored_work(const StoredWork& work, std::size_t file_count,
                                               std::size_t asset_count);

class WorkStore {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = Clock::time_point (*)();

  // The store of a run with fingerprint `fingerprint`. `resume` false (the
  // run reuses no stored work) makes it stopped from the start: nothing is
  // ever written. `now` is the monotonic clock; the last write counts from
  // the store's creation.
  explicit WorkStore(std::string fingerprint, bool resume = true, Now now = &Clock::now);

  const std::string& fingerprint() const { return fingerprint_; }
  // Rows written by successful batches.
  std::uint64_t stored() const { return stored_; }
  // Rows queued and not yet written.
  std::size_t pending() const { return pending_.size(); }
  bool stopped() const { return stopped_; }
  // Why the store stopped, when a batch failed.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  friend void record_cluster_work(WorkStore&, db::JobDatabase&, std::int64_t, std::int64_t, const ClusterOutcome&,
                                  const Counts&);
  friend void store_analysis_work(WorkStore&, db::JobDatabase&, std::int64_t);

  std::string fingerprint_;
  std::vector<std::pair<std::int64_t, std::string>> pending_;  // (cluster position, work bytes), as received
  Now now_;
  Clock::time_point last_flush_;
  std::uint64_t stored_ = 0;
  bool stopped_ = false;
  std::optional<std::string> failure_;
};

// Queues the finished cluster at position `cluster`; writes the batch when
// it now holds 256 rows, or when 10 seconds have passed since the last
// write. Nothing when the store is stopped, or when the cluster's JSON
// cannot be written (it is then judged again by a later run).
void record_cluster_work(WorkStore& store, db::JobDatabase& db, std::int64_t job_id, std::int64_t cluster,
                         const ClusterOutcome& outcome, const Counts& counts);

// Writes every queued row in one transaction ("INSERT OR REPLACE": a later
// row for the same cluster replaces the earlier, whatever its
// fingerprint). On any failure the batch is rolled back, none of its rows
// stay, and the store stops with the failure's text. The queue is emptied
// either way, and the last write's time set to now. The run calls it after
// the compare stage, whether the stage succeeded or not.
void store_analysis_work(WorkStore& store, db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::analysis
