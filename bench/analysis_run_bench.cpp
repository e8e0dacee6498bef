// The whole comparison run, load to commit, on a job of a million file rows
// without images (no perceptual hashes, so no pixel work: the run is the
// load, the exact copies and the save). Subcommands:
//   analysis_run_bench make DB [ROWS]   builds the job database as a scan
//       leaves it (job 1, default 1,000,000 photo rows over 10 sources,
//       10 % of them exact copies of another row, their first ledger
//       outcomes)
//   analysis_run_bench run DB [SQL]     runs the comparison once and prints
//       its time and peak memory; with SQL, every statement of the run that
//       writes is also recorded there, values filled in, as one transaction
// bench/analysis_run_vs_sqlite.sh times the run against the sqlite3 tool
// running those recorded statements on a copy of the same database.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

#include "bench/bench_job.hpp"
#include "core/analysis/run.hpp"
#include "core/base/cancel.hpp"
#include "core/db/connection.hpp"

namespace {

using namespace pm::bench;

constexpr std::int64_t kJob = 1;
constexpr int kSources = 10;

// The content hash of row `seed`: a copy takes the hash of the row it copies.
std::string hex_of(std::uint64_t seed) { return Mixer{seed * 0x9E3779B97F4A7C15ull + 1}.hex(4); }

int make(const std::filesystem::path& path, std::int64_t rows) {
  auto db = new_bench_job(path);
  std::string sql = "BEGIN;";
  for (int s = 1; s <= kSources; ++s)
    sql += fmt::format("INSERT INTO sources(id, job_id, kind, path) VALUES ({}, 1, 'folder', '/media/disk{}/Photos {:02}');",
                       s, s % 3, s);
  check(db.exec(sql + "COMMIT;"));

  Batches batches(db, 20'000);
  std::int64_t copies = 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    batches.at(i);
    // Every tenth row is a copy of a row (never itself a copy) up to 5,000
    // rows before it, often on another source.
    const bool copy = i % 10 == 9;
    const std::int64_t back = i - 9 - 10 * static_cast<std::int64_t>((static_cast<std::uint64_t>(i / 10) * 2654435761u) % 500);
    const std::int64_t of = !copy ? i : back >= 0 ? back : i - 9;
    copies += copy;
    const int source = 1 + static_cast<int>(i * kSources / rows);
    const std::string date = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", 2005 + (of / 5000) % 20,
                                         1 + (of / 400) % 12, 1 + (of / 13) % 28, of % 24, (of / 24) % 60, of % 60);
    auto st = db.cached(
        "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, blake3, kind, ext, width, "
        "height, orientation, decode_ok, best_date, date_source, dev, inode) VALUES (?1, 1, ?2, ?3, '', ?4, ?5, ?6, "
        "'photo', 'jpg', 4032, 3024, 1, 1, ?7, 'exif_original', ?8, ?9)");
    if (!st) die(st.error());
    st->bind(1, i + 1)
        .bind(2, source)
        .bind_text(3, fmt::format("{}/{:02}/IMG_{:07}.jpg", 2005 + (i / 5000) % 20, 1 + (i / 400) % 12, i))
        .bind(4, static_cast<std::int64_t>(1'000'000 + (of * 7919) % 7'000'000))
        .bind(5, 1'500'000'000 + of)
        .bind_text(6, hex_of(static_cast<std::uint64_t>(of)))
        .bind_text(7, date)
        .bind(8, 2049 + source)
        .bind(9, 1'000'000 + i);
    if (auto r = st->run(); !r) die(r.error());
    // The scan's ledger pass: the first of each content kept, the others copies of it.
    auto l = db.cached("INSERT INTO ledger(job_id, file_id, outcome, target_file_id) VALUES (1, ?1, ?2, ?3)");
    if (!l) die(l.error());
    l->bind(1, i + 1).bind_text(2, copy ? "duplicate_of" : "kept");
    if (copy) l->bind(3, of + 1);
    else l->bind_null(3);
    if (auto r = l->run(); !r) die(r.error());
  }
  batches.finish();
  check(db.exec("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);"));
  std::printf("made %s: %lld files, %lld of them exact copies\n", path.c_str(), static_cast<long long>(rows),
              static_cast<long long>(copies));
  return 0;
}

// Records each statement that writes, with its values, as it starts. The
// same call comes again at the start of each trigger program the statement
// runs, with a comment for text: those are left out, as replaying the
// statement runs its triggers again.
int record_writes(unsigned, void* ctx, void* p, void* x) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (std::strncmp(static_cast<const char*>(x), "--", 2) == 0) return 0;
  if (sqlite3_stmt_readonly(stmt)) return 0;  // reads
  // The run's own transactions: the replay is one transaction of its own.
  const std::string_view head(sqlite3_sql(stmt));
  for (const char* word : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
    if (head.size() >= std::strlen(word) && strncasecmp(head.data(), word, std::strlen(word)) == 0) return 0;
  char* text = sqlite3_expanded_sql(stmt);
  if (!text) die("cannot expand a statement");
  std::fprintf(static_cast<FILE*>(ctx), "%s;\n", text);
  sqlite3_free(text);
  return 0;
}

int run(const std::filesystem::path& path, const char* sql_out) {
  auto db = open_job(path, pm::db::IfMissing::kFail);
  FILE* sql = nullptr;
  if (sql_out) {
    sql = std::fopen(sql_out, "w");
    if (!sql) die(std::string("cannot write ") + sql_out);
    std::fprintf(sql, "BEGIN;\n");
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, record_writes, sql);
  }
  pm::analysis::ProgressReporter progress([](const pm::analysis::AnalysisProgress&) {});
  pm::CancelFlag cancel;
  const auto t0 = Clock::now();
  auto summary = pm::analysis::run_analysis(db, kJob, pm::analysis::AnalysisSettings{}, pm::analysis::RunOptions{},
                                            progress, cancel);
  const double ms = ms_since(t0);
  if (!summary) die(summary.error().text);
  if (sql) {
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    std::fprintf(sql, "COMMIT;\n");
    if (std::fclose(sql) != 0) die(std::string("cannot write ") + sql_out);
  }
  std::printf("run_analysis: %llu files, %llu assets, %llu duplicates, ledger %s, in %.1f ms\n",
              static_cast<unsigned long long>(summary->files), static_cast<unsigned long long>(summary->assets),
              static_cast<unsigned long long>(summary->duplicates), summary->ledger_complete ? "complete" : "INCOMPLETE",
              ms);
  std::printf("peak RSS %.1f MiB\n", peak_rss_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && (argc == 3 || argc == 4)) return make(argv[2], argc == 4 ? std::atoll(argv[3]) : 1'000'000);
  if (cmd == "run" && (argc == 3 || argc == 4)) return run(argv[2], argc == 4 ? argv[3] : nullptr);
  std::fprintf(stderr, "usage: analysis_run_bench make DB [ROWS] | run DB [SQL]\n");
  return 2;
}
