/*
 * Runs the stage that judges clusters of photos on a pool of worker threads, with small fake
 * judges in place of real picture comparison, so the checks are about scheduling, result order,
 * counters, cancelling and failure. The Stage fixture holds the lists from which run() builds the
 * stage's input, and passes on a judge with an optional sink, progress reporter and thread
 * launcher. A cluster goes from a lane's queue to a worker, through the judge and on to the sink,
 * and its outcome lands in the result slot of its own number. Judges run on several threads at
 * once, so what they share with a test is atomic or behind a mutex. The later tests call the
 * helpers that choose lanes, queues and resumed clusters directly, without threads.
 */
#include "core/analysis/compare_stage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/hash/hash.hpp"
#include "core/sidestore/sidestore.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Files with only what the stage looks at: the display path and the content id.
MediaList files_at(const std::vector<std::string>& displays, const std::vector<std::string>& cids = {}) {
  MediaList list;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    Media m;
    // Ids start at 1 and positions at 0, so code that took one for the other would be off by one
    // here.
    m.id = static_cast<std::int64_t>(i) + 1;
    m.display = list.texts.add(displays[i]);
    // A file without a given content id gets one made from its position, so two such files do not
    // count as copies: two paths and no ids give cid0 and cid1.
    m.blake3 = list.texts.add(i < cids.size() ? cids[i] : fmt::format("cid{}", i));
    m.kind = list.texts.intern("photo");
    list.items.push_back(m);
  }
  return list;
}

// The leading zeros keep byte order equal to number order, as p002 sorts before p010 while p2
// would sort after p10. This holds for up to 1000 paths.
std::vector<std::string> numbered_paths(std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back(fmt::format("/src/p{:03}.jpg", i));
  return paths;
}

// A stage over `files` photos, each its own asset and candidate (so a
// member, a candidate position, names the file of the same number), every
// file on disk lane 0 unless told, read from itself.
struct Stage {
  MediaList files;
  AnalysisSettings settings;
  AssetGrouping assets;
  std::vector<std::uint32_t> candidates;
  std::vector<std::vector<std::uint32_t>> clusters;
  // Numbers of clusters that count as done before the run. The stage leaves their result slots
  // empty and counts them in the progress.
  std::set<std::uint32_t> resumed;
  LanePlan lanes;
  // Photos from files_at have no width or height, so their clusters pledge 0 bytes and 1 MiB does
  // not hold any of them back. The budget tests below use a budget of their own.
  DecodeBudget budget{1 << 20};
  CancelFlag cancel;
  MemoryMonitor memory;  // no query: memory is never low

  Stage(std::size_t n, std::vector<std::vector<std::uint32_t>> cs, std::vector<std::uint32_t> reader_limit)
      : files(files_at(numbered_paths(n))), clusters(std::move(cs)) {
    for (std::uint32_t i = 0; i < n; ++i) {
      assets.assets.push_back(GroupedAsset{{i}, i, "", AssetKind::single});
      assets.asset_of_file.push_back(i);
      candidates.push_back(i);
    }
    // One limit per disk and then the side store's, so {8, 8} is one disk plus the side store, and
    // {1, 8, 8} is two disks plus the side store.
    lanes.reader_limit = std::move(reader_limit);
    lanes.disk_lane.assign(n, 0);
    lanes.read_source = identity_read_sources(n);
    lanes.file_lane.assign(n, 0);
  }

  // Spreads file i over disk lane i % disks.
  void spread(std::uint32_t disks) {
    // Both tables get the same lane because each file is read from itself. With two disks, even
    // files are on lane 0 and odd ones on lane 1, so a pair from clusters_of_two has one member on
    // each. That is a tie, which queue_clusters settles for the lower lane. `disks` must be at
    // least 1, as it is the divisor.
    for (std::size_t i = 0; i < files.size(); ++i) lanes.disk_lane[i] = lanes.file_lane[i] = i % disks;
  }

  // The input is built at the time of the call, so a test may still change resumed, cancel, lanes
  // or the memory query after constructing the Stage.
  std::expected<StageResults, StageError> run(ClusterJudge judge, ClusterSink sink = {},
                                              ProgressReporter* progress = nullptr, WorkerLauncher launch = {}) {
    const CompareStageInput input{files, settings, assets, candidates, clusters, resumed, lanes, budget, nullptr,
                                  std::nullopt};
    const CompareStageCalls calls{std::move(judge), std::move(sink), progress, cancel, &memory, std::move(launch)};
    return run_compare_stage(input, calls);
  }
};

