// One page of Review on a class of 200,000 groups. Subcommands:
//   review_groups_bench make DB [GROUPS]   builds the job database (job 1,
//       GROUPS burst groups of three members each, default 200,000, with
//       damage, payloads, differences, cameras, dates and sizes spread over
//       them, plus groups of other classes)
//   review_groups_bench sql                prints the risk statement of the
//       burst class of job 1 with its values in place
//   review_groups_bench page DB            times one review_groups page
//       (offset 0, limit 60) and prints it
// bench/review_groups_bench.sh runs the page against the sqlite3 tool
// running the risk statement with its rows thrown away.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/commands/review.hpp"
#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/review/groups.hpp"

namespace {

using namespace pm::bench;

int make(const std::filesystem::path& path, std::int64_t groups) {
  auto db = new_bench_job(path);
  check(db.exec("INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/media/disk/Photos')"));
  const char* cameras[][2] = {{"Apple", "iPhone 12"}, {"Canon", "Canon EOS 5D Mark IV"}, {"NIKON CORPORATION", "NIKON D750"},
                              {"samsung", "SM-G991B"}, {"Google", "Pixel 7"}};
  const char* classes[] = {"burst", "lookalike", "resaved"};
  auto begun = pm::db::Transaction::begin(db);
  if (!begun) die(begun.error());
  auto file = db.prepare(
      "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext, width, height, decode_ok, "
      "ends_with_eoi, embedded_payload, make, model, best_date) VALUES (?1, 1, 1, ?2, ?3, 0, 'photo', 'jpg', ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11)");
  auto group = db.prepare(
      "INSERT INTO analysis_groups(id, job_id, class, keeper_file_id, keeper_reason, auto, files, bytes) "
      "VALUES (?1, 1, ?2, ?3, 'Kept: largest', 0, 2, ?4)");
  auto member = db.prepare(
      "INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper, verdict, tile_max, mean_diff) "
      "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6)");
  if (!file || !group || !member) die("prepare");
  // The burst class holds `groups`; each other class a tenth of that.
  const std::int64_t total = groups + 2 * (groups / 10);
  std::int64_t file_id = 0;
  for (std::int64_t g = 1; g <= total; ++g) {
    const char* cls = g <= groups ? classes[0] : classes[1 + (g - groups - 1) % 2];
    const std::int64_t keeper = file_id + 1;
    group->bind(1, g).bind_text(2, cls).bind(3, keeper).bind(4, 2 * 3'000'000);
    run(*group);
    for (int m = 0; m < 3; ++m) {
      const std::int64_t id = ++file_id;
      const auto [make_name, model] = cameras[(g + (m == 2 && g % 7 == 0 ? 1 : 0)) % 5];
      file->bind(1, id).bind_text(2, fmt::format("{}/IMG_{:07}_{}.jpg", 2005 + g % 20, g, m))
          .bind(3, 3'000'000 + (id % 1000)).bind(4, 4032).bind(5, m == 1 && g % 11 == 0 ? 3000 : 3024)
          .bind(6, m == 2 && g % 97 == 0 ? 0 : 1).bind(7, m == 1 && g % 89 == 0 ? 0 : 1)
          .bind_text(10, model).bind_text(9, make_name)
          .bind_text(11, fmt::format("{}-{:02}-{:02} 10:{:02}:00", 2005 + g % 20, 1 + g % 12,
                                     1 + (g + (m == 2 && g % 13 == 0 ? 1 : 0)) % 28, m));
      if (g % 23 == 0 && m != 0) file->bind_text(8, "motion_photo:12,mpf");
      else file->bind_null(8);
      run(*file);
      member->bind(1, g).bind(2, id).bind(3, m == 0 ? 1 : 0);
      if (m == 0) member->bind_null(4).bind_null(5).bind_null(6);
      else member->bind_text(4, cls).bind(5, static_cast<double>((g * 7 + m) % 40) / 2).bind(6, ((g * 3 + m) % 50) / 10.0);
      run(*member);
    }
  }
  check(begun->commit());
  check(db.exec("ANALYZE"));
  std::printf("made %lld burst groups (%lld members), %lld groups in all\n", static_cast<long long>(groups),
              static_cast<long long>(groups * 3), static_cast<long long>(total));
  return 0;
}

int sql() {
  std::string q = pm::review::kRiskQuery;
  q.replace(q.find("?1"), 2, "1");
  q.replace(q.find("?2"), 2, "'burst'");
  std::printf("%s\n", q.c_str());
  return 0;
}

int page(const std::filesystem::path& path) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  const auto t0 = Clock::now();
  auto reply = pm::app::review_groups_page(db, 1, pm::AnalysisClass::burst, 0, 60);
  const double ms = ms_since(t0);
  if (!reply) die(reply.error());
  std::printf("review_groups page: %.1f ms, %zu groups, first risk %s\n", ms, reply->size(),
              reply->empty() ? "-" : (*reply)[0]["risk"].dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc >= 3) return make(argv[2], argc > 3 ? std::atoll(argv[3]) : 200'000);
  if (cmd == "sql") return sql();
  if (cmd == "page" && argc >= 3) return page(argv[2]);
  std::fprintf(stderr, "usage: review_groups_bench make DB [GROUPS] | sql | page DB\n");
  return 2;
}
