// Zone lookups at random positions. `tz_lookup_bench positions FILE` times
// zone_name_at over the positions in FILE (pairs of little-endian doubles,
// latitude then longitude, as bench/tz_vs_geotz.sh writes them) and prints
// lookups per second; without arguments, Google Benchmark runs over
// positions made here.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/repair/tz.hpp"

namespace {

std::vector<double> random_positions(std::size_t n) {
  std::vector<double> out(2 * n);
  std::uint64_t s = 29;
  auto next = [&] {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / static_cast<double>(1ULL << 53);
  };
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = next() * 180 - 90;
    out[2 * i + 1] = next() * 360 - 180;
  }
  return out;
}

int time_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (raw.empty() || raw.size() % 16) {
    std::fprintf(stderr, "%s: not pairs of doubles\n", path);
    return 1;
  }
  std::vector<double> pos(raw.size() / 8);
  std::memcpy(pos.data(), raw.data(), raw.size());
  (void)pm::repair::zone_name_at(48.85, 2.35);  // the index is loaded once, outside the timing
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t found = 0;
  for (std::size_t i = 0; i + 1 < pos.size(); i += 2) found += pm::repair::zone_name_at(pos[i], pos[i + 1]).has_value();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:.0f} lookups/s ({} of {} with a zone)\n", static_cast<double>(pos.size() / 2) / secs, found,
             pos.size() / 2);
  return 0;
}

void BM_ZoneNameAt(benchmark::State& state) {
  const auto pos = random_positions(1 << 16);
  (void)pm::repair::zone_name_at(48.85, 2.35);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pm::repair::zone_name_at(pos[i], pos[i + 1]));
    i = (i + 2) % pos.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZoneNameAt);

void BM_OpenIndex(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pm::repair::ZoneIndex::open(pm::repair::embedded_zone_index_bytes()));
}
BENCHMARK(BM_OpenIndex)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "positions") return time_file(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
