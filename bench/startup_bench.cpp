// The pieces of the host's start-up before the first command is answered
// that do not depend on the user's data: creating a fresh job database (its
// tables, indexes and every schema batch).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/db/connection.hpp"

namespace {

namespace fs = std::filesystem;

void BM_CreateJobDatabase(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("pm-startup-bench-{}", ::getpid());
  fs::create_directories(folder);
  int n = 0;
  for (auto _ : state) {
    const fs::path path = folder / fmt::format("job-{}.db", n++);
    auto db = pm::db::open_job_database(path);
    if (!db) {
      state.SkipWithError(db.error().c_str());
      break;
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_CreateJobDatabase)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
