// The effective-date rebuild on a synthetic job. Subcommands:
//   effective_bench make DB [ROWS]   builds the job database (job 1, default
//       100,000 kept files: 50 camera bodies and phones, GPS on a third,
//       merged dates on a tenth, Takeout sidecars on a tenth, albums)
//   effective_bench run DB           times build_effective_dates once and
//       prints its time and peak memory
// bench/effective_vs_sqlite.sh compares the run with the sqlite3 tool
// reading the same files and inserting as many rows in one transaction.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/repair/effective.hpp"

namespace {

using namespace pm::bench;

// Media files get the ids 1 to rows, and what each one carries depends partly on its number and
// partly on draws from mix. Only media rows get a 'kept' ledger entry; the JSON rows of the
// sidecars get none.
int make(const std::filesystem::path& path, std::int64_t rows) {
  auto db = new_bench_job(path);
  check(db.exec("INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/media/disk/Photos')"));
  // One transaction around all the rows. Without it SQLite would commit after every single insert,
  // which makes a large job very slow to build.
  auto tx = pm::db::Transaction::begin(db);
  if (!tx) die(tx.error());
  auto file = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, blake3, kind, ext, best_date, "
      "date_source, date_is_utc, exif_dto, qt_date, make, model, serial, gps_lat, gps_lon, gps_alt, album, "
      "folder_name, sidecar_id) VALUES (?1, 1, 1, ?2, '', 1000, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13, ?14, ?15, ?16, ?17, ?18, ?19)");
  auto ledger = db.prepare("INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, ?1, 'kept')");
  auto sidecar = db.prepare(
      "INSERT INTO sidecars(id, job_id, file_id, album_dir, json_name, title, description, geo_lat, geo_lon) "
      "VALUES (?1, 1, ?2, 'Photos from 2020', ?3, ?4, ?5, ?6, ?7)");
  auto merge = db.prepare(
      "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
      "VALUES (1, ?1, ?2, ?3, ?4, 'bench')");
  if (!file || !ledger || !sidecar || !merge) die("prepare failed: " + db.last_error());

