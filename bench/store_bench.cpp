// The scan's batch writer: `store_scanned_files` writing 100,000 records in
// the driver's batches of 10,000 into a fresh job database (a first scan) and
// into one that already holds them (a rescan where every file changed, so
// every row is replaced). Two kinds of records: the plain files of the
// whole-run benchmark's tree (size, mtime, BLAKE3, file identity) and photos
// with the metadata columns a camera file fills. Reports rows per second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/scratch.hpp"
#include "core/db/connection.hpp"
#include "core/scan/store.hpp"

namespace {

namespace fs = std::filesystem;
using pm::scan::ScannedFile;

constexpr std::size_t kRecords = 100'000;
constexpr std::size_t kBatch = 10'000;  // what the pipeline hands the writer at a time

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

std::string hex64(std::uint64_t seed) {
  return fmt::format("{:016x}{:016x}{:016x}{:016x}", mix(seed), mix(seed + 1), mix(seed + 2), mix(seed + 3));
}

ScannedFile make_record(std::size_t i, bool photo, int generation) {
  ScannedFile f;
  const std::uint64_t seed = i * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(generation);
  f.source_id = 1;
  f.size = 64 + mix(seed) % 80'000;
  f.mtime = 1'700'000'000 + generation;
  f.blake3 = hex64(seed);
  f.dev = 65024;
  f.inode = 5'000'000 + static_cast<std::int64_t>(i);
  if (!photo) {
    f.rel_path = fmt::format("d{:03}/f{}.mov", i / 1000, i);
    f.kind = pm::scan::FileKind::video;
    f.ext = "mov";
    return f;
  }
  f.rel_path = fmt::format("DCIM/{}APPLE/IMG_{:07}.JPG", 100 + i / 1000, i);
  f.kind = pm::scan::FileKind::photo;
  f.ext = "jpg";
  f.exif_dto = fmt::format("2021:{:02}:{:02} {:02}:{:02}:{:02}", 1 + i % 12, 1 + i % 28, i % 24, i % 60,
                           (i / 60) % 60);
  f.exif_digitized = f.exif_dto;
  f.exif_tz_min = 60;
  f.make = "Apple";
  f.model = "iPhone 12";
  f.gps = pm::scan::GeoPosition{48.85 + static_cast<double>(i % 100) / 1000, 2.35, 35.0};
  f.width = 4032;
  f.height = 3024;
  f.orientation = 1;
  f.decode_ok = true;
  f.ends_with_eoi = true;
  f.phash = pm::scan::Bytes(8, static_cast<std::uint8_t>(i));
  f.folder_name = fmt::format("{}APPLE", 100 + i / 1000);
  f.has_exif = true;
  f.camera_exposure = true;
  f.pixel_digest = pm::scan::Bytes(32, static_cast<std::uint8_t>(i >> 3));
  f.signature = pm::scan::Bytes(64, static_cast<std::uint8_t>(i >> 5));
  return f;
}

std::vector<std::vector<ScannedFile>> make_batches(bool photo, int generation) {
  std::vector<std::vector<ScannedFile>> out;
  for (std::size_t start = 0; start < kRecords; start += kBatch) {
    auto& batch = out.emplace_back();
    batch.reserve(kBatch);
    for (std::size_t i = start; i < start + kBatch; ++i) batch.push_back(make_record(i, photo, generation));
  }
  return out;
}

pm::db::JobDatabase fresh_database(const fs::path& path, benchmark::State& state) {
  auto db = pm::db::open_job_database(path);
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return {};
  }
  auto made = db->exec(
      "INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
      "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/src');");
  if (!made) state.SkipWithError(made.error().c_str());
  return std::move(*db);
}

bool store_all(pm::db::JobDatabase& db, std::vector<std::vector<ScannedFile>>& batches, benchmark::State& state) {
  for (auto& batch : batches) {
    if (auto r = pm::scan::store_scanned_files(db, 1, batch); !r) {
      state.SkipWithError(r.error().c_str());
      return false;
    }
  }
  return true;
}

// range(0): 1 for photos with metadata, 0 for plain files; range(1): 1 when
// the database already holds every record (each one is replaced); range(2):
// 1 when the BLAKE3 index is set aside while storing and built again after
// (the time counts both), as the driver does for a scan of many new files;
// 2 when set aside the same way but only the storing is timed (the writer's
// own share of the scan's pipeline).
void BM_StoreScannedFiles(benchmark::State& state) {
  const bool photo = state.range(0) != 0;
  const bool replacing = state.range(1) != 0;
  const bool aside = state.range(2) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    pm::bench::Scratch scratch("pm-store-bench");
    auto db = fresh_database(scratch.dir / "photo-marmix.db", state);
    if (!db) break;
    if (replacing) {
      auto first = make_batches(photo, 0);
      if (!store_all(db, first, state)) break;
    }
    auto batches = make_batches(photo, 1);
    state.ResumeTiming();
    auto set_aside = aside ? pm::scan::HashIndexAside::drop(db) : pm::scan::HashIndexAside();
    if (!set_aside) {
      state.SkipWithError(set_aside.error().c_str());
      break;
    }
    if (!store_all(db, batches, state)) break;
    if (state.range(2) == 2) state.PauseTiming();
    if (auto r = set_aside->restore(); !r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    if (state.range(2) != 2) state.PauseTiming();
    db = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_StoreScannedFiles)
    ->ArgNames({"photo", "replacing", "aside"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({0, 0, 2})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 0, 0})
    ->Args({1, 0, 1})
    ->Args({1, 0, 2})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
