#include "core/analysis/compare_stage.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/threads.hpp"
#include "core/image/image.hpp"
#include "core/sidestore/sidestore.hpp"

namespace pm::analysis {
namespace {

constexpr const char* kWorkerName = "pm-compare";

// The context's counters only grow, so the difference is what one cluster added.
Counts counts_since(const Counts& before, const Counts& after) {
  return Counts{after.pixel_checks - before.pixel_checks,     after.digest_checks - before.digest_checks,
                after.stored_checks - before.stored_checks,   after.stored_declined - before.stored_declined,
                after.too_large - before.too_large,           after.decode_failed - before.decode_failed,
                after.files_read - before.files_read,         after.bytes_read - before.bytes_read,
                after.side_reads - before.side_reads,         after.side_bytes - before.side_bytes,
                after.thumbs - before.thumbs};
}

std::unexpected<StageError> stage_failure(std::string text) {
  return std::unexpected(StageError{StageErrorKind::failed, std::move(text)});
}

// Checks that every index of the plan lands inside its list, so no worker
// can read past one.
Result<void> check_lane_plan(const LanePlan& lanes, std::size_t files) {
  if (lanes.reader_limit.empty()) return fail("the lane plan has no lanes");
  if (lanes.disk_lane.size() != files || lanes.read_source.size() != files || lanes.file_lane.size() != files)
    return fail(fmt::format("the lane plan does not cover the {} files", files));
  const std::uint32_t side = lanes.side_lane();
  for (std::size_t i = 0; i < files; ++i) {
    if (lanes.disk_lane[i] >= side) return fail(fmt::format("file {} is on disk lane {} of {}", i, lanes.disk_lane[i], side));
    if (lanes.read_source[i] >= files) return fail(fmt::format("file {} is read from file {}, not in the list", i, lanes.read_source[i]));
    if (lanes.file_lane[i] > side) return fail(fmt::format("file {} is read on lane {} of {}", i, lanes.file_lane[i], side + 1));
  }
  return {};
}

// Waits at the memory gate; false only when the stage was aborted while
// waiting. When it answers true the worker counts as active.
bool pass_memory_gate(StageShared& s) {
  for (;;) {
    if (s.abort.load()) return false;
    // A cancelled stage lets a waiting worker take one more cluster: it
    // finishes soon after, so memory pressure cannot hold the cancel up.
    if (!s.memory.memory_low() || s.calls.cancel.cancelled()) {
      s.active.fetch_add(1);
      return true;
    }
    // Only one waiting worker can turn "none active" into "me": the stage
    // never stalls, and never runs two clusters while memory is low.
    std::uint64_t idle = 0;
    if (s.active.compare_exchange_strong(idle, 1)) return true;
    std::this_thread::sleep_for(kGateWait);
  }
}

// Waits until the cluster's pledge fits beside those of the clusters being
// judged, or none is; false only when the stage was aborted while waiting.
// Workers that start a cluster the budget has no room for hand each other's
// pictures back and decode them again; waiting here costs less.
bool pass_pair_gate(StageShared& s, std::uint64_t pledge) {
  if (pledge == 0) return true;
  const std::uint64_t capacity = s.input.budget.capacity();
  std::unique_lock lock(s.pledge_mutex);
  for (;;) {
    if (s.abort.load()) return false;
    // As at the memory gate, a cancelled stage lets the worker finish one cluster.
    if (s.pledged == 0 || s.pledged + pledge <= capacity || s.calls.cancel.cancelled()) {
      s.pledged += pledge;
      return true;
    }
    s.pledge_wake.wait_for(lock, kGateWait);
  }
}

void leave_pair_gate(StageShared& s, std::uint64_t pledge) {
  if (pledge == 0) return;
  {
    std::lock_guard lock(s.pledge_mutex);
    s.pledged -= std::min(s.pledged, pledge);
  }
  s.pledge_wake.notify_all();
}

// Where a worker leaves what it ended with, read after it is joined.
struct WorkerEnd {
  bool finished = false;  // compare_worker returned its counters
  Counts counts;
  std::string fault;  // why it did not
};

}  // namespace

std::vector<std::uint32_t> identity_read_sources(std::size_t n) {
  std::vector<std::uint32_t> sources(n);
  for (std::size_t i = 0; i < n; ++i) sources[i] = static_cast<std::uint32_t>(i);
  return sources;
}

Result<std::vector<std::uint32_t>> file_lanes(const sidestore::SideStore* side, const MediaList& files,
                                              std::uint32_t side_lane, std::span<const std::uint32_t> disk_lane,
                                              std::span<const std::uint32_t> read_source) {
  const bool side_open = side != nullptr && side->size() > 0;
  std::vector<std::uint32_t> lanes;
  lanes.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (side_open && side->contains(files[i].blake3)) {
      lanes.push_back(side_lane);
      continue;
    }
    if (i >= read_source.size()) return fail(fmt::format("file {} has no read source", i));
    const std::uint32_t source = read_source[i];
    if (source >= disk_lane.size()) return fail(fmt::format("file {} is read from file {}, which has no disk lane", i, source));
    lanes.push_back(disk_lane[source]);
  }
  return lanes;
}

