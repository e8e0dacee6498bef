// Building the BLAKE3 index of `files` again after a first scan stored
// 100,000 plain files with it set aside, as the driver does right after the
// pipeline: the same connection, its page cache and write-ahead log as the
// writer left them. range(0) is 1 when the set-aside takes memory ahead for
// the build (as the driver does), 0 when the build faults in fresh pages.
// Fresh pages are what the arg shows, and a heap reused by an earlier
// benchmark in the same process hides them: run one arg per process, e.g.
//   for w in 0 1; do hash_index_bench --benchmark_filter="warm:$w"; done
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch.hpp"
#include "core/db/connection.hpp"
#include "core/scan/store.hpp"

namespace {

namespace fs = std::filesystem;
using pm::scan::ScannedFile;

constexpr std::size_t kRecords = 100'000;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// The whole-run benchmark's files: names in 1,000 folders, random hashes.
std::vector<ScannedFile> make_batch(std::size_t from, std::size_t to) {
  std::vector<ScannedFile> batch;
  batch.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    ScannedFile& f = batch.emplace_back();
    f.source_id = 1;
    f.rel_path = fmt::format("d{:03}/f{}.mov", i % 1000, i);
    f.size = 64 + mix(i) % 80'000;
    f.mtime = 1'797'481'616;
    const std::uint64_t h = i * 7919;
    f.blake3 = fmt::format("{:016x}{:016x}{:016x}{:016x}", mix(h), mix(h + 1), mix(h + 2), mix(h + 3));
    f.kind = pm::scan::FileKind::video;
    f.ext = "mov";
    f.dev = 65024;
    f.inode = 5'000'000 + static_cast<std::int64_t>(i);
  }
  return batch;
}

// The connection's work runs on a thread of its own, with records made on
// another, as in a scan: the pool's records do not refill the writer's heap.
void rebuild(benchmark::State& state, bool warm, std::vector<std::vector<ScannedFile>>& batches) {
  pm::bench::Scratch scratch("pm-index-bench");
  auto db = pm::db::open_job_database(scratch.dir / "photo-marmix.db");
  if (!db) return state.SkipWithError(db.error().c_str());
  auto made = db->exec(
      "INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
      "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/src');");
  if (!made) return state.SkipWithError(made.error().c_str());
  // The scan job's deferral: no checkpoint before 64 MiB of log.
  (void)pm::db::defer_checkpoints(*db, 64 << 20);
  auto aside = pm::scan::HashIndexAside::drop(*db, warm ? kRecords : 0);
  if (!aside) return state.SkipWithError(aside.error().c_str());
  for (auto& batch : batches) {
    if (auto r = pm::scan::store_scanned_files(*db, 1, batch); !r) return state.SkipWithError(r.error().c_str());
  }
  state.ResumeTiming();
  auto built = aside->restore();
  state.PauseTiming();
  if (!built) state.SkipWithError(built.error().c_str());
}

void BM_HashIndexRebuild(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<ScannedFile>> batches;
    for (std::size_t start = 0; start < kRecords; start += pm::scan::kStoreChunk)
      batches.push_back(make_batch(start, std::min(kRecords, start + pm::scan::kStoreChunk)));
    std::thread writer([&] { rebuild(state, warm, batches); });
    writer.join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_HashIndexRebuild)->ArgNames({"warm"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
