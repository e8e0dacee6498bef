// Planning the copy phase over synthetic kept files into an empty library:
// names by month over 24 years, one file in twenty a case twin of the one
// before it (so it takes a numbered name), every row with a BLAKE3. Only
// the planning is timed (names, folders, the checks of the library folder);
// the synthetic sources do not exist, so no copy is made.
// Usage: plan_copy_bench WORK_DIR ROWS
// Prints seconds, items planned and peak memory.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_job.hpp"
#include "core/apply/plan.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"

using pm::bench::die;

int main(int argc, char** argv) {
  if (argc != 3) die("usage: plan_copy_bench WORK_DIR ROWS");
  const std::filesystem::path work = std::filesystem::absolute(argv[1]);
  const std::int64_t n = std::atoll(argv[2]);
  std::filesystem::create_directories(work / "source");
  auto roots = pm::new_writable_roots(work);
  if (!roots) die(roots.error());
  auto db = pm::db::open_job_database(*roots, work / "photo-marmix.db", pm::db::IfMissing::kCreate);
  if (!db) die(db.error());
  if (auto r = db->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'bench', 0)"); !r) die(r.error());
  {
    auto st = db->prepare("INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', ?1)");
    if (!st) die(st.error());
    if (auto r = st->bind_text(1, (work / "source").string()).run(); !r) die(r.error());
  }
  auto library = pm::library_writable_roots(work / "library");
  if (!library) die(library.error());

  pm::bench::Mixer mix{42};
  std::vector<pm::library::CopyPlanRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    pm::library::CopyPlanRow row;
    row.id = i + 1;
    row.source_id = 1;
    if (i % 20 == 19) {
      // The case twin of the row before: same folder, same name but for case.
      row.rel_path = rows.back().rel_path;
      for (char& c : row.rel_path)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      row.date = rows.back().date;
    } else {
      row.rel_path = fmt::format("DCIM/{:03}CANON/IMG_{:07}.JPG", i / 5000, i);
      row.date = fmt::format("{:04}-{:02}-{:02} 12:00:00", 2000 + mix.next() % 24, 1 + mix.next() % 12,
                             1 + mix.next() % 28);
    }
    row.blake3 = mix.hex(4);
    row.size = 3'000'000;
    rows.push_back(std::move(row));
  }

  const double rows_mib = static_cast<double>(pm::bench::status_kib("VmRSS")) / 1024.0;
  pm::apply::CopyPlanSetup setup;
  setup.workers.roots = &*library;
  setup.workers.library_root = library->roots.at(0);
  const auto start = std::chrono::steady_clock::now();
  auto planned = pm::apply::plan_copy_items(*db, 1, setup, rows);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!planned) die(planned.error());
  std::size_t numbered = 0;
  for (const auto& item : planned->items) numbered += item.dest_path.find(" (2)") != std::string::npos;
  fmt::print("rows {} planned {} numbered {} errors {} seconds {:.3f} rss_with_rows_mib {:.1f} peak_rss_mib {:.1f}\n",
             n, planned->items.size(), numbered, planned->errors.size(), secs, rows_mib,
             static_cast<double>(pm::bench::status_kib("VmHWM")) / 1024.0);
  return 0;
}