std::optional<WritableRoots> thumbnail_guard(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  auto roots = new_writable_roots(*folder);
  if (!roots) return std::nullopt;
  return std::move(*roots);
}

Result<LaneQueues> queue_clusters(const MediaList& files, std::span<const std::uint32_t> candidate_file,
                                  std::span<const std::vector<std::uint32_t>> clusters,
                                  const std::set<std::uint32_t>& resumed, std::span<const std::uint32_t> file_lane,
                                  std::uint32_t lanes) {
  struct Queued {
    std::string_view path;  // the representative's display path
    std::uint32_t cluster = 0;
  };
  std::vector<std::vector<Queued>> lists(lanes);
  std::vector<std::uint32_t> per_lane(lanes);
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    if (resumed.contains(static_cast<std::uint32_t>(c))) continue;
    const auto& members = clusters[c];
    if (members.empty()) return fail(fmt::format("cluster {} has no members", c));
    std::fill(per_lane.begin(), per_lane.end(), 0);
    for (const std::uint32_t m : members) {
      if (m >= candidate_file.size()) return fail(fmt::format("cluster {} names candidate {} of {}", c, m, candidate_file.size()));
      const std::uint32_t f = candidate_file[m];
      if (f >= files.size() || f >= file_lane.size()) return fail(fmt::format("cluster {} names file {} of {}", c, f, files.size()));
      if (file_lane[f] >= lanes) return fail(fmt::format("cluster {} has file {} on lane {} of {}", c, f, file_lane[f], lanes));
      ++per_lane[file_lane[f]];
    }
    // max_element keeps the first of equal counts: the lowest lane wins a tie.
    const auto lane = static_cast<std::uint32_t>(std::max_element(per_lane.begin(), per_lane.end()) - per_lane.begin());
    std::optional<std::string_view> path;
    for (const std::uint32_t m : members) {
      const std::uint32_t f = candidate_file[m];
      if (file_lane[f] != lane) continue;
      // Strictly smaller: on equal paths the earlier member stays.
      if (!path || files[f].display < *path) path = files[f].display;
    }
    lists[lane].push_back(Queued{*path, static_cast<std::uint32_t>(c)});
  }
  LaneQueues queues(lanes);
  for (std::uint32_t l = 0; l < lanes; ++l) {
    auto& list = lists[l];
    // string_view compares bytes as unsigned, and a prefix sorts first.
    std::stable_sort(list.begin(), list.end(), [](const Queued& a, const Queued& b) {
      return a.path != b.path ? a.path < b.path : a.cluster < b.cluster;
    });
    for (const Queued& q : list) queues[l].push_back(q.cluster);
  }
  return queues;
}

std::optional<std::uint32_t> take_cluster(LaneQueues& queues, std::uint32_t home) {
  std::deque<std::uint32_t>* from = nullptr;
  if (home < queues.size() && !queues[home].empty()) {
    from = &queues[home];
  } else {
    // ">=" lets a later lane of equal size win: the higher lane on a tie.
    for (auto& q : queues)
      if (!q.empty() && (from == nullptr || q.size() >= from->size())) from = &q;
  }
  if (from == nullptr) return std::nullopt;
  const std::uint32_t cluster = from->front();
  from->pop_front();
  return cluster;
}

std::uint64_t pair_pledge(const CompareStageInput& in, std::span<const std::uint32_t> members) {
  const std::uint64_t half = in.budget.capacity() / 2;
  std::uint64_t largest = 0;
  for (const std::uint32_t m : members) {
    if (m >= in.candidates.size() || in.candidates[m] >= in.assets.assets.size()) continue;
    const std::uint32_t f = in.assets.assets[in.candidates[m]].primary;
    if (f >= in.files.size()) continue;
    const Media& file = in.files[f];
    if (!file.width || !file.height) continue;
    // The decode need the recorded size foretells for an RGB picture.
    const std::uint64_t need = image::sat_add(image::sat_mul(image::sat_mul(6, *file.width), *file.height), 1ull << 20);
    largest = std::max(largest, std::min(need, half));
  }
  return image::sat_mul(largest, 2);
}

std::vector<std::uint32_t> worker_lanes(std::span<const std::uint32_t> reader_limit) {
  std::vector<std::uint32_t> homes;
  for (std::size_t lane = 0; lane < reader_limit.size(); ++lane) {
    const std::uint64_t workers = 2 * std::max<std::uint64_t>(reader_limit[lane], 1);
    homes.insert(homes.end(), workers, static_cast<std::uint32_t>(lane));
  }
  return homes;
}