// What the echo judge makes of a cluster: its members as the merged list,
// and counters that depend on the cluster alone.
ClusterOutcome echo_outcome(std::span<const std::uint32_t> members) {
  ClusterOutcome o;
  o.merged.assign(members.begin(), members.end());
  return o;
}
// Only bytes_read tells the pairs apart: the front member of cluster c is 2c + 1, so cluster 0
// gives 101 and cluster 3 gives 107. Counters credited to the wrong cluster therefore show up.
Counts echo_counts(std::span<const std::uint32_t> members) {
  Counts c;
  c.pixel_checks = members.size();
  c.files_read = 1;
  c.bytes_read = 100 + members.front();
  return c;
}
ClusterOutcome echo(CompareContext& ctx, std::span<const std::uint32_t> members) {
  const Counts c = echo_counts(members);
  // Adding instead of assigning makes leftovers visible: if the worker's context kept the counters
  // of its previous cluster, the next sink call would get the sum of both.
  ctx.counts.pixel_checks += c.pixel_checks;
  ctx.counts.files_read += c.files_read;
  ctx.counts.bytes_read += c.bytes_read;
  // The stage must empty these after every cluster.
  ctx.bytes_total = 7;
  return echo_outcome(members);
}

// Sums the three counters the echo judge touches. The others stay at their defaults, so comparing
// the sum with the stage's total also checks that nothing else was counted.
void add_to(Counts& sum, const Counts& c) {
  sum.pixel_checks += c.pixel_checks;
  sum.files_read += c.files_read;
  sum.bytes_read += c.bytes_read;
}

// Cluster c is {2c + 1, 2c}, the higher file first: cluster 2 is {5, 4}. The second member halved
// gives the cluster number back, which the judges below use to tell which cluster they were given.
std::vector<std::vector<std::uint32_t>> clusters_of_two(std::uint32_t count) {
  std::vector<std::vector<std::uint32_t>> cs;
  for (std::uint32_t c = 0; c < count; ++c) cs.push_back({2 * c + 1, 2 * c});
  return cs;
}

TEST(CompareStage, ResultsComeInClusterOrderWhateverTheWorkers) {
  // Reader limits over one or two disks (the last entry is the side store's).
  const struct {
    const char* name;
    std::vector<std::uint32_t> limits;
    std::uint32_t disks;
  } cases[] = {
      {"one slow disk", {1, 1}, 1},
      {"one fast disk", {8, 8}, 1},
      {"a slow and a fast disk", {1, 8, 8}, 2},
  };
  const std::uint32_t n_clusters = 12;
  for (const auto& c : cases) {
    // Thread timing differs from run to run, so a second round is another chance for a wrong order
    // to show.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      Stage st(2 * n_clusters, clusters_of_two(n_clusters), c.limits);
      st.spread(c.disks);
      st.resumed = {3, 7};
      std::vector<std::pair<std::uint32_t, Counts>> sunk;
      std::vector<AnalysisProgress> progress;
      // A fake clock that moves on one second with each reading. No two reports are closer than
      // that by its time, so the test can expect one report per judged cluster however fast the
      // workers are.
      auto now = ProgressReporter::Clock::time_point{};
      ProgressReporter reporter([&](const AnalysisProgress& p) { progress.push_back(p); },
                                [&] { return now += 1s; });
      std::atomic<bool> caches_left{false};
      auto judge = [&](CompareContext& ctx, std::span<const std::uint32_t> members) {
        // The echo judge leaves 7 in bytes_total, so a non-zero value at the start of a cluster
        // means the worker's context was not emptied after the previous one. The flag is atomic
        // because several workers may set it.
        if (ctx.bytes_total != 0) caches_left = true;
        return echo(ctx, members);
      };
      auto got = st.run(judge, [&](std::uint32_t cl, const ClusterOutcome& o, const Counts& counts) {
        EXPECT_EQ(o, echo_outcome(st.clusters[cl]));
        // The vector has no lock, which is sound only while the stage makes its sink calls one at
        // a time. The same goes for the progress vector.
        sunk.emplace_back(cl, counts);
      }, &reporter);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_FALSE(caches_left);

      Counts total;
      // Slots go by cluster number and not by finishing order. The resumed clusters 3 and 7 have
      // empty slots and add nothing to the expected total, which covers this run's ten clusters.
      for (std::uint32_t cl = 0; cl < n_clusters; ++cl) {
        SCOPED_TRACE(cl);
        if (st.resumed.contains(cl)) {
          EXPECT_FALSE(got->results[cl]);
          continue;
        }
        ASSERT_TRUE(got->results[cl]);
        EXPECT_EQ(*got->results[cl], echo_outcome(st.clusters[cl]));
        add_to(total, echo_counts(st.clusters[cl]));
      }
      EXPECT_EQ(got->counts, total);

      // Each cluster reaches the sink once, with the counters it alone added.
      ASSERT_EQ(sunk.size(), n_clusters - st.resumed.size());
      // Sink calls come in finishing order, which varies. Sorting by cluster number puts a cluster
      // stored twice next to itself, where the loop below finds it.
      std::sort(sunk.begin(), sunk.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 1; i < sunk.size(); ++i) EXPECT_NE(sunk[i - 1].first, sunk[i].first);
      for (const auto& [cl, counts] : sunk) EXPECT_EQ(counts, echo_counts(st.clusters[cl])) << cl;

      // Progress counts on from the resumed clusters up to all of them.
      ASSERT_EQ(progress.size(), sunk.size());
      for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].phase, "verdicts");
        // With two clusters resumed, the reports run 3, 4 and so on up to 12.
        EXPECT_EQ(progress[i].done, st.resumed.size() + i + 1);
        EXPECT_EQ(progress[i].total, n_clusters);
      }
    }
  }
}

