// Library file names for many same-named files in one folder, the case in
// which each file could cost as many name tries as files before it.
// `file_names_bench --report SMALL LARGE` names SMALL and then LARGE
// same-named photos (each with a sidecar) in one month folder, five times
// each, and prints the median time per file, the probes per file and the
// large over small ratio of time per file (target: at most 1.5). Without
// arguments, Google Benchmark runs the naming at a few sizes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/organize/file_names.hpp"

namespace {

using pm::organize::PlanAsset;

struct Input {
  std::vector<PlanAsset> assets;
  std::vector<std::string> folders;
  std::size_t files = 0;
};

Input same_named(std::size_t n) {
  Input in;
  in.assets.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PlanAsset a;
    a.source_label = "Phone";
    a.primary_rel_path = fmt::format("DCIM/{:03}/IMG_0001.JPG", i % 1000);
    a.primary_file_id = static_cast<std::int64_t>(2 * i + 1);
    a.date_time = pm::dates::from_unix(1'500'000'000 + static_cast<std::int64_t>(i) * 7);
    a.members = {{"IMG_0001.JPG", std::nullopt, a.primary_file_id},
                 {"IMG_0001.JPG.json", std::nullopt, a.primary_file_id + 1}};
    in.files += a.members.size();
    in.assets.push_back(std::move(a));
    in.folders.emplace_back("2017/2017-07");
  }
  return in;
}

struct Figures {
  double secs_per_file = 0;
  double probes_per_file = 0;
};

Figures measure(std::size_t n) {
  const Input in = same_named(n);
  std::vector<double> secs;
  std::uint64_t probes = 0;
  for (int rep = 0; rep < 5; ++rep) {
    pm::organize::NamingStats stats;
    const auto t0 = std::chrono::steady_clock::now();
    auto named = pm::organize::name_library_files(in.assets, in.folders, &stats);
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!named || named->size() != in.files) {
      fmt::print(stderr, "naming {} assets failed: {}\n", n, named ? "wrong count" : named.error());
      std::exit(1);
    }
    probes = stats.probes;
  }
  std::sort(secs.begin(), secs.end());
  return {secs[secs.size() / 2] / static_cast<double>(in.files),
          static_cast<double>(probes) / static_cast<double>(in.files)};
}

int report(std::size_t small, std::size_t large) {
  const Figures s = measure(small);
  const Figures l = measure(large);
  for (const auto& [n, f] : {std::pair{small, s}, std::pair{large, l}})
    fmt::print("{:>7} same-named assets: {:.2f} us per file, {:.2f} probes per file\n", n, f.secs_per_file * 1e6,
               f.probes_per_file);
  fmt::print("time per file, {} over {}: {:.2f}x (target <= 1.5x)\n", large, small, l.secs_per_file / s.secs_per_file);
  return 0;
}

void BM_SameNamedFolder(benchmark::State& state) {
  const Input in = same_named(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pm::organize::name_library_files(in.assets, in.folders));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.files));
}
BENCHMARK(BM_SameNamedFolder)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--report")
    return report(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
