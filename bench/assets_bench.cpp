// Serving the interface from the embedded table: lookup plus brotli
// decompression of the largest asset (what one request of the window's app
// scheme or the loopback host costs before the transport).
#include <benchmark/benchmark.h>

#include "app/assets/assets.hpp"

namespace {

const pm::app::assets::Asset& largest() {
  const auto& entries = pm::app::assets::embedded().entries();
  const pm::app::assets::Asset* best = &entries.front();
  for (const auto& a : entries)
    if (a.size > best->size) best = &a;
  return *best;
}

void BM_ServeLargestAsset(benchmark::State& state) {
  const auto& big = largest();
  const std::string path(big.path);
  state.SetLabel(path + " " + std::to_string(big.brotli.size()) + " -> " + std::to_string(big.size) + " bytes");
  for (auto _ : state) {
    const auto* a = pm::app::assets::embedded().find(path);
    auto bytes = pm::app::assets::decompress(*a);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * big.size);
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
