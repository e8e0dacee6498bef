// The comparison's load phase on a job of a million files. Subcommands:
//   analysis_input_bench make DB [ROWS]   builds the job database (job 1,
//       default 1,000,000 files over 10 sources: Live Photo pairs, RAW+JPEG
//       pairs, a Takeout folder with matched JSON sidecars, a Takeout zip)
//   analysis_input_bench sql              prints the load statement for job 1
//   analysis_input_bench load DB          times load_analysis_input once and
//       prints its time and memory
// bench/analysis_input_vs_sqlite.sh runs the load against the sqlite3 tool
// running the same statement.
#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench/bench_job.hpp"
#include "core/analysis/assets.hpp"
#include "core/analysis/disk_plan.hpp"
#include "core/analysis/media.hpp"
#include "core/db/connection.hpp"

namespace {

using namespace pm::bench;

// Fills a synthetic job database and measures loading it back. Each file row is worked out from
// its row number or drawn from one seeded generator, so the same ROWS gives the same file rows
// again. The load command takes clock and memory readings around the load, then hands the
// resulting list on to grouping and disk planning. It needs a database that make has finished,
// since it does not create one.
constexpr std::int64_t kJob = 1;
constexpr int kSources = 10;
constexpr int kTakeoutFolder = 9;  // source ids
constexpr int kTakeoutZip = 10;

// CPU time of the whole process with its threads added up, so it can exceed the wall time of the
// same step. A reading of 2 s and 500,000,000 ns gives 2500.0.
double cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Binds go by number, for the photo and video rows as well as the JSON rows, so renumbering a
// parameter means changing both places in make.
constexpr const char* kInsertFile =
    "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, blake3, light_key, kind, ext, "
    "width, height, orientation, decode_ok, ends_with_eoi, embedded_payload, phash, make, model, best_date, "
    "date_source, exif_dto, gps_lat, gps_lon, gps_alt, live_photo_id, takeout_album, folder_name, dev, inode, "
    "sidecar_id, has_exif, camera_exposure, capture_id) VALUES (?1, 1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, "
    "?32, ?33)";

int make(const std::filesystem::path& path, std::int64_t rows) {
  auto db = new_bench_job(path);
  const auto zip = std::filesystem::absolute(path).parent_path() / "takeout-001.zip";
  { std::ofstream(zip) << "PK"; }  // a real file, so the zip source's root is its folder
  std::string sql = "BEGIN;";
  for (int s = 1; s <= kSources; ++s) {
    const std::string kind = s == kTakeoutFolder ? "takeout_folder" : s == kTakeoutZip ? "takeout_zip" : "folder";
    const std::string root = s == kTakeoutZip ? zip.string() : fmt::format("/media/disk{}/Photos {:02}", s % 3, s);
    sql += fmt::format("INSERT INTO sources(id, job_id, kind, path) VALUES ({}, 1, '{}', '{}');", s, kind, root);
  }
  // Committed before the loop, because Batches opens transactions of its own and SQLite does not
  // nest BEGIN.
  check(db.exec(sql + "COMMIT;"));

  const char* makes[][2] = {{"Apple", "iPhone 12"}, {"Canon", "Canon EOS 5D Mark IV"}, {"NIKON CORPORATION", "NIKON D750"},
                            {"samsung", "SM-G991B"}, {"Google", "Pixel 7"}};
  // Draws are taken in row order, and how many a row takes depends on its kind and source. Adding
  // or moving one changes the random values that follow.
  Mixer mix{42};
  std::int64_t sidecar_id = 0;
  Batches batches(db, 20'000);
  for (std::int64_t i = 0; i < rows; ++i) {
    batches.at(i);
    // Splits the rows into ten runs of neighbours: with 1,000,000 rows, row 250,000 gives 1 + 2 =
    // 3. As i stays below rows, the result never passes 10.
    const int source = 1 + static_cast<int>(i * kSources / rows);
    const int j = static_cast<int>(i % 200);
    // An even row and the odd one after it share this number, and j has the parity of i because
    // 200 is even. Rows 200 and 201 both get shot 100, so IMG_0000100.heic and IMG_0000100.mov
    // carry the id 00000064-0064-0000000C155C.
    const std::int64_t shot = i / 2;
    std::string stem = fmt::format("IMG_{:07}", i);
    std::string ext = "jpg", kind = "photo";
    std::optional<std::string> live, payload;
    if (j < 10) {  // 5 %: Live Photo still and video sharing an id
      stem = fmt::format("IMG_{:07}", shot);
      live = fmt::format("{:08X}-{:04X}-{:012X}", shot, shot % 65536, shot * 7919);
      ext = j % 2 == 0 ? "heic" : "mov";
      kind = j % 2 == 0 ? "photo" : "video";
    } else if (j < 14) {  // 2 %: RAW+JPEG
      // Rows 10 and 11 become DSC_0000005.nef and DSC_0000005.jpg. They get no shared id, only the
      // same folder and stem.
      stem = fmt::format("DSC_{:07}", shot);
      ext = j % 2 == 0 ? "nef" : "jpg";
    } else if (j < 20) {
      ext = "mp4";
      kind = "video";
    } else if (j == 20) {
      payload = "motion_photo:mp4";
    }
    const std::string folder = fmt::format("{}/{:02}", 2005 + (i / 5000) % 20, 1 + (i / 400) % 12);
    std::string rel = fmt::format("{}/{}.{}", folder, stem, ext);
    std::string entry;
    // Rows from the zip all have the zip as their path and differ by entry. Rows of the other
    // sources keep an empty entry.
    if (source == kTakeoutZip) {
      entry = "Takeout/Google Photos/" + rel;
      rel = "takeout-001.zip";
    }
    const bool light_only = i % 97 == 0;
    const auto [make_name, model] = makes[i % 5];
    // Year and month use the same formulas as the folder, so the two agree: row 12345 lies in
    // 2007/07 and is dated 2007-07-26 09:34:45. Days stop at 28, which fits every month.
    const std::string date = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", 2005 + (i / 5000) % 20,
                                         1 + (i / 400) % 12, 1 + (i / 13) % 28, i % 24, (i / 24) % 60, i % 60);
    const bool has_gps = i % 3 == 0;
    // Videos in the Takeout folder get no JSON. With a million rows, 189 of every 200 are photos,
    // so the folder's 100,000 rows bring 94,500 JSON files.
    const bool takeout = source == kTakeoutFolder && kind == "photo";
    const std::string phash = kind == "photo" ? mix.hex(4) : std::string();

    auto st = db.cached(kInsertFile);
    if (!st) die(st.error());
    st->bind(1, i + 1).bind(2, source).bind_text(3, rel).bind_text(4, entry)
        .bind(5, static_cast<std::int64_t>(200'000 + mix.next() % 8'000'000));
    // Exactly one of the two hashes is set: a 32-digit light key on every 97th row, a 64-digit
    // blake3 on the others.
    if (light_only) st->bind_null(6).bind_text(7, mix.hex(2));
    else st->bind_text(6, mix.hex(4)).bind_null(7);
    st->bind_text(8, kind).bind_text(9, ext);
    if (kind == "photo") st->bind(10, 4032).bind(11, 3024).bind(12, 1 + static_cast<int>(i % 8)).bind(13, 1).bind(14, 1);
    else st->bind_null(10).bind_null(11).bind_null(12).bind_null(13).bind_null(14);
    st->bind_opt_text(15, payload);
    // The blob holds the first 32 hex digits as characters, 32 bytes in all, not the 16 bytes they
    // spell.
    if (kind == "photo") st->bind_blob(16, phash.substr(0, 32));
    else st->bind_null(16);
    st->bind_text(17, make_name).bind_text(18, model).bind_text(19, date).bind_text(20, "exif_original")
        .bind_text(21, date);
    if (has_gps) st->bind(22, 47.0 + (i % 1000) / 1000.0).bind(23, 8.0 + (i % 777) / 777.0).bind(24, 400.0);
    else st->bind_null(22).bind_null(23).bind_null(24);
    st->bind_opt_text(25, live);
    if (source == kTakeoutFolder) st->bind_text(26, fmt::format("Photos from {}", 2005 + (i / 5000) % 20));
    else st->bind_null(26);
    if (i % 50 == 0) st->bind_text(27, "Summer holiday");
    else st->bind_null(27);
    st->bind(28, 2049 + source).bind(29, 1'000'000 + i);
    if (takeout) st->bind(30, ++sidecar_id);
    else st->bind_null(30);
    st->bind(31, 1).bind(32, kind == "photo" ? 1 : 0);
    if (live) st->bind_text(33, *live);
    else st->bind_null(33);
    if (auto r = st->run(); !r) die(r.error());
    if (takeout) {
      // The matched JSON: its own file row and the sidecar row the photo points to.
      auto json = db.cached(kInsertFile);
      if (!json) die(json.error());
      // JSON rows are numbered after the last file id, so they cannot clash with it: with
      // 1,000,000 files the first is 1,000,001.
      const std::int64_t json_id = rows + sidecar_id;
      json->bind(1, json_id).bind(2, source).bind_text(3, rel + ".json").bind_text(4, "").bind(5, 700)
          .bind_text(6, mix.hex(4)).bind_null(7).bind_text(8, "sidecar").bind_text(9, "json");
      // SQLite keeps bound values across a reset, so the unused parameters are set to null
      // explicitly instead of being left out.
      for (int p = 10; p <= 33; ++p) json->bind_null(p);
      if (auto r = json->run(); !r) die(r.error());
      auto sc = db.cached(
          "INSERT INTO sidecars(id, job_id, file_id, album_dir, json_name, title, description, geo_lat, geo_lon, "
          "geo_alt) VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL)");
      if (!sc) die(sc.error());
      sc->bind(1, sidecar_id).bind(2, json_id).bind_text(3, folder).bind_text(4, stem + "." + ext + ".json")
          .bind_text(5, stem + "." + ext).bind_text(6, i % 10 == 0 ? "With the family" : "")
          .bind(7, 47.5).bind(8, 8.5);
      if (auto r = sc->run(); !r) die(r.error());
    }
    if (i % 2 == 0) {  // an earlier comparison's outcomes; a few set aside
      auto l = db.cached("INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, ?1, ?2)");
      if (!l) die(l.error());
      l->bind(1, i + 1).bind_text(2, i % 100 == 0 ? "set_aside" : "kept");
      if (auto r = l->run(); !r) die(r.error());
    }
  }
  batches.finish();
  // Has to follow finish, as a checkpoint cannot run inside an open write transaction. ANALYZE
  // stores the statistics the query planner goes by; the checkpoint moves the log into the
  // database file and empties it.
  check(db.exec("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);"));
  std::printf("made %s: %lld files and %lld Takeout JSON files\n", path.c_str(), static_cast<long long>(rows),
              static_cast<long long>(sidecar_id));
  return 0;
}

int load(const std::filesystem::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  // Read once the database is open, so that opening it does not count as growth.
  const std::int64_t rss0 = status_kib("VmRSS"), hwm0 = status_kib("VmHWM");
  const auto t0 = Clock::now();
  const double c0 = cpu_ms();
  auto list = pm::analysis::load_analysis_input(db, kJob);
  const double load_ms = ms_since(t0), load_cpu = cpu_ms() - c0;
  if (!list) die(list.error());
  const std::int64_t rss1 = status_kib("VmRSS"), hwm1 = status_kib("VmHWM");
  // Uses capacity, not size, so room the vector reserved but did not fill is counted too.
  const double list_mib =
      (static_cast<double>(list->items.capacity() * sizeof(pm::analysis::Media)) + list->texts.bytes_held()) /
      1048576.0;
  std::printf("load_analysis_input: %zu records in %.1f ms (%.1f ms CPU)\n", list->size(), load_ms, load_cpu);
  std::printf("  list: %.1f MiB (%zu B a record, %.1f MiB records, TextPool %.1f MiB)\n", list_mib,
              sizeof(pm::analysis::Media),
              static_cast<double>(list->items.capacity() * sizeof(pm::analysis::Media)) / 1048576.0,
              static_cast<double>(list->texts.bytes_held()) / 1048576.0);
  // The peak mark does not fall when memory is freed, so growth is measured from the larger of the
  // two starting values. With 100 MiB resident, an earlier peak of 120 and a later one of 300, it
  // is 180 MiB.
  std::printf("  RSS growth after the load %.1f MiB (SQLite page cache %.1f MiB of it), peak growth %.1f MiB\n",
              static_cast<double>(rss1 - rss0) / 1024.0,
              static_cast<double>(db.cache_used_bytes().value_or(0)) / 1048576.0,
              static_cast<double>(hwm1 - std::max(hwm0, rss0)) / 1024.0);

  // Taken before the trim below, which would shrink the free figure. Large blocks that malloc maps
  // directly appear in the mapped figure, not in the one in use.
  const auto heap = mallinfo2();
  std::printf("  malloc: %.1f MiB in use, %.1f MiB free but held, %.1f MiB mapped\n",
              static_cast<double>(heap.uordblks) / 1048576.0, static_cast<double>(heap.fordblks) / 1048576.0,
              static_cast<double>(heap.hblkhd) / 1048576.0);

  // What stays once the allocator hands back the free pages it holds (the
  // statement's sort space, mostly): the list and the small page cache.
  malloc_trim(0);
  std::printf("  RSS growth once free heap pages are returned %.1f MiB\n",
              static_cast<double>(status_kib("VmRSS") - rss0) / 1024.0);

  // The two steps that follow the load in a comparison run.
  const auto t1 = Clock::now();
  const auto grouping = pm::analysis::group_assets(*list);
  const double group_ms = ms_since(t1);
  std::printf("group_assets: %zu assets in %.1f ms\n", grouping.assets.size(), group_ms);
  const auto t2 = Clock::now();
  auto plan = pm::analysis::plan_comparison_disks(db, kJob, *list, pm::volume_key_by_text);
  if (!plan) die(plan.error());
  const double plan_ms = ms_since(t2);
  std::printf("plan_comparison_disks: %zu groups in %.1f ms\n", plan->readers.size(), plan_ms);
  // Adds up the three timed steps only, leaving out the printing and the trim between them. The
  // peak is measured from before the load.
  std::printf("load + group + plan: %.1f ms; peak RSS growth %.1f MiB\n", load_ms + group_ms + plan_ms,
              static_cast<double>(status_kib("VmHWM") - std::max(hwm0, rss0)) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  // A ROWS that is not a number becomes 0 with atoll, which makes a database with sources but no
  // files.
  if (cmd == "make" && (argc == 3 || argc == 4)) return make(argv[2], argc == 4 ? std::atoll(argv[3]) : 1'000'000);
  if (cmd == "sql" && argc == 2) {
    std::string sql(pm::analysis::analysis_input_sql());
    // Only the first ?1 is replaced. A question mark left after that stops the program, since the
    // printed text must run without bound values.
    const auto at = sql.find("?1");
    if (at == std::string::npos) die("the statement has no ?1");
    sql.replace(at, 2, std::to_string(kJob));
    if (sql.find('?') != std::string::npos) die("the statement has another parameter");
    std::printf("%s;\n", sql.c_str());
    return 0;
  }
  if (cmd == "load" && argc == 3) return load(argv[2]);
  std::fprintf(stderr, "usage: analysis_input_bench make DB [ROWS] | sql | load DB\n");
  return 2;
}