// With nothing left to judge, the judge, sink and reporter must stay silent, yet the results still
// hold one empty slot per cluster, so a caller can index them by cluster number as usual.
TEST(CompareStage, AllResumedDoesNothing) {
  Stage st(6, clusters_of_two(3), {1, 8, 8});
  st.spread(2);
  st.resumed = {0, 1, 2};
  std::atomic<int> judged{0}, sunk{0};
  int reported = 0;
  ProgressReporter reporter([&](const AnalysisProgress&) { ++reported; });
  auto got = st.run(
      [&](CompareContext& ctx, std::span<const std::uint32_t> m) {
        ++judged;
        return echo(ctx, m);
      },
      [&](std::uint32_t, const ClusterOutcome&, const Counts&) { ++sunk; }, &reporter);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(judged, 0);
  EXPECT_EQ(sunk, 0);
  EXPECT_EQ(reported, 0);
  ASSERT_EQ(got->results.size(), 3u);
  for (const auto& r : got->results) EXPECT_FALSE(r);
  EXPECT_EQ(got->counts, Counts{});
}

TEST(CompareStage, WorkersAreTwiceEachLanesReaderLimit) {
  const std::uint32_t limits[] = {1, 8, 8};  // slow disk, fast disk, side store
  // One entry per worker, naming its home lane: 2 + 16 + 16 = 34 for these limits.
  const auto homes = worker_lanes(limits);
  EXPECT_EQ(std::count(homes.begin(), homes.end(), 0u), 2);
  EXPECT_EQ(std::count(homes.begin(), homes.end(), 1u), 16);
  EXPECT_EQ(std::count(homes.begin(), homes.end(), 2u), 16);
  EXPECT_TRUE(std::is_sorted(homes.begin(), homes.end()));  // started lane by lane

  // The stage starts exactly those, each as its own thread.
  Stage st(4, clusters_of_two(2), {1, 8, 8});
  st.spread(2);
  std::atomic<int> launched{0};
  auto got = st.run(echo, {}, nullptr, [&](std::function<void()> body) {
    ++launched;
    return std::jthread(std::move(body));
  });
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(launched, 34);
}