  Mixer mix{29};
  // With 100,000 rows, file 3 has its JSON row at 100,004 and file 13 at 100,014, so these ids
  // never meet those of the media.
  const std::int64_t json_base = rows + 1;  // JSON files' own rows follow the media
  for (std::int64_t i = 1; i <= rows; ++i) {
    // Changes every 400 files; the default size gives folders 0 to 250.
    const int folder = static_cast<int>(i / 400);
    const bool phone = mix.below(3) == 0;
    const bool video = mix.below(10) == 0;
    const int body = static_cast<int>(mix.below(50));
    const std::int64_t t = 1'420'070'400 + mix.below(10LL * 365 * 86'400);  // 2015..2025
    // A year counts as 336 days here, twelve months of 28. The lowest t, 1,420,070,400, is day
    // 16,436 and becomes 2018-12-01 00:00:00: a valid date, though not the true calendar day.
    const auto secs = t % 86'400, days = t / 86'400;
    // Days since 1970 to a civil date (good enough spread: 28-day months).
    const std::string date = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", 1970 + days / 336,
                                         1 + days % 336 / 28, 1 + days % 28, secs / 3600, secs / 60 % 60, secs % 60);
    // File 1234 lies in folder 3 and, if it is a photo, is named "2018 Trip 3/IMG_0001234.jpg".
    // The year in the name comes from the folder number, not from the date drawn above.
    const std::string rel = fmt::format("{:04} Trip {}/IMG_{:07}.{}", 2015 + folder % 10, folder, i,
                                        video ? "mp4" : "jpg");
    // SQLite refuses new bindings on a statement that has run and was not reset. A reset keeps the
    // old bindings, so each branch below binds a value or NULL; a skipped parameter would repeat
    // the previous row's value.
    file->reset();
    file->bind(1, i)
        .bind_text(2, rel)
        .bind_text(3, fmt::format("{:064x}", i))
        .bind_text(4, video ? "video" : "photo")
        .bind_text(5, video ? "mp4" : "jpg")
        .bind_text(6, date)
        .bind_text(7, video ? "quicktime" : "exif_original")
        .bind(8, video ? 1 : 0);
    // The date goes into qt_date for a video and exif_dto for a photo, with the other column NULL.
    // Parameter 8 marks only the video dates as UTC.
    if (video) {
      file->bind_null(9).bind_text(10, date);
    } else {
      file->bind_text(9, date).bind_null(10);
    }
    file->bind_text(11, phone ? "Apple" : fmt::format("Maker {}", body % 7))
        .bind_text(12, phone ? "iPhone 12" : fmt::format("Model {}", body));
    // Ten of the 50 camera bodies have a serial number: body 15 is "Maker 1", "Model 15",
    // "SN00015". Phones never have one.
    if (!phone && body % 5 == 0) {
      file->bind_text(13, fmt::format("SN{:05}", body));
    } else {
      file->bind_null(13);
    }
    if (mix.below(3) == 0) {
      file->bind(14, 35.0 + static_cast<double>(mix.below(2000)) / 100.0)
          .bind(15, -10.0 + static_cast<double>(mix.below(5000)) / 100.0)
          .bind(16, 100.0);
    } else {
      file->bind_null(14).bind_null(15).bind_null(16);
    }
    // Album names repeat after 300 folders, which takes 120,000 files; at the default size every
    // folder has its own album.
    file->bind_text(17, fmt::format("Album {}", folder % 300)).bind_text(18, fmt::format("Trip {}", folder));
    const bool has_sidecar = i % 10 == 3;
    if (has_sidecar) {
      // The sidecar inserted below takes the media file's number as its own id, so the link can be
      // set before that row exists.
      file->bind(19, i);
    } else {
      file->bind_null(19);
    }
    check(file->run());
    ledger->reset();
    ledger->bind(1, i);
    check(ledger->run());
    if (has_sidecar) {
      // The media insert is reused for the JSON file's row, which has to be there before the
      // sidecar row names it as file_id. The leading "j" is no hex digit, so this hash cannot
      // equal a media file's.
      file->reset();
      file->bind(1, json_base + i)
          .bind_text(2, rel + ".json")
          .bind_text(3, fmt::format("j{:063x}", i))
          .bind_text(4, "json")
          .bind_text(5, "json");
      // Clears what the media row left bound in the remaining parameters.
      for (int c = 6; c <= 19; ++c) file->bind_null(c);
      check(file->run());
      sidecar->reset();
      sidecar->bind(1, i)
          .bind(2, json_base + i)
          .bind_text(3, fmt::format("IMG_{:07}.jpg.json", i))
          .bind_text(4, fmt::format("IMG_{:07}.jpg", i))
          .bind_text(5, "A day out")
          .bind(6, 48.0)
          .bind(7, 2.0);
      check(sidecar->run());
    }
    // Remainder 7 never meets the sidecars' remainder 3, so no file has both. The merge source is
    // the media file inserted just before.
    if (i % 10 == 7 && i > 1) {
      merge->reset();
      // The value column gets JSON text: the four letters null here, not an SQL NULL, and below a
      // caption with its quotes included.
      merge->bind(1, i).bind_text(2, "date").bind_text(3, "null").bind(4, i - 1);
      check(merge->run());
      merge->reset();
      merge->bind(1, i).bind_text(2, "caption").bind_text(3, "\"From a copy\"").bind(4, i - 1);
      check(merge->run());
    }
  }
  check(tx->commit());
  std::printf("made %lld kept files\n", static_cast<long long>(rows));
  return 0;
}

int run(const std::filesystem::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  // Taken with the database already open and before the clock starts, so neither opening it nor
  // this reading counts towards the result.
  const std::int64_t hwm0 = rss_floor_kib();
  const auto t0 = Clock::now();
  auto built = pm::repair::build_effective_dates(db, 1);
  if (!built) die(built.error());
  // Read before the count query, which is therefore not part of the time.
  const double ms = ms_since(t0);
  // The result holds an optional value, hence the double check and double dereference; -1 is
  // printed if the query failed or gave nothing.
  auto rows = db.query_int64("SELECT count(*) FROM date_effective WHERE job_id=1");
  std::printf("build_effective_dates: %lld rows in %.1f ms; peak RSS growth %.1f MiB\n",
              static_cast<long long>(rows && *rows ? **rows : -1), ms,
              static_cast<double>(status_kib("VmHWM") - hwm0) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  // ROWS may be left out; any other number of arguments ends in the usage text and status 2.
  if (cmd == "make" && (argc == 3 || argc == 4)) return make(argv[2], argc == 4 ? std::atoll(argv[3]) : 100'000);
  if (cmd == "run" && argc == 3) return run(argv[2]);
  std::fprintf(stderr, "usage: effective_bench make DB [ROWS] | run DB\n");
  return 2;
}
