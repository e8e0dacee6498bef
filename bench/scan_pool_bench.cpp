// The reading and fingerprinting stages of a first scan without the
// database: lists TREE as the scan's pre-count does, then runs the scan's
// pipeline with a writer that only counts (or, with WRITER_US, spends that
// many microseconds of CPU per row, as a stand-in for the store). Prints
// per run the wall time, the CPU time of the whole process during the
// pipeline (readers, pool and writer), and how long each stage waited.
// With READS "plain", the pool reads every file on its own instead of many
// at a time through the system's ring.
// Usage: scan_pool_bench TREE [RUNS] [WRITER_US] [READS: ring|plain]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/scan/pipeline.hpp"
#include "core/sources/walk.hpp"
#include "core/sources/ring.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_pool_bench TREE [RUNS] [WRITER_US] [ring|plain]\n");
    return 2;
  }
  const std::string tree = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const double writer_us = argc > 3 ? std::atof(argv[3]) : 0;
  const bool plain = argc > 4 && std::string(argv[4]) == "plain";
  pm::srcio::set_ring_reads(!plain);
  using namespace pm;
  using namespace pm::scan;
  const std::vector<Source> sources = {Source{1, SourceKind::folder, tree, false}};
  const auto t0 = Clock::now();
  auto tally = walk_sources(sources, sources::is_cloud_placeholder, [] { return false; }, {});
  RootListings listings;
  for (auto& l : tally.roots) listings.emplace(l.source_id, std::move(l));
  std::printf("listed in %.0f ms\n", ms(Clock::now() - t0));
  const auto groups = build_disk_groups(sources, {});
  for (int run = 0; run < runs; ++run) {
    ScanToken token;
    ScanOptions options;
    ScanContext ctx(token, options);
    ctx.size_counts = &tally.size_counts;
    std::size_t rows = 0;
    const auto start = Clock::now();
    const double cpu0 = cpu_s();
    auto ran = run_pipeline(ctx, PipelineInput{&groups, &listings, nullptr}, [&](std::span<ScannedFile* const> batch) {
      rows += batch.size();
      if (writer_us > 0) {
        const auto until = Clock::now() + std::chrono::nanoseconds(
                                              static_cast<std::int64_t>(writer_us * 1e3 * static_cast<double>(batch.size())));
        while (Clock::now() < until) {
        }
      }
      return Result<void>();
    });
    const double wall = ms(Clock::now() - start);
    const double cpu = cpu_s() - cpu0;
    if (!ran) {
      std::fprintf(stderr, "%s\n", ran.error().c_str());
      return 1;
    }
    std::printf(
        "run %d: %zu rows, %.0f ms, %.2f s CPU; waits: readers for the pool %.0f ms, pool for work %.0f ms, "
        "senders for the writer %.0f ms, writer for records %.0f ms; %llu files through the ring\n",
        run, rows, wall, cpu, ms(ctx.items.send_waited()), ms(ctx.items.receive_waited()),
        ms(ctx.records.send_waited()), ms(ctx.records.receive_waited()),
        static_cast<unsigned long long>(pm::srcio::ring_files_read()));
  }
  return 0;
}
