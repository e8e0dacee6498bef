// Walking a source tree. With arguments `walk DIR WORKERS` it walks DIR once
// and prints one line per entry (size and mtime, as `find -printf` does) so
// the whole-run script can time it against find; with `precount DIR RUNS`
// it times the scan's pre-count of DIR under a spinning disk's plan (the
// walk's own thread first, workers once the metadata is found warm) and
// prints each run's milliseconds and the median; without them it runs the
// Google Benchmark cases on a generated tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/scan/precount.hpp"
#include "core/sources/walk.hpp"

namespace {

namespace fs = std::filesystem;

// `workers` "warm": the plan of a disk with a seek penalty (no workers
// until the walk finds its metadata in memory).
int walk_and_print(const char* root, const std::string& workers) {
  const pm::sources::ListingPlan plan =
      workers == "warm" ? pm::sources::ListingPlan{0, 8, {}}
                        : pm::sources::ListingPlan{static_cast<unsigned>(std::atoi(workers.c_str())), 0, {}};
  std::vector<char> out;
  out.reserve(1 << 20);
  char line[64];
  auto done = pm::sources::walk_source(root, pm::sources::is_cloud_placeholder, plan,
                                       [&](const pm::sources::WalkEntry& e) {
                                         const int n = std::snprintf(line, sizeof line, "%llu %lld\n",
                                                                     static_cast<unsigned long long>(e.size),
                                                                     static_cast<long long>(e.mtime));
                                         out.insert(out.end(), line, line + n);
                                         if (out.size() > (1 << 20) - 64) {
                                           std::fwrite(out.data(), 1, out.size(), stdout);
                                           out.clear();
                                         }
                                         return pm::sources::WalkStep::go_on;
                                       });
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!done) {
    std::fprintf(stderr, "walk failed: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

int time_precount(const char* root, int runs) {
  const std::vector<pm::Source> roots{
      pm::Source{.id = 1, .kind = pm::SourceKind::folder, .path = root, .read_only = false}};
  const pm::scan::DiskQuery spinning = [](std::string_view) {
    return std::optional<pm::scan::OsDiskInfo>(
        pm::scan::OsDiskInfo{.medium = pm::scan::DiskMedium::hdd, .bus = std::nullopt});
  };
  auto cpu_ms = [](clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  std::vector<double> ms, own, all;
  for (int i = 0; i < runs; ++i) {
    const double own0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID), all0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    const pm::scan::SourceTally tally =
        pm::scan::walk_sources(roots, pm::sources::is_cloud_placeholder, {}, spinning);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    own.push_back(cpu_ms(CLOCK_THREAD_CPUTIME_ID) - own0);
    all.push_back(cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - all0);
    std::printf("run %d: %.1f ms (CPU: walking thread %.1f ms, all threads %.1f ms), %llu files, %zu sizes\n", i + 1,
                ms.back(), own.back(), all.back(), static_cast<unsigned long long>(tally.totals.files),
                tally.size_counts.size());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::printf("median %.1f ms (CPU: walking thread %.1f ms, all threads %.1f ms)\n", median(ms), median(own),
              median(all));
  return 0;
}

const fs::path& small_tree() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / "pm-walk-bench-tree";
    if (!fs::exists(p / "done")) {
      for (int a = 0; a < 20; ++a)
        for (int b = 0; b < 10; ++b) {
          const fs::path dir = p / fmt::format("d{}", a) / fmt::format("e{}", b);
          fs::create_directories(dir);
          for (int f = 0; f < 25; ++f) std::ofstream(dir / fmt::format("IMG_{}.jpg", f)) << f;
        }
      std::ofstream(p / "done") << 1;
    }
    return p;
  }();
  return root;
}

void BM_Walk(benchmark::State& state) {
  const std::string root = small_tree().string();
  const auto workers = static_cast<unsigned>(state.range(0));
  std::size_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    (void)pm::sources::walk_source(root, pm::sources::is_cloud_placeholder, workers, [&](const auto&) {
      ++entries;
      return pm::sources::WalkStep::go_on;
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * entries));
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "walk") return walk_and_print(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "precount") return time_precount(argv[2], std::atoi(argv[3]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
