// Hashing throughput on one thread: hash_file over the file named by
// PM_BENCH_FILE (bench/hash_vs_b3sum.sh makes it), and BLAKE3 over memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/hash/stream.hpp"

namespace {

void BM_HashFile(benchmark::State& state) {
  const char* path = std::getenv("PM_BENCH_FILE");
  if (!path) {
    state.SkipWithError("set PM_BENCH_FILE");
    return;
  }
  // Summed over all iterations, since the library divides the total by the total time to get the
  // rate.
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto d = pm::hashio::hash_file(path, false, false);
    if (!d) {
      state.SkipWithError(d.error().text.c_str());
      // An early return from the timed loop is allowed only once the error is set.
      return;
    }
    bytes += d->bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Wall time, so that waiting for the disk counts against the rate as well as CPU work.
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Blake3Memory(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5A);
  // Keeps the compiler from dropping a digest nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(pm::hash::blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// Buffer sizes in bytes, read through range(0): 64 KiB, 256 KiB and 4 MiB.
BENCHMARK(BM_Blake3Memory)->Arg(64 << 10)->Arg(256 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
