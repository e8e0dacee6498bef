// The library planner on a synthetic job. Subcommands:
//   planner_bench make DB [ROWS]   builds the job database (job 1, default
//       100,000 kept files in folders of 200: two in five folders named,
//       albums, collections, loose bursts, 8 % undated, positions on a
//       third, a RAW beside every tenth photo)
//   planner_bench run DB           times build_organize_plan once and prints
//       its time and peak memory
// The effective dates are stored by `make` and the job marked as building,
// so the planner's own refresh of them keeps the rows: they have their own
// benchmark (effective_bench), and this one times the plan alone.
// bench/planner_bench.sh compares the run with the sqlite3 tool running the
// planner's file query and inserting as many organize_files rows in one
// transaction.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/organize/planner.hpp"

namespace {

using namespace pm::bench;

// "%Y-%m-%d %H:%M:%S" of seconds since 1970 (civil from days).
std::string date_text(std::int64_t t) {
  const std::int64_t days = t / 86'400, secs = t % 86'400;
  const std::int64_t z = days + 719'468, era = z / 146'097, doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
}

int make(const std::filesystem::path& path, std::int64_t rows) {
  auto db = new_bench_job(path);
  check(db.exec(
      "BEGIN; INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/media/disk/Photos');"
      "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
      "VALUES (1, '/media/disk/Library', 'running', 'copy', 0, 0);"
      "COMMIT;"));
  auto tx = pm::db::Transaction::begin(db);
  if (!tx) die(tx.error());
  auto file = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, blake3, kind, ext, best_date, "
      "gps_lat, gps_lon, album, folder_name, collection, asset_id) "
      "VALUES (?1, 1, 1, ?2, '', 1000, 0, ?3, 'photo', ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  auto ledger = db.prepare("INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, ?1, 'kept')");
  auto asset = db.prepare(
      "INSERT INTO assets(id, job_id, kind, primary_file_id, rule, members) VALUES (?1, 1, 'photo', ?2, 'raw', 2)");
  auto effective = db.prepare(
      "INSERT INTO date_effective(file_id, job_id, date, precision, fixes) VALUES (?1, 1, ?2, 'second', '')");
  if (!file || !ledger || !asset || !effective) die("prepare failed: " + db.last_error());

  Mixer mix{30};
  std::string date;
  for (std::int64_t i = 1; i <= rows; ++i) {
    const std::int64_t folder = (i - 1) / 200;
    // Folders follow each other by about three days from 2005 on; a
    // folder's photos lie within two days, in bursts.
    const std::int64_t t = 1'104'537'600 + folder * 259'200 + mix.below(172'800);
    const bool undated = mix.below(100) < 8;
    const bool raw = i % 10 == 1 && i > 1;  // the RAW of the photo before it
    const std::int64_t stem = raw ? i - 1 : i;
    const std::string rel = fmt::format("{}/IMG_{:07}.{}", folder % 5 < 2 ? fmt::format("{} Trip {}", 2005 + folder / 120, folder)
                                                                          : fmt::format("DCIM/{:03}CANON", folder % 1000),
                                        stem, raw ? "CR2" : "JPG");
    if (!raw) date = undated ? std::string() : date_text(t);
    file->reset();
    file->bind(1, i).bind_text(2, rel).bind_text(3, mix.hex(4)).bind_text(4, raw ? "cr2" : "jpg");
    if (date.empty()) {
      file->bind_null(5);
    } else {
      file->bind_text(5, date);
    }
    if (i % 3 == 0) {
      file->bind(6, 48.8 + static_cast<double>(mix.below(1000)) / 1000.0)
          .bind(7, 2.3 + static_cast<double>(mix.below(1000)) / 1000.0);
    } else {
      file->bind_null(6).bind_null(7);
    }
    if (folder % 10 == 3) {
      file->bind_text(8, fmt::format("Album {}", folder % 50));
    } else {
      file->bind_null(8);
    }
    if (folder % 5 < 2) {
      file->bind_text(9, fmt::format("Trip {}", folder));
    } else {
      file->bind_null(9);
    }
    if (folder % 20 == 7) {
      file->bind_text(10, fmt::format("Scans {}", folder % 3));
    } else {
      file->bind_null(10);
    }
    if (raw) {
      file->bind(11, i - 1);
    } else {
      file->bind_null(11);
    }
    check(file->run());
    if (raw) {
      asset->reset();
      asset->bind(1, i - 1).bind(2, i - 1);
      check(asset->run());
      check(db.exec(fmt::format("UPDATE files SET asset_id={0} WHERE id={0}", i - 1)));
    }
    ledger->reset();
    ledger->bind(1, i);
    check(ledger->run());
    if (!date.empty()) {
      effective->reset();
      effective->bind(1, i).bind_text(2, date);
      check(effective->run());
    }
  }
  check(tx->commit());
  std::printf("made %lld kept files\n", static_cast<long long>(rows));
  return 0;
}

int run(const std::filesystem::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  const std::int64_t hwm0 = rss_floor_kib();
  const auto t0 = Clock::now();
  auto plan = pm::organize::build_organize_plan(db, 1);
  if (!plan) die(plan.error());
  const double ms = ms_since(t0);
  std::printf("build_organize_plan: %llu files, %zu events, %zu month folders in %.1f ms; peak RSS %.1f MiB "
              "(growth %.1f MiB)\n",
              static_cast<unsigned long long>(plan->files), plan->events.size(), plan->months.size(), ms,
              peak_rss_mib(), static_cast<double>(status_kib("VmHWM") - hwm0) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && (argc == 3 || argc == 4)) return make(argv[2], argc == 4 ? std::atoll(argv[3]) : 100'000);
  if (cmd == "run" && argc == 3) return run(argv[2]);
  std::fprintf(stderr, "usage: planner_bench make DB [ROWS] | run DB\n");
  return 2;
}
