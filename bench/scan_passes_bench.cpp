// Times the whole-job passes that run after a scan's pipeline, on a copy of
// a job database that a real scan left behind (e.g. the one of a first scan
// of the 100,000-file benchmark tree). Each run first puts the copy back in
// the state right after the pipeline of a first scan: no kept/duplicate_of
// outcomes, no best dates, no Takeout links, nothing settled (hashes stay as
// the scan left them: same-size hashing finds what that scan left). Prints the
// median wall and CPU milliseconds of each pass, and of what the scan job
// does after them. Usage:
//   scan_passes_bench DB [runs] [apart]   (job id 1; the database is not changed)
// A database to time: one scan through pm-host, e.g.
//   python3 bench/drive_scan.py build/release/app/pm-host HOME TREE
// then HOME/d/*/photo-marmix.db.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/ledger.hpp"
#include "core/dates/best.hpp"
#include "core/db/connection.hpp"
#include "core/scan/recount.hpp"
#include "core/scan/same_size.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/summary.hpp"
#include "core/sources/source.hpp"
#include "core/takeout/matching.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scan_passes_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
void check(const pm::Result<T>& r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
}

constexpr std::string_view kReset = R"sql(
DELETE FROM ledger WHERE outcome IN ('kept','duplicate_of');
UPDATE files SET best_date=NULL, date_source=NULL, date_confidence=NULL, date_is_utc=NULL, tz_offset_min=NULL,
  raw_dates=NULL, sidecar_id=NULL, sidecar_rule=NULL, album=NULL;
UPDATE sidecars SET matched_file_id=NULL, match_rule=NULL;
DELETE FROM settings WHERE key='scan_settled';
)sql";

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: scan_passes_bench DB [runs]");
  const fs::path source = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // "apart": Takeout matching always, best dates and totals each in a walk
  // of their own, for a figure to compare with.
  const bool apart = argc > 3 && std::string_view(argv[3]) == "apart";
  const fs::path dir = fs::temp_directory_path() / fmt::format("scan_passes_bench.{}", ::getpid());
  fs::create_directories(dir);
  const fs::path copy = dir / "job.db";
  const std::int64_t job = 1;
  std::map<std::string, std::vector<double>> times, cpu_times;
  std::vector<std::string> order;
  for (int run = 0; run < runs; ++run) {
    fs::remove(copy);
    fs::remove(fs::path(copy.native() + "-wal"));
    fs::remove(fs::path(copy.native() + "-shm"));
    fs::copy_file(source, copy);
    {
      auto db = pm::db::open_job_database(copy);
      check(db, "open");
      check(db->exec(kReset), "reset");
      // A first scan appends its ledger rows to the file: no free pages of
      // deleted ones to reuse.
      check(db->exec("VACUUM"), "vacuum");
    }
    auto db = pm::db::open_job_database(copy);
    check(db, "open");
    auto t = Clock::now();
    double cpu = cpu_ms();
    auto lap = [&](const std::string& name) {
      const auto now = Clock::now();
      const double cpu_now = cpu_ms();
      if (run == 0) order.push_back(name);
      times[name].push_back(std::chrono::duration<double, std::milli>(now - t).count());
      cpu_times[name].push_back(cpu_now - cpu);
      t = now;
      cpu = cpu_now;
    };
    pm::ScanToken token;
    check(pm::scan::hash_same_size_files(*db, job, token), "same-size hashing");
    lap("same-size hashing");
    auto sources = pm::load_sources(*db, job);
    check(sources, "sources");
    auto recounted = pm::scan::recount_sources(*db, *sources);
    check(recounted, "recounts");
    lap("recounts");
    if (apart) {
      check(pm::takeout::match_takeout_sidecars(*db, job), "takeout");
      lap("takeout matching");
      check(pm::dates::compute_best_dates(*db, job), "best dates");
      lap("best dates");
      check(pm::scan::summarize_scan(*db, job), "totals");
      lap("totals");
    } else {
      check(pm::takeout::match_takeout_sidecars(*db, job, recounted->takeout_files), "takeout");
      lap("takeout matching");
      check(pm::scan::date_and_summarize_scan(*db, job), "best dates and totals");
      lap("dates and totals");
    }
    check(pm::scan::run_ledger_pass(*db, job), "ledger pass");
    lap("ledger pass");
    // As on a rescan that changed something: every row already holds its
    // decision, so the pass reads and compares but writes nothing.
    check(pm::scan::run_ledger_pass(*db, job), "ledger pass again");
    lap("ledger pass again");
    auto summary = pm::scan::load_scan_summary(*db, job, true);
    check(summary, "summary");
    lap("summary");
    // What the job does after it: record the settled summary, then send it.
    check(pm::scan::record_settled_scan(*db, job, *summary), "settled record");
    lap("settled record");
    const auto event = pm::dump_json(pm::scan::serialize_scan_summary(*summary));
    if (event.empty()) die("empty summary");
    lap("scan-done json");
  }
  fs::remove_all(dir);
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  fmt::print("medians of {} runs: wall ms, CPU ms of this thread\n", runs);
  for (const auto& name : order)
    fmt::print("{:<18} {:8.1f} {:8.1f}\n", name, median(times[name]), median(cpu_times[name]));
  return 0;
}