Counts compare_worker(StageShared& s, std::uint32_t home) {
  const CompareStageInput& in = s.input;
  CompareContext ctx = new_compare_context(in.files, in.settings, in.budget, s.plan, in.side, in.thumbs);
  if (s.calls.cancel.cancelled()) return finish_compare_context(ctx);
  for (;;) {
    if (!pass_memory_gate(s)) break;
    std::optional<std::uint32_t> cluster;
    {
      std::lock_guard lock(s.queues_mutex);
      cluster = take_cluster(s.queues, home);
    }
    if (!cluster) {
      s.active.fetch_sub(1);
      break;
    }
    const std::uint64_t pledge = pair_pledge(in, in.clusters[*cluster]);
    if (!pass_pair_gate(s, pledge)) {
      s.active.fetch_sub(1);
      break;
    }
    const Counts before = ctx.counts;
    ClusterOutcome outcome = s.calls.judge(ctx, in.clusters[*cluster]);
    clear_cluster_caches(ctx);
    leave_pair_gate(s, pledge);
    const Counts added = counts_since(before, ctx.counts);
    const bool sent = s.done.send(ClusterDone{*cluster, std::move(outcome), added});
    s.active.fetch_sub(1);
    if (!sent || s.calls.cancel.cancelled() || s.abort.load()) break;
  }
  return finish_compare_context(ctx);
}

std::expected<StageResults, StageError> run_compare_stage(const CompareStageInput& in,
                                                          const CompareStageCalls& calls) {
  const std::size_t n = in.clusters.size();
  if (auto ok = check_lane_plan(in.lanes, in.files.size()); !ok) return stage_failure(std::move(ok.error()));
  if (!calls.judge) return stage_failure("the compare stage was given no judge");

  std::vector<std::uint32_t> candidate_file(in.candidates.size());
  for (std::size_t c = 0; c < in.candidates.size(); ++c) {
    const std::uint32_t asset = in.candidates[c];
    if (asset >= in.assets.assets.size())
      return stage_failure(fmt::format("candidate {} names asset {} of {}", c, asset, in.assets.assets.size()));
    candidate_file[c] = in.assets.assets[asset].primary;
  }
  auto queues = queue_clusters(in.files, candidate_file, in.clusters, in.resumed, in.lanes.file_lane,
                               in.lanes.lane_count());
  if (!queues) return stage_failure(std::move(queues.error()));

  std::vector<std::unique_ptr<LaneGate>> gates;
  std::vector<LaneGate*> gate_ptrs;
  for (const std::uint32_t limit : in.lanes.reader_limit) {
    gates.push_back(std::make_unique<LaneGate>(limit));
    gate_ptrs.push_back(gates.back().get());
  }
  StageShared shared{in,
                     calls,
                     calls.memory ? *calls.memory : MemoryMonitor::process(),
                     ReadPlan{gate_ptrs, in.lanes.disk_lane, in.lanes.read_source, in.lanes.side_lane()},
                     {},
                     std::move(*queues)};

  WorkerLauncher launch = calls.launch;
  if (!launch)
    launch = [](std::function<void()> body) { return start_named_thread(kWorkerName, std::move(body)); };

  const std::vector<std::uint32_t> homes = worker_lanes(in.lanes.reader_limit);
  std::vector<WorkerEnd> ends(homes.size());  // sized once: workers hold references into it
  std::vector<std::jthread> threads;
  threads.reserve(homes.size());
  std::optional<std::string> start_error;
  for (std::size_t w = 0; w < homes.size(); ++w) {
    shared.done.add_sender();
    auto body = [&shared, &end = ends[w], home = homes[w]] {
      // The collector waits for every sender, so this one is dropped however the worker ends.
      struct SenderDrop {
        scan::Channel<ClusterDone>& done;
        ~SenderDrop() { done.drop_sender(); }
      } drop{shared.done};
      // A fault must not cross the thread's edge (that would end the
      // process): it is kept, and the stage fails with it after the join.
      try {
        end.counts = compare_worker(shared, home);
        end.finished = true;
      } catch (const std::exception& e) {
        end.fault = e.what();
        shared.abort.store(true);
      } catch (...) {
        end.fault = "unknown fault";
        shared.abort.store(true);
      }
    };
    try {
      threads.push_back(launch(std::move(body)));
    } catch (const std::system_error& e) {
      shared.done.drop_sender();
      shared.abort.store(true);
      start_error = fmt::format("could not start a comparison worker: {}", e.what());
      break;
    }
  }
  shared.done.drop_sender();  // the stage's own: the channel ends with the last worker

  StageResults out;
  out.results.resize(n);
  std::uint64_t done = static_cast<std::uint64_t>(
      std::distance(in.resumed.begin(), in.resumed.lower_bound(static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)))));
  while (auto msg = shared.done.receive()) {
    if (calls.sink) calls.sink(msg->cluster, msg->outcome, msg->counts);
    out.results[msg->cluster] = std::move(msg->outcome);
    ++done;
    if (calls.progress) calls.progress->report(kVerdictsPhase, done, n);
  }

  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::optional<std::string> fault;
  for (std::size_t w = 0; w < threads.size(); ++w) {
    if (ends[w].finished) {
      add_counts(out.counts, ends[w].counts);
    } else if (!fault) {
      fault = fmt::format("a comparison worker stopped without finishing its cluster: {}", ends[w].fault);
    }
  }
  if (start_error) return stage_failure(std::move(*start_error));
  if (fault) return stage_failure(std::move(*fault));
  if (calls.cancel.cancelled())
    return std::unexpected(StageError{StageErrorKind::interrupted, std::string(kAnalysisCancelled)});
  return out;
}

}  // namespace pm::analysis
