// Loading what a rescan needs from the job database before it reads a
// file: the previous rows of every source and the side store's candidate
// query. With `load DB JOB` it times both once on an existing database
// (opened as the scan opens it) and prints milliseconds.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/scan/previous.hpp"

namespace {

// CPU time of this thread: on a shared machine the wall clock measures the
// neighbours too.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "load") {
    std::fprintf(stderr, "usage: previous_rows_bench load DB JOB\n");
    return 2;
  }
  // The database's own folder is the only root; the file must exist.
  const auto path = std::filesystem::absolute(argv[2]);
  auto roots = pm::new_writable_roots(path.parent_path());
  if (!roots) {
    std::fprintf(stderr, "%s\n", roots.error().c_str());
    return 1;
  }
  auto db = pm::db::open_job_database(*roots, path);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 1;
  }
  const std::int64_t job = std::atoll(argv[3]);
  std::vector<std::int64_t> sources;
  auto st = db->prepare("SELECT id FROM sources WHERE job_id=?1 ORDER BY id");
  if (!st) return 1;
  st->bind(1, job);
  (void)st->for_each_row([&](const pm::db::Statement& r) { sources.push_back(r.int64(0)); });
  for (int run = 0; run < 3; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_ms();
    auto rows = pm::scan::load_previous_rows(*db, job, sources);
    const double load = ms_since(t0);
    const double load_cpu = cpu_ms() - c0;
    std::size_t n = 0;
    if (rows)
      for (const auto& [id, r] : *rows) n += r.size();
    const auto t1 = std::chrono::steady_clock::now();
    rows = pm::scan::PreviousRows{};
    std::printf("previous rows: %zu rows loaded in %.1f ms (%.1f ms CPU), freed in %.1f ms\n", n, load, load_cpu,
                ms_since(t1));
  }
  return 0;
}
