// The space plan of a job of 1,000,000 files. Subcommands:
//   space_plan_bench make DB [FILES]   builds the job database next to the
//       folders it names (job 1, four sources, FILES files with ledger
//       outcomes, 100,000 review groups of two with half decided, a tenth of
//       the files already copied into the library)
//   space_plan_bench sql               prints the plan's aggregate statements
//       for job 1
//   space_plan_bench plan DB           times the plan_space reply for the
//       folder "lib" beside DB and prints it
// bench/space_plan_bench.sh runs the plan against the sqlite3 tool running
// the same aggregates with their rows thrown away.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands/records.hpp"
#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/library/space_plan.hpp"
#include "platform/linux/volumes.hpp"

namespace {

using namespace pm::bench;
namespace fs = std::filesystem;

constexpr std::int64_t kGroups = 100'000;

int make(const fs::path& path, std::int64_t files) {
  auto db = new_bench_job(path);
  const fs::path work = fs::absolute(path).parent_path();
  auto begun = pm::db::Transaction::begin(db);
  if (!begun) die(begun.error());
  auto source = db.prepare("INSERT INTO sources(id, job_id, kind, path) VALUES (?1, 1, 'folder', ?2)");
  auto file = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext) VALUES (?1, 1, ?2, ?3, ?4, 0, "
      "'photo', 'jpg')");
  auto ledger = db.prepare("INSERT INTO ledger(job_id, file_id, outcome, target_file_id) VALUES (1, ?1, ?2, ?3)");
  auto group = db.prepare(
      "INSERT INTO analysis_groups(id, job_id, class, keeper_file_id, keeper_reason, auto, files, bytes) "
      "VALUES (?1, 1, 'lookalike', ?2, 'Kept: largest', 0, 2, 0)");
  auto member = db.prepare(
      "INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES (?1, 1, ?2, ?3)");
  auto decision = db.prepare(
      "INSERT INTO review_decisions(job_id, group_id, keeper_file_id, saved_file_ids, source, decided_at) "
      "VALUES (1, ?1, ?2, '[]', 'user', 0)");
  auto copied = db.prepare(
      "INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES (?1, 1, ?2, 'h', ?3)");
  if (!source || !file || !ledger || !group || !member || !decision || !copied) die("prepare");
  for (int s = 1; s <= 4; ++s) {
    const fs::path folder = work / fmt::format("source{}", s);
    fs::create_directories(folder);
    source->bind(1, s).bind_text(2, folder.native());
    run(*source);
  }
  for (std::int64_t id = 1; id <= files; ++id) {
    const std::int64_t size = 2'000'000 + (id * 7919) % 3'000'000;
    file->bind(1, id).bind(2, 1 + id % 4).bind_text(3, fmt::format("{}/IMG_{:07}.jpg", 2000 + id % 25, id)).bind(4, size);
    run(*file);
    // The first 2 × kGroups files form the review groups: both members kept.
    const std::int64_t r = id % 100;
    const char* outcome = id <= 2 * kGroups ? "kept" : r < 75 ? "kept" : r < 90 ? "duplicate_of" : r < 95 ? "merged_into"
                                                                : r < 97 ? "set_aside" : "skipped";
    ledger->bind(1, id).bind_text(2, outcome);
    if (outcome[0] == 'd' || outcome[0] == 'm') ledger->bind(3, id - 1);
    else ledger->bind_null(3);
    run(*ledger);
    if (id % 10 == 0 && outcome[0] == 'k') {
      copied->bind(1, id).bind_text(2, fmt::format("lib/{}.jpg", id)).bind(3, size);
      run(*copied);
    }
  }
  for (std::int64_t g = 1; g <= kGroups && 2 * g <= files; ++g) {
    group->bind(1, g).bind(2, 2 * g - 1);
    run(*group);
    for (int m = 0; m < 2; ++m) {
      member->bind(1, g).bind(2, 2 * g - 1 + m).bind(3, m == 0 ? 1 : 0);
      run(*member);
    }
    if (g % 2 == 0) {
      decision->bind(1, g).bind(2, 2 * g - 1);
      run(*decision);
    }
  }
  check(begun->commit());
  // No ANALYZE: the application never runs it, and its statistics would
  // steer the set-aside plan's asset lookups away from their index.
  std::printf("made %lld files, %lld review groups\n", static_cast<long long>(files),
              static_cast<long long>(kGroups));
  return 0;
}

// The aggregates the plan runs, with the job in place. The set-aside plan's
// own per-member lookups are code, so its bulk read stands for it here.
int sql() {
  std::printf(
      "SELECT l.outcome, count(*), coalesce(sum(f.size),0) FROM ledger l JOIN files f ON f.id=l.file_id "
      "WHERE f.job_id=1 GROUP BY l.outcome;\n"
      "SELECT count(*), coalesce(sum(size),0) FROM files WHERE job_id=1;\n"
      "SELECT coalesce(sum(size),0) FROM library_files WHERE job_id=1;\n"
      "SELECT count(*) FROM analysis_groups g WHERE g.job_id=1 AND g.auto=0 "
      "AND NOT EXISTS(SELECT 1 FROM review_decisions d WHERE d.job_id=g.job_id AND d.group_id=g.id);\n"
      "SELECT g.id, m.file_id FROM analysis_groups g JOIN analysis_members m ON m.group_id=g.id "
      "WHERE g.job_id=1 AND g.auto=0;\n"
      "SELECT f.source_id, coalesce(sum(f.size),0) FROM files f JOIN ledger l ON l.file_id=f.id "
      "WHERE f.job_id=1 AND l.outcome IN ('kept','set_aside','merged_into') "
      "AND NOT EXISTS(SELECT 1 FROM library_files lf WHERE lf.file_id=f.id) GROUP BY f.source_id;\n");
  return 0;
}

int plan(const fs::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  const std::string library = (fs::absolute(path).parent_path() / "lib").native();
  const auto t0 = Clock::now();
  auto built = pm::library::build_space_plan(db, 1, library, pm::platform::system_volume_queries());
  auto reply = pm::app::serialize_space_plan(built);
  const double ms = ms_since(t0);
  if (!reply) die(reply.error());
  std::printf("plan_space: %.1f ms\n%s\n", ms, reply->dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc >= 3) return make(argv[2], argc > 3 ? std::atoll(argv[3]) : 1'000'000);
  if (cmd == "sql") return sql();
  if (cmd == "plan" && argc >= 3) return plan(argv[2]);
  std::fprintf(stderr, "usage: space_plan_bench make DB [FILES] | sql | plan DB\n");
  return 2;
}
