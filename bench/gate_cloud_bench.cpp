// The safe-to-erase gate and the cloud proof on a synthetic job of
// 1,000,000 files over ten sources. Subcommands:
//   gate_cloud_bench make DB [ROWS]   builds the job database (job 1)
//   gate_cloud_bench gate DB          times the gate over every source once
//   gate_cloud_bench proof DB         times the Google Photos proof once
// Each run prints "<label>: <ms> ms" and its peak memory;
// bench/gate_cloud_vs_sqlite.sh compares them with the sqlite3 tool running
// the same reads.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/leave_cloud/proof.hpp"
#include "core/safety/gate.hpp"

namespace {

using namespace pm::bench;

// Sources 1-4 folders, 5 a disk, 6-8 Takeout zips, 9 Amazon, 10 iCloud.
const char* kind_of(std::int64_t source) {
  // Sources 6 to 10 are the ones `make` treats as cloud, so a change here needs one there.
  if (source <= 4) return "folder";
  if (source == 5) return "disk";
  if (source <= 8) return "takeout_zip";
  return source == 9 ? "amazon" : "icloud";
}

int make(const std::filesystem::path& path, std::int64_t rows) {
  auto db = new_bench_job(path);
  check(pm::safety::ensure_gate_tables(db));
  // One transaction holds all the inserts from here to the COMMIT in the last exec; otherwise
  // SQLite would commit each row by itself, which is far slower.
  check(db.exec("BEGIN"));
  for (std::int64_t s = 1; s <= 10; ++s)
    check(db.exec(fmt::format("INSERT INTO sources(id, job_id, kind, path) VALUES ({0}, 1, '{1}', '/media/s{0}')", s,
                              kind_of(s))));
  auto file = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext, album, best_date, "
      "is_package) VALUES (?1, 1, ?2, ?3, ?4, ?5, 0, ?6, 'jpg', ?7, ?8, 0)");
  auto ledger = db.prepare("INSERT INTO ledger(job_id, file_id, outcome, target_file_id) VALUES (1, ?1, ?2, ?3)");
  auto copy = db.prepare(
      "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (?1, 1, ?2, 'h', 1000)");
  auto verified = db.prepare("INSERT INTO library_verified(file_id, job_id, ok) VALUES (?1, 1, 1)");
  auto effective = db.prepare(
      "INSERT INTO date_effective(file_id, job_id, date, precision, fixes, gps_from, caption, title) "
      "VALUES (?1, 1, ?2, 'second', ?3, ?4, ?5, NULL)");
  auto group = db.prepare(
      "INSERT INTO analysis_groups(id, job_id, class, auto, files, bytes) VALUES (?1, 1, 'duplicate', 1, 2, 0)");
  auto member = db.prepare("INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES (?1, 1, ?2, ?3)");
  auto enriched = db.prepare(
      "INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, library_blake3, at) "
      "VALUES (?1, 1, 'exif', '', '', '', '', 0)");
  if (!file || !ledger || !copy || !verified || !effective || !group || !member || !enriched)
    die("cannot prepare the inserts");
  // The fixed seed is there so that the same ROWS give the same data. Each draw moves the
  // generator on, so an added or reordered draw changes the rows after it.
  Mixer mix{42};
  // Ids with outcome `kept` so far; a duplicate points to one of them, so its target is an earlier
  // file with a library copy.
  std::vector<std::int64_t> kept;
  std::int64_t groups = 0;
  for (std::int64_t id = 1; id <= rows; ++id) {
    // Deals the files round the sources: id 1 goes to source 1, id 10 to 10, id 11 to 1 again.
    const std::int64_t source = 1 + (id - 1) % 10;
    const bool cloud = source >= 6;
    const bool sidecar = cloud && mix.below(10) == 0;
    const auto r = mix.below(100);
    const bool dated = mix.below(10) != 0;
    file->bind(1, id).bind(2, source).bind_text(3, fmt::format("{}/{}/IMG_{:07}.jpg", 2000 + id % 24, id % 37, id));
    file->bind_text(4, cloud ? fmt::format("Takeout/Google Photos/Album {}/IMG_{}.jpg", id % 200, id) : "");
    file->bind(5, 1000 + mix.below(5'000'000)).bind_text(6, sidecar ? "sidecar" : (id % 9 == 0 ? "video" : "photo"));
    // Cloud files whose id is not divisible by 3 get one of 200 album names: id 7, from source 7,
    // is in Album 7. The others bind NULL, which the album insert at the end leaves out.
    if (cloud && id % 3 != 0) {
      file->bind_text(7, fmt::format("Album {}", id % 200));
    } else {
      file->bind_null(7);
    }
    if (dated) {
      // Days stop at 28, so the date exists in every month: id 100 gives 2020-05-17.
      file->bind_text(8, fmt::format("{}-{:02}-{:02} 10:00:00", 1990 + id % 35, 1 + id % 12, 1 + id % 28));
    } else {
      file->bind_null(8);
    }
    check(file->run());
    file->reset();
    // `r` is 0 to 99, so the steps are percentages: 60 kept, 25 duplicates, 5 set aside, 5
    // unreadable, 3 skipped and 2 not media. For example, 84 is a duplicate and 85 is set aside.
    const char* outcome = r < 60 ? "kept" : r < 85 ? "duplicate_of" : r < 90 ? "set_aside" : r < 95 ? "unreadable" : r < 98 ? "skipped" : "skipped_non_media";
    std::optional<std::int64_t> target;
    if (std::string_view(outcome) == "duplicate_of" && !kept.empty()) target = kept[mix.below(static_cast<std::int64_t>(kept.size()))];
    // Before the first kept file a duplicate has nothing to point to and becomes kept, so each
    // duplicate_of row has a target.
    if (std::string_view(outcome) == "duplicate_of" && !target) outcome = "kept";
    ledger->bind(1, id).bind_text(2, outcome).bind_opt(3, target);
    check(ledger->run());
    ledger->reset();
    // Taken after the change above, so a duplicate turned into kept also gets its library rows.
    const std::string_view o = outcome;
    if (o == "kept" || o == "set_aside") {
      copy->bind(1, id).bind_text(2, fmt::format("lib/{}.jpg", id));
      check(copy->run());
      copy->reset();
      verified->bind(1, id);
      check(verified->run());
      verified->reset();
      effective->bind(1, id).bind_text(2, "2010-01-01 00:00:00").bind_text(3, cloud ? "takeout_date, tz_gps" : "");
      if (cloud) {
        effective->bind_text(4, "takeout_json").bind_text(5, "A caption");
      } else {
        effective->bind_null(4).bind_null(5);
      }
      check(effective->run());
      effective->reset();
      enriched->bind(1, id);
      check(enriched->run());
      enriched->reset();
      if (o == "kept") kept.push_back(id);
    }
    // Each duplicate makes a group of its own with two members: if file 12 repeats file 5, the
    // rows are 5 as keeper and 12 as not. A file repeated several times is keeper in several
    // groups.
    if (target) {
      group->bind(1, ++groups);
      check(group->run());
      group->reset();
      for (const auto& [m, keeper] : {std::pair{*target, 1}, std::pair{id, 0}}) {
        member->bind(1, groups).bind(2, m).bind(3, keeper);
        check(member->run());
        member->reset();
      }
    }
  }
  // The run, verification and backup carry rising times, 100, 200 and 300, so each follows the one
  // before. Their counts are fixed and do not depend on ROWS. Each album name gets one row, with
  // its lowest file id.
  check(db.exec(
      "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES (1, '/media/lib', 'done', "
      "'done', 0, 100);"
      "INSERT INTO verify_runs(job_id, library, at, manifest, listed, ok, bytes, missing, mismatched, unreadable) "
      "VALUES (1, '/media/lib', 200, 'sha256', 10, 10, 10, 0, 0, 0);"
      "INSERT INTO backup_runs(job_id, kind, path, library, started_at, finished_at, files, bytes, ok_files, copied, "
      "already_there, missing, mismatched, conflicts, unreadable, result, same_volume, manifest_fingerprint, detail) "
      "VALUES (1, 'create', '/media/backup', '/media/lib', 0, 300, 10, 10, 10, 10, 0, 0, 0, 0, 0, 'ok', 0, 'x', '[]');"
      "INSERT INTO organize_albums(job_id, name, kind, file_id) SELECT 1, album, 'takeout', min(id) FROM files "
      "WHERE album IS NOT NULL GROUP BY album;"
      "COMMIT;"));
  std::printf("made %lld files over 10 sources in %s\n", static_cast<long long>(rows), path.c_str());
  return 0;
}

