// The life map on a synthetic job. Subcommands:
//   life_map_bench make DB [ROWS]   builds the job database (job 1, default
//       1,000,000 photos and videos around 300 places on every continent,
//       with one Takeout sidecar for every second file, GPS on a third of
//       the files, effective records on a tenth, live photos, copies, files
//       left out by the ledger and set aside by the build)
//   life_map_bench run DB [YEAR]    times build_life_map once and prints its
//       time, what it found and its peak memory
// bench/life_map_vs_sqlite.sh compares the run with the sqlite3 tool
// running the same statement.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/lifemap/life_map.hpp"

namespace {

using namespace pm::bench;

// A number in [-span, span], in steps of span / 10,000.
double jitter(Mixer& mix, double span) {
  return (static_cast<double>(mix.below(20'001)) / 10'000.0 - 1.0) * span;
}

int make(const std::filesystem::path& path, std::int64_t rows) {
  auto db = new_bench_job(path);
  check(db.exec("INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'takeout_folder', '/media/disk/Takeout')"));
  auto tx = pm::db::Transaction::begin(db);
  if (!tx) die(tx.error());
  auto file = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, blake3, kind, ext, best_date, gps_lat, "
      "gps_lon, asset_id) VALUES (?1, 1, 1, ?2, 1000, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  auto ledger = db.prepare("INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, ?1, ?2)");
  auto sidecar = db.prepare(
      "INSERT INTO sidecars(id, job_id, file_id, album_dir, json_name, geo_lat, geo_lon, matched_file_id) "
      "VALUES (?1, 1, ?2, 'Photos from 2020', ?3, ?4, ?5, ?6)");
  auto effective = db.prepare(
      "INSERT INTO date_effective(file_id, job_id, date, precision, fixes, gps_lat, gps_lon) "
      "VALUES (?1, 1, ?2, 'second', '', ?3, ?4)");
  auto asset = db.prepare(
      "INSERT INTO assets(id, job_id, kind, primary_file_id, rule, members) VALUES (?1, 1, 'live', ?1, 'bench', 2)");
  auto set_aside = db.prepare("INSERT INTO apply_set_aside(file_id, job_id, primary_file_id) VALUES (?1, 1, ?1)");
  if (!file || !ledger || !sidecar || !effective || !asset || !set_aside) die("prepare failed: " + db.last_error());

  // Where people take photos: a few hundred places, each a small cloud.
  Mixer mix{39};
  struct Spot {
    double lat, lon;
  };
  std::vector<Spot> spots;
  for (int s = 0; s < 300; ++s) spots.push_back({jitter(mix, 55) + 10, jitter(mix, 170)});

  const std::int64_t json_base = rows + 1;  // the JSON files' own rows follow the media
  for (std::int64_t i = 1; i <= rows; ++i) {
    const bool video = mix.below(10) == 0;
    // Every 20th file starts a live photo: it and the next file are one asset.
    const bool live_start = i % 20 == 1 && i < rows;
    const bool live_second = i % 20 == 2;
    const std::int64_t asset_id = live_start ? i : (live_second ? i - 1 : 0);
    const Spot& spot = spots[static_cast<std::size_t>(mix.below(static_cast<std::int64_t>(spots.size())))];
    const double lat = spot.lat + jitter(mix, 0.8);
    const double lon = spot.lon + jitter(mix, 0.8);
    const std::string date =
        fmt::format("{:04}-{:02}-{:02} 12:00:00", 2005 + mix.below(20), 1 + mix.below(12), 1 + mix.below(28));
    // One file in 30 is a byte-for-byte copy of an earlier one.
    const std::int64_t content = i > 100 && i % 30 == 0 ? i - 1 - mix.below(90) : i;
    file->reset();
    file->bind(1, i)
        .bind_text(2, fmt::format("Google Photos/Trip {}/IMG_{:07}.{}", i / 500, i, video ? "mp4" : "jpg"))
        .bind_text(3, fmt::format("{:064x}", content))
        .bind_text(4, video ? "video" : "photo")
        .bind_text(5, video ? "mp4" : "jpg")
        .bind_text(6, date);
    if (mix.below(3) == 0) {
      file->bind(7, lat).bind(8, lon);
    } else {
      file->bind_null(7).bind_null(8);
    }
    if (asset_id != 0) {
      file->bind(9, asset_id);
    } else {
      file->bind_null(9);
    }
    check(file->run());
    if (live_start) {
      asset->reset();
      asset->bind(1, i);
      check(asset->run());
    }
    const std::int64_t fate = mix.below(100);
    ledger->reset();
    ledger->bind(1, i).bind_text(2, fate < 5 ? "duplicate_of" : "kept");
    check(ledger->run());
    if (fate == 99) {
      set_aside->reset();
      set_aside->bind(1, i);
      check(set_aside->run());
    }
    if (i % 10 == 4) {
      effective->reset();
      effective->bind(1, i).bind_text(2, date).bind(3, lat + 0.01).bind(4, lon + 0.01);
      check(effective->run());
    }
    if (i % 2 == 0) {
      file->reset();
      file->bind(1, json_base + i)
          .bind_text(2, fmt::format("Google Photos/Trip {}/IMG_{:07}.jpg.json", i / 500, i))
          .bind_text(3, fmt::format("j{:063x}", i))
          .bind_text(4, "sidecar")
          .bind_text(5, "json")
          .bind_null(6)
          .bind_null(7)
          .bind_null(8)
          .bind_null(9);
      check(file->run());
      sidecar->reset();
      sidecar->bind(1, i).bind(2, json_base + i).bind_text(3, fmt::format("IMG_{:07}.jpg.json", i));
      // Takeout writes (0, 0) when it knows no place.
      if (mix.below(4) == 0) {
        sidecar->bind(4, 0.0).bind(5, 0.0);
      } else {
        sidecar->bind(4, lat).bind(5, lon);
      }
      sidecar->bind(6, i);
      check(sidecar->run());
    }
  }
  check(tx->commit());
  std::printf("made %lld photos and videos, %lld sidecars\n", static_cast<long long>(rows),
              static_cast<long long>(rows / 2));
  return 0;
}

int run(const std::filesystem::path& path, std::optional<std::int32_t> year) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  const std::int64_t hwm0 = rss_floor_kib();
  const auto t0 = Clock::now();
  auto map = pm::lifemap::build_life_map(db, 1, year);
  if (!map) die(map.error());
  const double ms = ms_since(t0);
  std::printf(
      "build_life_map: %.1f ms; %llu photos, %llu placed, %zu cells, %llu countries, %llu cities, %zu years; "
      "peak RSS %.1f MiB (growth %.1f MiB)\n",
      ms, static_cast<unsigned long long>(map->photos_total), static_cast<unsigned long long>(map->photos_with_place),
      map->points.size(), static_cast<unsigned long long>(map->countries),
      static_cast<unsigned long long>(map->cities), map->years.size(), peak_rss_mib(),
      static_cast<double>(status_kib("VmHWM") - hwm0) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && (argc == 3 || argc == 4)) return make(argv[2], argc == 4 ? std::atoll(argv[3]) : 1'000'000);
  if (cmd == "run" && (argc == 3 || argc == 4))
    return run(argv[2], argc == 4 ? std::optional<std::int32_t>(std::atoi(argv[3])) : std::nullopt);
  std::fprintf(stderr, "usage: life_map_bench make DB [ROWS] | run DB [YEAR]\n");
  return 2;
}
