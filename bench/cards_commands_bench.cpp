// The page's life map and certificate replies on a job database made by
// `life_map_bench make` (1,000,000 photos and videos, 500,000 Takeout
// sidecars). Subcommand:
//   cards_commands_bench run DB [life_map|certificate|both [YEAR]]
//       times each reply once: the life map (the map and its JSON text) and
//       the certificate (the figures, the sentences and their JSON text),
//       and prints the peak memory
// bench/cards_commands_vs_sqlite.sh compares them with the sqlite3 tool
// running the same statements.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/card_inputs.hpp"
#include "app/commands/certificate.hpp"
#include "app/commands/life_map.hpp"
#include "bench/bench_job.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"

namespace {

using pm::bench::status_kib;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "cards_commands_bench: %s\n", what.c_str());
  std::exit(1);
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int run(const std::filesystem::path& path, std::optional<std::int32_t> year, const std::string& which) {
  const auto abs = std::filesystem::absolute(path);
  auto roots = pm::new_writable_roots(abs.parent_path());
  if (!roots) die(roots.error());
  auto db = pm::db::open_job_database(*roots, abs, pm::db::IfMissing::kFail);
  if (!db) die(db.error());
  if (which == "life_map" || which == "both") {
    const auto t0 = Clock::now();
    auto map = pm::lifemap::build_life_map(*db, 1, year);
    if (!map) die(map.error());
    const std::string text = pm::dump_json(pm::app::life_map_json(*map));
    std::printf("life_map: %.1f ms; %zu cells, %llu placed, reply %zu bytes\n", since(t0), map->points.size(),
                static_cast<unsigned long long>(map->photos_with_place), text.size());
  }
  if (which == "certificate" || which == "both") {
    const auto t0 = Clock::now();
    const std::vector<std::string> plans = {"google_one_2tb"};
    auto f = pm::app::card_statistics(*db, 1, plans);
    if (!f) die(f.error());
    const pm::Json reply = {{"certificate", pm::app::certificate_figures_json(*f)},
                            {"receipt_lines", pm::app::receipt_lines(*f)},
                            {"certificate_lines", pm::app::certificate_lines(*f)}};
    const std::string text = pm::dump_json(reply);
    std::printf("certificate: %.1f ms; %llu files, %llu accounted for, reply %zu bytes\n", since(t0),
                static_cast<unsigned long long>(f->files_total),
                static_cast<unsigned long long>(f->files_accounted_for), text.size());
  }
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(status_kib("VmHWM")) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "run" && argc >= 3 && argc <= 5) {
    const std::string which = argc >= 4 ? argv[3] : "both";
    const auto year = argc == 5 ? std::optional<std::int32_t>(std::atoi(argv[4])) : std::nullopt;
    return run(argv[2], year, which);
  }
  std::fprintf(stderr, "usage: cards_commands_bench run DB [life_map|certificate|both [YEAR]]\n");
  return 2;
}
