// Helper of bench/build_vs_cp.sh, two modes, on a job that pm-host has
// scanned and compared in DATA (its data folder):
//   apply_job_bench build DATA LIBRARY
//     chooses LIBRARY for the job and runs the whole build (copy, recovery,
//     read-back, manifests, receipt) on this thread. Prints "build SECONDS
//     FILES PEAK_RSS_MIB".
//   apply_job_bench verify LIBRARY
//     reads the library back against its manifests. Prints "verify SECONDS
//     FILES BYTES".
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench/bench_job.hpp"
#include "core/apply/job.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/roots.hpp"
#include "core/manifest/verify.hpp"

namespace {

using namespace pm::bench;

int build(const std::filesystem::path& data, const std::filesystem::path& library) {
  auto roots = pm::new_writable_roots(data);
  if (!roots) die(roots.error());
  const auto db_path = data / "photo-marmix.db";
  std::int64_t job = 0;
  {
    auto db = pm::db::open_job_database(*roots, db_path);
    if (!db) die(db.error());
    auto id = db->query_int64("SELECT max(id) FROM jobs");
    if (!id || !*id) die("no job in " + db_path.string());
    job = **id;
    check(pm::db::put_setting(*db, job, pm::db::kSettingLibrary, library.string()));
  }
  pm::apply::ApplyJobSetup setup;
  setup.data_roots = &*roots;
  setup.db_path = db_path;
  setup.job_id = job;
  const auto start = Clock::now();
  const auto out = pm::apply::run_apply_job(setup);
  const double secs = ms_since(start) / 1000.0;
  if (out.end != pm::apply::ApplyEnd::done || !out.receipt) die("build failed: " + out.error.value_or("?"));
  fmt::print("build {:.3f} {} {}\n", secs, out.receipt->kept + out.receipt->set_aside,
             status_kib("VmHWM") / 1024);
  return 0;
}

int verify(const std::filesystem::path& library) {
  const auto start = Clock::now();
  auto out = pm::manifest::verify_library(library);
  const double secs = ms_since(start) / 1000.0;
  if (!out) die(out.error());
  if (!out->missing.empty() || !out->mismatched.empty() || !out->unreadable.empty())
    die(fmt::format("{} missing, {} mismatched, {} unreadable", out->missing.size(), out->mismatched.size(),
                    out->unreadable.size()));
  fmt::print("verify {:.3f} {} {}\n", secs, out->ok, out->bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build" && argc == 4) return build(argv[2], argv[3]);
  if (mode == "verify" && argc == 3) return verify(argv[2]);
  die("usage: apply_job_bench build DATA LIBRARY | verify LIBRARY");
}
