// What the generated-database benchmarks share: the job database they make
// and time, the fatal exit they all take on a failure, the same rows from
// the same seed, and their process's memory read from /proc.
// A benchmark names itself in its messages by its program name, so the
// messages read as before from whichever binary includes this.
#pragma once
#include <errno.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"

namespace pm::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void check(const Result<void>& r) {
  if (!r) die(r.error());
}

// Runs a prepared insert and readies it for the next row's values.
inline void run(db::Statement& st) {
  check(st.run());
  st.reset();
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The job database at `path` with the folder holding it as the only
// writable root, as the application's guard would allow.
inline db::JobDatabase open_job(const std::filesystem::path& path, db::IfMissing if_missing) {
  const auto abs = std::filesystem::absolute(path);
  auto roots = new_writable_roots(abs.parent_path());
  if (!roots) die(roots.error());
  auto db = db::open_job_database(*roots, abs, if_missing);
  if (!db) die(db.error());
  return std::move(*db);
}

// A new job database at `path` holding job 1; an existing file is never
// reused, so a run always times the rows its `make` describes.
inline db::JobDatabase new_bench_job(const std::filesystem::path& path) {
  if (std::filesystem::exists(path)) die("exists already: " + path.string());
  auto db = open_job(path, db::IfMissing::kCreate);
  check(db.exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'bench', 0)"));
  return db;
}

// Inserts a million rows as transactions of `every` rows: one transaction
// would grow the write-ahead log to the size of the database.
class Batches {
 public:
  Batches(db::JobDatabase& db, std::int64_t every) : db_(db), every_(every) {}
  // Before row `i` (from 0): commits the batch before it when a new one starts.
  void at(std::int64_t i) {
    if (i % every_ != 0) return;
    finish();
    auto begun = db::Transaction::begin(db_);
    if (!begun) die(begun.error());
    tx_.emplace(std::move(*begun));
  }
  void finish() {
    if (tx_) check(tx_->commit());
    tx_.reset();
  }

 private:
  db::JobDatabase& db_;
  std::int64_t every_;
  std::optional<db::Transaction> tx_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline std::int64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atoll(line.c_str() + field.size() + 1);
  return -1;
}

// The peak resident memory so far, in MiB.
inline double peak_rss_mib() { return static_cast<double>(status_kib("VmHWM")) / 1024.0; }

// Where a timed step starts from, in KiB: the peak its growth is measured
// against (the current size when the kernel has not set a peak yet).
inline std::int64_t rss_floor_kib() { return std::max(status_kib("VmHWM"), status_kib("VmRSS")); }

// SplitMix64: the same rows from the same seed on every run.
struct Mixer {
  std::uint64_t x;
  std::uint64_t next() {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }
  std::string hex(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) out += fmt::format("{:016x}", next());
    return out;
  }
};

}  // namespace pm::bench
