// Walking a source tree. With arguments `walk DIR WORKERS` it walks DIR once
// and prints one line per entry (size and mtime, as `find -printf` does) so
// the whole-run script can time it against find; without them it runs the
// Google Benchmark cases on a generated tree.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
