// The compare stage: every candidate cluster not taken over from stored
// work is judged on a pool of worker threads arranged by lanes.
//
// A lane is one disk that holds source files, plus one more for the scan's
// side store. Each cluster is queued on the lane that holds most of its
// members' files, and each lane's queue is ordered by the display path of a
// representative file, so a spinning disk is read front to back. Each lane
// has a read gate admitting its reader limit of reads at once and twice as
// many workers as the gate admits, so half of them can decode and compare
// while the others wait on the disk. A worker whose own queue is empty helps
// the lane with the most clusters left.
//
// Workers never touch the database or the user interface: every finished
// cluster travels over one channel to the calling thread, which alone hands
// it to the stored-work writer and reports progress. The results reach the
// caller in cluster order whatever order the workers finished in.
//
// While memory is low a worker starts a cluster only when no other worker of
// the stage is on one, so the stage slows down but never stops.
//
// Cancelling lets every busy worker finish and send its cluster (so the
// writer keeps it for the next run), then ends the stage with the
// cancellation error; the results are dropped. A worker that cannot be
// started, or that ends by a fault instead of returning its counters, fails
// the stage; every started worker is joined first either way.
//
// Thread safety: run_compare_stage is called from one thread, which must not
// be one of its workers; the judge is called from the workers, each with its
// own context, while the sink and the progress reporter are called only from
// the calling thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/analysis/assets.hpp"
#include "core/analysis/compare_io.hpp"
#include "core/analysis/media.hpp"
#include "core/analysis/outcome.hpp"
#include "core/analysis/progress.hpp"
#include "core/analysis/settings.hpp"
#include "core/base/budget.hpp"
#include "core/base/cancel.hpp"
#include "core/base/channel.hpp"
#include "core/base/memgate.hpp"
#include "core/base/result.hpp"
#include "core/fs/roots.hpp"

namespace pm::sidestore {
class SideStore;
}

namespace pm::analysis {

// The side store is read by up to eight readers at once.
inline constexpr std::uint32_t kSideLaneReaders = 8;
// The progress phase the stage reports.
inline constexpr std::string_view kVerdictsPhase = "verdicts";
// The run reports a cancelled comparison with this text.
inline constexpr std::string_view kAnalysisCancelled = "analysis cancelled; the previous results are unchanged";

// Where every file is read and how many readers each lane admits. With D
// disk lanes (0 .. D-1) the side-store lane is D, the last one.
struct LanePlan {
  std::vector<std::uint32_t> disk_lane;     // per file: the disk lane of its source, below D
  std::vector<std::uint32_t> reader_limit;  // per lane: D disk lanes, then the side store's
  std::vector<std::uint32_t> read_source;   // per file: the file whose bytes are read in its place
  std::vector<std::uint32_t> file_lane;     // per file: the lane its bytes are read on (file_lanes)