// Takes the elapsed time when called, so callers use it before printing their own totals.
void report(const char* label, Clock::time_point t0) {
  std::printf("%s: %.1f ms\npeak memory: %.1f MiB\n", label, ms_since(t0), peak_rss_mib());
}

// Works out the library and backup items once and hands them to the accounting of each source, so
// they are not computed again per source. The clock starts after the database is opened.
int gate(const std::filesystem::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  const auto t0 = Clock::now();
  check(pm::safety::ensure_gate_tables(db));
  auto run = pm::safety::apply_run_state(db, 1);
  if (!run) die(run.error());
  auto library = pm::safety::gate_library_items(db, 1, *run);
  if (!library) die(library.error());
  // No disks to tell apart: the fixture's backup folder does not exist.
  auto backup = pm::safety::gate_backup_item(db, 1, *run, pm::library::VolumeQueries{});
  if (!backup) die(backup.error());
  auto sources = pm::load_sources(db, 1);
  if (!sources) die(sources.error());
  std::size_t safe = 0;
  for (const auto& s : *sources) {
    auto g = pm::safety::gate_source_accounting(db, 1, s, *library, *backup);
    if (!g) die(g.error());
    safe += g->safe ? 1 : 0;
  }
  report("gate_status", t0);
  std::printf("sources %zu, safe %zu\n", sources->size(), safe);
  return 0;
}

// Times one build of the proof for job 1, which `make` must have filled before.
int proof(const std::filesystem::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  const auto t0 = Clock::now();
  auto p = pm::leave_cloud::build_cloud_proof(db, 1, pm::leave_cloud::CloudService::google_photos);
  if (!p) die(p.error());
  report("cloud_proof", t0);
  std::printf("total %llu, cloud-only %llu, missing %llu, albums %zu\n", static_cast<unsigned long long>(p->total),
              static_cast<unsigned long long>(p->cloud_only), static_cast<unsigned long long>(p->missing),
              p->by_album.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: gate_cloud_bench make|gate|proof DB [ROWS]");
  const std::string verb = argv[1];
  // ROWS that is not a number reads as 0 and gives a job without files.
  if (verb == "make") return make(argv[2], argc > 3 ? std::atoll(argv[3]) : 1'000'000);
  if (verb == "gate") return gate(argv[2]);
  if (verb == "proof") return proof(argv[2]);
  die("unknown subcommand " + verb);
}
