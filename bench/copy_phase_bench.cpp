// Helper of bench/copy_phase_vs_cp.sh, two modes:
//   copy_phase_bench prepare DB SRC_A SRC_B
//     the scan's and the comparison's part (not timed): a job database with
//     the two folders as sources, a row for every file below them with its
//     size, a date and its BLAKE3 (hashed on all cores), every file kept.
//     Prints "prepared FILES BYTES".
//   copy_phase_bench copy DB LIB WRITERS
//     the build's copy phase over the kept files into LIB: the plan, the
//     copies on per-disk writers (WRITERS in all), the read-back of every
//     copy and its records, as the build runs it. Prints "copy SECONDS
//     FILES BYTES PEAK_RSS_MIB"; fails unless every file was copied.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_job.hpp"
#include "core/apply/plan.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/hash/hash.hpp"
#include "core/library/records.hpp"
#include "core/repair/metadata.hpp"
#include "core/staging/staging.hpp"
#include "platform/linux/mountinfo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pm::bench;

template <typename T>
T check(pm::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
  return std::move(*r);
}

void check(pm::Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error()));
}

struct Found {
  std::int64_t source = 0;
  std::string rel;
  std::uint64_t size = 0;
  std::string blake3;
};

std::string blake3_of_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + p.string());
  pm::hash::Blake3 h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n < 0) die("cannot read " + p.string());
    if (n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.hex();
}

int prepare(const fs::path& db_path, const fs::path& a, const fs::path& b) {
  std::vector<Found> found;
  for (std::int64_t source : {1, 2}) {
    const fs::path root = source == 1 ? a : b;
    std::vector<Found> here;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) here.push_back({source, fs::relative(e.path(), root).string(), e.file_size(), {}});
    std::ranges::sort(here, {}, &Found::rel);
    found.insert(found.end(), here.begin(), here.end());
  }
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < found.size();)
          found[i].blake3 = blake3_of_file((found[i].source == 1 ? a : b) / found[i].rel);
      });
  }

  auto db = new_bench_job(db_path);
  auto src = check(db.prepare("INSERT INTO sources(id, job_id, kind, path) VALUES (?1, 1, 'folder', ?2)"), "sources");
  check(src.bind(1, 1).bind_text(2, a.string()).run(), "source a");
  src.reset();
  check(src.bind(1, 2).bind_text(2, b.string()).run(), "source b");
  check(db.exec("BEGIN"), "begin");
  auto file = check(db.prepare("INSERT INTO files(job_id, source_id, rel_path, size, mtime, blake3, kind, ext, "
                               "best_date, decode_ok, ends_with_eoi) VALUES (1, ?1, ?2, ?3, 0, ?4, 'photo', 'jpg', ?5, 1, 1)"),
                    "files");
  auto kept = check(db.prepare("INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, ?1, 'kept')"), "ledger");
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& f = found[i];
    // Dates over five years so the copies spread over some sixty folders.
    const auto date = fmt::format("{:04}-{:02}-{:02} 12:00:00", 2019 + i % 5, 1 + i / 5 % 12, 1 + i % 28);
    file.reset();
    check(file.bind(1, f.source)
              .bind_text(2, f.rel)
              .bind(3, static_cast<std::int64_t>(f.size))
              .bind_text(4, f.blake3)
              .bind_text(5, date)
              .run(),
          "file row");
    kept.reset();
    check(kept.bind(1, db.last_insert_rowid()).run(), "ledger row");
    bytes += f.size;
  }
  check(db.exec("COMMIT"), "commit");
  std::printf("prepared %zu %llu\n", found.size(), static_cast<unsigned long long>(bytes));
  return 0;
}

int copy(const fs::path& db_path, const fs::path& lib, std::uint64_t writers) {
  auto db = open_job(db_path, pm::db::IfMissing::kFail);
  auto roots = check(pm::library_writable_roots(lib), "library roots");
  const pm::VolumeKeyFn volume_key = [](std::string_view path) { return pm::platform::volume_key(path); };

  const auto start = Clock::now();
  auto rows = check(pm::library::load_copy_plan(db, 1), "copy plan");
  auto inputs = check(pm::repair::load_enrichment_inputs(db, 1), "enrichment inputs");
  pm::apply::CopyPlanSetup setup;
  setup.workers.roots = &roots;
  setup.workers.library_root = roots.roots.at(0);
  setup.workers.options.workers = writers;
  setup.workers.volume_key = volume_key;
  setup.workers.library_volume.volume_key = pm::staging::library_volume_key(roots.roots.at(0), volume_key);
  setup.enrichment = &inputs;
  auto errors = check(pm::apply::plan_library_copy(db, 1, setup, rows), "copy phase");
  const double secs = ms_since(start) / 1000.0;

  if (!errors.empty()) die(fmt::format("{} files not copied, first: {}", errors.size(), errors.front()));
  const auto placed = check(pm::library::count_library_files(db, 1), "library files");
  if (placed != static_cast<std::int64_t>(rows.size()))
    die(fmt::format("{} of {} files in the library", placed, rows.size()));
  std::uint64_t bytes = 0;
  for (const auto& r : rows) bytes += static_cast<std::uint64_t>(r.size);
  std::printf("copy %.3f %zu %llu %.1f\n", secs, rows.size(), static_cast<unsigned long long>(bytes),
              peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 5) return prepare(fs::absolute(argv[2]), fs::absolute(argv[3]), fs::absolute(argv[4]));
  if (mode == "copy" && argc == 5)
    return copy(fs::absolute(argv[2]), fs::absolute(argv[3]), std::strtoull(argv[4], nullptr, 10));
  std::fprintf(stderr, "usage: copy_phase_bench prepare DB SRC_A SRC_B | copy DB LIB WRITERS\n");
  return 2;
}