TEST(CompareStage, LowMemoryRunsOneClusterAtATime) {
  const struct {
    const char* name;
    bool low;
  } cases[] = {{"memory low", true}, {"memory plentiful", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Limits of 8 and 8 give 32 workers for 8 clusters, so too few workers cannot be what keeps
    // clusters from overlapping.
    Stage st(16, clusters_of_two(8), {8, 8});
    if (c.low) st.memory.set_query([] { return std::optional(MemoryStatus{64ull << 30, 0}); });
    // `busy` is the number of judges running now and `most` the highest number seen so far.
    std::atomic<int> busy{0}, most{0};
    auto got = st.run([&](CompareContext& ctx, std::span<const std::uint32_t> m) {
      const int now = ++busy;
      int seen = most.load();
      // A failed exchange loads the current maximum into `seen`. The loop therefore ends once this
      // thread's count is stored, or another thread has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Keeps the cluster open long enough for other workers to enter theirs; without the pause,
      // each judge could be done before the next one starts.
      std::this_thread::sleep_for(20ms);
      --busy;
      return echo(ctx, m);
    });
    ASSERT_TRUE(got) << got.error().text;
    for (const auto& r : got->results) EXPECT_TRUE(r);  // low memory slows the stage, never stops it
    if (c.low)
      EXPECT_EQ(most, 1);
    else
      EXPECT_GT(most, 1);  // the measure sees overlap when there is some
  }
}

// Clusters start only while the budget has room for the pair each of them
// decodes: workers that all start must hand each other's pictures back.
TEST(CompareStage, ClustersStartWhenTheBudgetHoldsTheirPair) {
  // A photo needs 6 bytes per pixel plus 1 MiB. At side 1000 that is 6,000,000 + 1,048,576 =
  // 7,048,576 bytes, so one pair takes 14,097,152 of 16,777,216 and a second does not fit. At side
  // 4000 one photo needs about 97 MB, more than the whole budget, and the cap of half the budget
  // is what lets such a pair start at all. At side 100 a pair takes 2,217,152 bytes, so seven fit
  // together.
  const struct {
    const char* name;
    std::uint32_t side;  // recorded width and height of every photo; 0: none
    bool one_at_a_time;
  } cases[] = {
      {"a pair needs the whole budget", 1000, true},           // 2 x (6 MB + 1 MiB) of 16 MiB
      {"over half the budget counts as half", 4000, true},      // each capped at 8 MiB
      {"several pairs fit", 100, false},                       // 2 x 1.06 MiB of 16 MiB
      {"no recorded size promises nothing", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage st(16, clusters_of_two(8), {8, 8});
    for (auto& m : st.files.items)
      if (c.side != 0) m.width = m.height = c.side;
    // This budget replaces the fixture's 1 MiB one, so the input is built by hand here and run()
    // is not used.
    DecodeBudget budget{16 << 20};
    std::atomic<int> busy{0}, most{0};
    const CompareStageInput input{st.files, st.settings, st.assets, st.candidates, st.clusters, st.resumed,
                                  st.lanes, budget,      nullptr,   std::nullopt};
    const CompareStageCalls calls{[&](CompareContext& ctx, std::span<const std::uint32_t> m) {
                                    const int now = ++busy;
                                    int seen = most.load();
                                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                    }
                                    std::this_thread::sleep_for(20ms);
                                    --busy;
                                    return echo(ctx, m);
                                  },
                                  {},
                                  nullptr,
                                  st.cancel,
                                  &st.memory,
                                  {}};
    auto got = run_compare_stage(input, calls);
    ASSERT_TRUE(got) << got.error().text;
    for (const auto& r : got->results) EXPECT_TRUE(r);
    if (c.one_at_a_time)
      EXPECT_EQ(most, 1);
    else
      EXPECT_GT(most, 1);
  }
}

TEST(CompareStage, PairPledgeIsTwiceTheLargestMembersNeed) {
  Stage st(3, {{0, 1, 2}}, {8, 8});
  st.files.items[0].width = 100, st.files.items[0].height = 50;
  st.files.items[1].width = 200, st.files.items[1].height = 100;  // the largest: 120,000 + 1 MiB
  // Half of 64 MiB is far above what one of these photos needs, so the cap at half the budget
  // plays no part in the sum.
  DecodeBudget budget{64 << 20};
  const CompareStageInput input{st.files, st.settings, st.assets, st.candidates, st.clusters, st.resumed,
                                st.lanes, budget,      nullptr,   std::nullopt};
  const std::uint32_t members[] = {0, 1, 2};
  // The largest photo needs 120,000 + 1,048,576 = 1,168,576 bytes, so the pledge is 2,337,152.
  // Adding the two largest needs, 1,168,576 and 1,078,576, would give less. The third photo has no
  // size and does not change the result.
  EXPECT_EQ(pair_pledge(input, members), 2 * (6ull * 200 * 100 + (1ull << 20)));
  // A cluster without recorded sizes pledges nothing at all, not even the fixed 1 MiB per photo.
  const std::uint32_t unsized[] = {2};
  EXPECT_EQ(pair_pledge(input, unsized), 0u);
}

TEST(CompareStage, CancelLetsBusyWorkersFinishAndStoreTheirClusters) {
  // Reader limits 1 and 1: four workers. Each blocks in its first cluster
  // until all four are busy; the fourth sets the cancel flag.
  Stage st(20, clusters_of_two(10), {1, 1});
  constexpr int kWorkers = 4;
  std::mutex mu;
  std::condition_variable all_in;
  int entered = 0;
  std::vector<std::uint32_t> judged, sunk;
  auto got = st.run(
      [&](CompareContext& ctx, std::span<const std::uint32_t> m) {
        // The lock guards `entered` and `judged`. It is released only while waiting below, which
        // is what lets the other workers in.
        std::unique_lock lock(mu);
        judged.push_back(m[1] / 2);
        // The flag is set while the other three workers are inside their first cluster, so a stage
        // that dropped work in progress on cancel would lose clusters here.
        if (++entered == kWorkers) {
          st.cancel.cancel();
          all_in.notify_all();
        }
        // The fourth worker finds the condition already true and does not wait. The limit of 10
        // seconds turns a missing worker into a failed check instead of a test that hangs.
        EXPECT_TRUE(all_in.wait_for(lock, 10s, [&] { return entered >= kWorkers; }));
        return echo(ctx, m);
      },
      [&](std::uint32_t cl, const ClusterOutcome&, const Counts&) { sunk.push_back(cl); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StageErrorKind::interrupted);
  EXPECT_EQ(got.error().text, "analysis cancelled; the previous results are unchanged");
  EXPECT_EQ(judged.size(), std::size_t{kWorkers});
  std::sort(judged.begin(), judged.end());
  std::sort(sunk.begin(), sunk.end());
  // What was judged was also stored, although the stage as a whole returns an error.
  EXPECT_EQ(sunk, judged);
}

TEST(CompareStage, ACancelFlagSetAtTheEndStillCancels) {
  const struct {
    const char* name;
    bool before_start;
    std::size_t judged;
  } cases[] = {
      {"set before the stage", true, 0},
      {"set as the last cluster is stored", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage st(6, clusters_of_two(3), {1, 1});
    if (c.before_start) st.cancel.cancel();
    std::atomic<std::size_t> judged{0};
    std::size_t sunk = 0;
    auto got = st.run(
        [&](CompareContext& ctx, std::span<const std::uint32_t> m) {
          ++judged;
          return echo(ctx, m);
        },
        [&](std::uint32_t, const ClusterOutcome&, const Counts&) {
          // The third sink call is the last one and no work is left, so the cancel is noticed only
          // if the stage looks at the flag once more after the last cluster.
          if (++sunk == 3) st.cancel.cancel();
        });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StageErrorKind::interrupted);
    EXPECT_EQ(got.error().text, kAnalysisCancelled);
    EXPECT_EQ(judged, c.judged);
    EXPECT_EQ(sunk, c.judged);
  }
}

TEST(CompareStage, AWorkerThatCannotStartOrDiesFailsTheStage) {
  const struct {
    const char* name;
    int refuse_start;   // the launch that fails (1-based); 0: none
    int throw_cluster;  // the cluster whose judging throws; -1: none
    const char* says;
  } cases[] = {
      {"the first worker cannot start", 1, -1, "could not start a comparison worker"},
      {"the third worker cannot start", 3, -1, "could not start a comparison worker"},
      {"a worker dies judging", 0, 2, "a comparison worker stopped without finishing its cluster: judge broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Memory low: while a dead worker still counts as active, the others
    // must not wait for it forever.
    Stage st(12, clusters_of_two(6), {1, 1});
    st.memory.set_query([] { return std::optional(MemoryStatus{64ull << 30, 0}); });
    int launches = 0;
    auto got = st.run(
        [&](CompareContext& ctx, std::span<const std::uint32_t> m) {
          // m[1] / 2 is the cluster number. It is never -1, so the cases about starting workers do
          // not throw here.
          if (static_cast<int>(m[1] / 2) == c.throw_cluster) throw std::runtime_error("judge broke");
          return echo(ctx, m);
        },
        {}, nullptr,
        [&](std::function<void()> body) {
          // Throws what the standard thread constructor throws when the system has no thread to
          // give. In the third worker's case two workers are already running, and they must have
          // ended before the stage returns, since the judge refers to this test's locals.
          if (++launches == c.refuse_start)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
          return std::jthread(std::move(body));
        });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StageErrorKind::failed);
    EXPECT_THAT(got.error().text, HasSubstr(c.says));
  }
}

// A cluster goes to one lane and is sorted there by its representative, its smallest path on that
// lane. In the fourth case cluster 0 has /z and /c on lane 0 and /a on lane 1. Lane 0 wins by two
// to one and the representative is /c, not /a, so the queue is /b, /c, /d, that is clusters 1, 0,
// 2. Byte order puts /B before /a, and the accented name after /a/b because its byte 0xc3 counts
// as larger than a slash; compared as signed characters it would come first.
TEST(QueueClusters, LaneByMostMembersThenPathOrder) {
  // Members name files of the same number; lanes per file are given.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::uint32_t> lane;
    std::vector<std::vector<std::uint32_t>> clusters;
    std::set<std::uint32_t> resumed;
    std::vector<std::vector<std::uint32_t>> queues;  // per lane (2 lanes)
  } cases[] = {
      {"the lane with most members", {"/a", "/b", "/c"}, {0, 1, 1}, {{0, 1, 2}}, {}, {{}, {0}}},
      {"two members on each of two disks: the lower lane",
       {"/a", "/b", "/c", "/d"}, {1, 1, 0, 0}, {{0, 1, 2, 3}}, {}, {{0}, {}}},
      {"equal representative paths: the lower cluster first",
       {"/b", "/a", "/b"}, {0, 0, 0}, {{2}, {1}, {0}}, {}, {{1, 0, 2}, {}}},
      {"the representative is the smallest path on the chosen lane",
       {"/z", "/c", "/a", "/b", "/d"}, {0, 0, 1, 0, 0}, {{0, 1, 2}, {3}, {4}}, {}, {{1, 0, 2}, {}}},
      {"paths in byte order, a prefix first",
       {"/a\xc3\xa9", "/a/b", "/a", "/B"}, {0, 0, 0, 0}, {{0}, {1}, {2}, {3}}, {}, {{3, 2, 1, 0}, {}}},
      {"resumed clusters are not queued", {"/a", "/b"}, {0, 1}, {{0}, {1}}, {0}, {{}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaList files = files_at(c.paths);
    // The list 0, 1, 2 and so on serves here as the map from candidate to file.
    const auto candidate_file = identity_read_sources(files.size());
    auto got = queue_clusters(files, candidate_file, c.clusters, c.resumed, c.lane, 2);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    // Both lanes are compared, so a cluster that was also put into the other lane's queue would be
    // noticed.
    for (std::size_t l = 0; l < 2; ++l)
      EXPECT_THAT((*got)[l], ElementsAreArray(c.queues[l])) << "lane " << l;
  }
}

// Two files and two lanes make 0 and 1 the valid numbers, so each case goes one past an end or
// leaves a cluster empty. The call must return an error that names the cluster instead of indexing
// outside a list.
TEST(QueueClusters, ClustersOutsideTheListsAreRefused) {
  const struct {
    const char* name;
    std::vector<std::vector<std::uint32_t>> clusters;
    std::vector<std::uint32_t> lane;
    const char* says;
  } cases[] = {
      {"an empty cluster", {{0}, {}}, {0, 0}, "cluster 1 has no members"},
      {"a candidate past the end", {{0, 2}}, {0, 0}, "cluster 0 names candidate 2"},
      {"a lane past the end", {{1}}, {0, 2}, "cluster 0 has file 1 on lane 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MediaList files = files_at({"/a", "/b"});
    const auto candidate_file = identity_read_sources(2);
    auto got = queue_clusters(files, candidate_file, c.clusters, {}, c.lane, 2);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), HasSubstr(c.says));
  }
}

// Clusters leave a queue from the front: {3, 4, 5, 9} gives 3. A worker whose home is empty helps
// where most is waiting, and of two queues of three the one on the higher lane gives up its first,
// 6.
TEST(TakeCluster, HomeFirstThenTheFullestQueue) {
  const struct {
    const char* name;
    LaneQueues queues;
    std::uint32_t home;
    std::optional<std::uint32_t> taken;
  } cases[] = {
      {"own queue first", {{1, 2}, {3, 4, 5}, {6}}, 0, 1},
      {"empty home: the fullest queue", {{}, {3, 4, 5, 9}, {6, 7, 8}}, 0, 3},
      {"empty home, equal queues: the higher lane", {{}, {3, 4, 5}, {6, 7, 8}}, 0, 6},
      {"nothing left", {{}, {}, {}}, 1, std::nullopt},
  };
  // Each case is copied because take_cluster works on queues it can change, and the table is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take_cluster(c.queues, c.home), c.taken);
  }
}

TEST(FileLanes, SideStoreFirstThenTheReadSourcesDisk) {
  test::TempDir dir;
  const std::string kept = "bytes kept in the side store";
  // The side store files bytes under their BLAKE3 digest, so file 0 needs the true hash of what is
  // stored. The other two ids are plain text that the store does not hold.
  const std::string cid = hash::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
  auto roots = new_writable_roots(dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  const auto db_path = dir / "data" / "jobs.db";
  {
    // The writer is destroyed at the end of this block, before the store is opened for reading.
    auto writer = sidestore::create_side_store(*roots, db_path, 1);
    ASSERT_TRUE(writer);
    writer->put(*hash::digest_from_hex(cid),
                std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size()));
  }
  auto store = sidestore::open_side_store(sidestore::side_folder(db_path), 1);
  ASSERT_TRUE(store);

  // File 0 is in the side store though its read source is on disk 1; file 1
  // is read from file 2 on disk 1; file 2 is on disk 1 itself.
  const MediaList files = files_at({"/s/a", "/s/b", "/f/b"}, {cid, "cid-b", "cid-b"});
  const std::uint32_t disk_lane[] = {0, 0, 1};
  // With two disks, the side store is lane 2, right after them. File 1 has disk lane 0 but is read
  // from file 2, so it gets lane 1. File 0 gets lane 2 while the store has its bytes, and falls
  // back to its read source's lane 1 without a store.
  const std::uint32_t read_source[] = {2, 2, 2};
  const struct {
    const char* name;
    const sidestore::SideStore* side;
    std::vector<std::uint32_t> lanes;
  } cases[] = {
      {"with the side store", &*store, {2, 1, 1}},
      {"without one", nullptr, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = file_lanes(c.side, files, 2, disk_lane, read_source);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.lanes);
  }
  // Source 5 lies past the three files, so the call must fail instead of reading outside the lane
  // list.
  const std::uint32_t stray_source[] = {0, 5, 1};
  EXPECT_FALSE(file_lanes(nullptr, files, 2, disk_lane, stray_source));
}

TEST(ResumedClusters, OnlyExistingClustersAreResumed) {
  std::map<std::int64_t, int> stored{{-1, 0}, {0, 0}, {2, 0}, {3, 0}, {9, 0}};
  // With three clusters the valid numbers are 0 to 2, so -1, 3 and 9 are dropped in place. This
  // comes before resumed_cluster_set, whose unsigned numbers have no room for -1.
  prune_resumed(stored, 3);
  EXPECT_THAT(stored, ElementsAre(std::pair<const std::int64_t, int>{0, 0}, std::pair<const std::int64_t, int>{2, 0}));
  EXPECT_EQ(resumed_cluster_set(stored), (std::set<std::uint32_t>{0, 2}));
}

TEST(ThumbnailGuard, NoneWhenItCannotBeMade) {
  test::TempDir dir;
  // A plain file under the wanted name keeps a folder from being made there, which is the second
  // case.
  dir.write("a-file", "x");
  EXPECT_FALSE(thumbnail_guard(std::nullopt));
  EXPECT_FALSE(thumbnail_guard(dir / "a-file"));
  // The folder does not exist yet, so getting a guard also means the folder was made.
  auto guard = thumbnail_guard(dir / "thumbs");
  ASSERT_TRUE(guard);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "thumbs"));
}

}  // namespace
}  // namespace pm::analysis