  std::uint32_t lane_count() const { return static_cast<std::uint32_t>(reader_limit.size()); }
  // D; meaningful only when reader_limit is not empty.
  std::uint32_t side_lane() const { return lane_count() == 0 ? 0 : lane_count() - 1; }
};

// 0, 1, ..., n-1: every file is read from itself.
std::vector<std::uint32_t> identity_read_sources(std::size_t n);

// One lane per file, in file order: `side_lane` when the side store is open
// and holds the file's content id, else the disk lane of its read source.
// Fails, naming the file, when a read source or its disk lane is not in
// the lists.
[[nodiscard]] Result<std::vector<std::uint32_t>> file_lanes(const sidestore::SideStore* side,
                                                            const MediaList& files, std::uint32_t side_lane,
                                                            std::span<const std::uint32_t> disk_lane,
                                                            std::span<const std::uint32_t> read_source);

// Drops the stored results that name no cluster of a run with `clusters`
// clusters (an index at or past the end, or below 0).
template <typename V>
void prune_resumed(std::map<std::int64_t, V>& stored, std::size_t clusters) {
  std::erase_if(stored, [clusters](const auto& row) {
    return row.first < 0 || static_cast<std::uint64_t>(row.first) >= clusters;
  });
}

// The cluster indices of the stored results, once pruned.
template <typename V>
std::set<std::uint32_t> resumed_cluster_set(const std::map<std::int64_t, V>& stored) {
  std::set<std::uint32_t> set;
  for (const auto& row : stored)
    if (row.first >= 0 && row.first <= static_cast<std::int64_t>(UINT32_MAX))
      set.insert(static_cast<std::uint32_t>(row.first));
  return set;
}

// A guard for writing thumbnails into `folder` (made when missing); none
// without a folder or when the guard cannot be made: the comparison then
// renders no thumbnails on the way, which costs nothing but time later.
std::optional<WritableRoots> thumbnail_guard(const std::optional<std::filesystem::path>& folder);

// One first-in-first-out queue of cluster indices per lane.
using LaneQueues = std::vector<std::deque<std::uint32_t>>;

// Queues every cluster not in `resumed` on the lane holding most of its
// members' files (the lowest lane on a tie); a lane's queue runs in byte
// order of its clusters' representative display paths (the smallest path
// among the cluster's files on that lane), then in cluster order.
// `candidate_file` gives, per candidate position, the file that stands for
// it (its asset's primary file). Fails, naming the cluster, when a cluster
// is empty or names a candidate, file or lane outside the lists.
[[nodiscard]] Result<LaneQueues> queue_clusters(const MediaList& files,
                                                std::span<const std::uint32_t> candidate_file,
                                                std::span<const std::vector<std::uint32_t>> clusters,
                                                const std::set<std::uint32_t>& resumed,
                                                std::span<const std::uint32_t> file_lane, std::uint32_t lanes);

// Removes the next cluster for a worker of lane `home`: the front of its own
// queue, else the front of the fullest queue (the higher lane on a tie).
// None when every queue is empty.
std::optional<std::uint32_t> take_cluster(LaneQueues& queues, std::uint32_t home);

// The home lane of every worker, in start order: twice each lane's reader
// limit (a limit of 0 counts as 1, as the lane's gate does).
std::vector<std::uint32_t> worker_lanes(std::span<const std::uint32_t> reader_limit);

// Judges one cluster (its members, candidate positions) with the worker's
// context. Must not fail: files that cannot be read become verdicts.
using ClusterJudge = std::function<ClusterOutcome(CompareContext&, std::span<const std::uint32_t> members)>;
// Takes one finished cluster: its index, outcome and the counters it alone
// added.
using ClusterSink = std::function<void(std::uint32_t cluster, const ClusterOutcome&, const Counts&)>;
// Starts one worker thread running `body`; throws std::system_error when the
// system refuses, as std::thread does.
using WorkerLauncher = std::function<std::jthread(std::function<void()> body)>;

// What the stage reads; all borrowed for the call.
struct CompareStageInput {
  const MediaList& files;
  const AnalysisSettings& settings;
  const AssetGrouping& assets;
  std::span<const std::uint32_t> candidates;  // candidate position -> asset position
  std::span<const std::vector<std::uint32_t>> clusters;  // candidate positions
  const std::set<std::uint32_t>& resumed;  // clusters taken from stored work: skipped
  const LanePlan& lanes;
  DecodeBudget& budget;
  std::shared_ptr<const sidestore::SideStore> side;  // null without one
  std::optional<WritableRoots> thumbs;                // the thumbnail guard
};

// Who the stage calls, and what it polls.
struct CompareStageCalls {
  ClusterJudge judge;
  ClusterSink sink;                      // may be empty
  ProgressReporter* progress = nullptr;  // may be null
  const CancelFlag& cancel;
  MemoryMonitor* memory = nullptr;  // null: the process's monitor
  WorkerLauncher launch;            // empty: named threads
};

enum class StageErrorKind : std::uint8_t {
  interrupted,  // the cancel flag was set: kAnalysisCancelled
  failed,       // a worker could not start or died, or the input did not hold together
};
struct StageError {
  StageErrorKind kind = StageErrorKind::failed;
  std::string text;
};

struct StageResults {
  std::vector<std::optional<ClusterOutcome>> results;  // per cluster; resumed ones stay empty
  Counts counts;                                       // summed over the workers
};

// Runs the stage to its end (see the file comment). Every cluster that
// reached the calling thread has been handed to the sink, whatever the
// result.
[[nodiscard]] std::expected<StageResults, StageError> run_compare_stage(const CompareStageInput& input,
                                                                        const CompareStageCalls& calls);

// One finished cluster on its way to the calling thread.
struct ClusterDone {
  std::uint32_t cluster = 0;
  ClusterOutcome outcome;
  Counts counts;
};

// What the workers of one stage share besides the read-only input.
struct StageShared {
  const CompareStageInput& input;
  const CompareStageCalls& calls;
  MemoryMonitor& memory;
  ReadPlan plan;
  std::mutex queues_mutex;  // held only to remove one cluster
  LaneQueues queues;
  std::atomic<std::uint64_t> active{0};  // workers past the memory gate, on a cluster
  std::atomic<bool> abort{false};        // a worker failed: the others stop
  scan::Channel<ClusterDone> done{0, 1};
  std::mutex pledge_mutex{};  // guards pledged
  std::condition_variable pledge_wake{};
  std::uint64_t pledged = 0;  // decode memory promised to the clusters being judged
};

// What a cluster promises to hold of the decode budget while it is judged:
// the decoded keeper beside a candidate being decoded, both of its largest
// recorded size (each need capped at half the budget). 0 when no member has
// a recorded size. A worker starts a cluster only when its pledge fits beside
// the pledges of the clusters being judged, or none is judged.
std::uint64_t pair_pledge(const CompareStageInput& in, std::span<const std::uint32_t> members);

// The body of one worker of lane `home`: judges clusters until none is
// left, the stage is cancelled or aborted, or the collector is gone, and
// sends each one. Returns the worker's counters over all its clusters.
Counts compare_worker(StageShared& shared, std::uint32_t home);

}  // namespace pm::analysis
