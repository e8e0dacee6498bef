// Helper of bench/backup_vs_cp.sh:
//   backup_bench create|verify LIB DST DBDIR
//     a scratch job database in DBDIR whose library is LIB (its manifests
//     written), then the backup job's run of that kind on DST: create
//     copies into DST, every copy read back from the disk before its
//     rename; verify reads an existing backup in DST back against the
//     library's manifests. Prints "KIND SECONDS FILES BYTES RESULT".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/backup/job.hpp"
#include "core/db/accessors.hpp"
#include "core/db/connection.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "backup_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 5 || (mode != "create" && mode != "verify")) die("usage: backup_bench create|verify LIB DST DBDIR");
  const auto kind = mode == "create" ? pm::backup::BackupKind::create : pm::backup::BackupKind::verify;
  const fs::path lib = fs::absolute(argv[2]);
  const fs::path dst = fs::absolute(argv[3]);
  auto db = pm::db::open_job_database(fs::absolute(argv[4]) / "bench.db");
  if (!db) die(db.error());
  if (auto r = db->exec("INSERT OR IGNORE INTO jobs(id, name, created_at) VALUES (1, 'bench', 0)"); !r) die(r.error());
  if (auto r = pm::db::put_setting(*db, 1, pm::db::kSettingLibrary, lib.native()); !r) die(r.error());
  pm::CancelFlag cancel;
  // The volume questions stay unanswered: DST is another mount by the
  // script's own making.
  const auto start = std::chrono::steady_clock::now();
  auto out = pm::backup::run_backup(*db, 1, dst.native(), kind, cancel, {}, {});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!out.record) die(out.error.value_or("cancelled"));
  std::printf("%s %.3f %llu %llu %s\n", mode.c_str(), secs, static_cast<unsigned long long>(out.record->files),
              static_cast<unsigned long long>(out.record->bytes), out.record->result.c_str());
  return out.record->result == "ok" ? 0 : 1;
}
