// Whole-run benchmark of the job database's hottest write: storing scanned
// `files` rows in transactions of 10,000 through a cached prepared statement
// and reading them back by source, against the sqlite3 command-line tool's
// `.import` of the same rows (CSV) into the same table, in the same run.
// Prints both times and their ratio (ours / peer). Usage:
//   db_files_bench [rows]      (default 1,000,000; needs `sqlite3` on PATH)
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/db/connection.hpp"

// POSIX leaves this declaration to the program. run_peer passes it to posix_spawnp so that the
// sqlite3 child runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Rows per transaction. The last batch may be shorter: 25,000 rows are stored as 10,000, 10,000
// and 5,000.
constexpr std::int64_t kBatch = 10'000;
// make_row deals the rows out over source ids 1 to kSources, prepared_database creates those
// sources and read_back queries the same range. The three have to agree, or read_back finds too
// few rows and stops the run.
constexpr int kSources = 4;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// std::exit does not run the destructors of local objects, so work that must happen even when a
// check fails, such as removing the work directory, has to come before that check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "db_files_bench: %s\n", what.c_str());
  std::exit(1);
}

// One scanned file as the scan stores it (the columns a plain photo fills).
struct Row {
  std::int64_t id, source_id, size, mtime, width, height;
  std::string rel_path, blake3, best_date, light_key;
};

// Depends on i alone, so our insert, the CSV and generation_time all get the same rows without
// keeping them in memory. For i = 1234 it gives id 1235, source 3, the path
// DCIM/101APPLE/IMG_0001234.JPG and the date 2012-11-03 10:34:20.
Row make_row(std::int64_t i) {
  // The added constant keeps the state from being zero for i = 0. The shifts and multiplications
  // below turn zero into zero, so that row would otherwise get only zeros.
  std::uint64_t x = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 12345;
  auto next = [&x] {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
  };
  Row r;
  r.id = i + 1;
  r.source_id = 1 + i % kSources;
  // Gives 500,000 to 8,499,999 bytes. Each next() call advances x, so moving or adding a draw
  // changes the values drawn after it.
  r.size = 500'000 + static_cast<std::int64_t>(next() % 8'000'000);
  r.mtime = 1'400'000'000 + static_cast<std::int64_t>(next() % 300'000'000);
  r.width = 4032;
  r.height = 3024;
  r.rel_path = fmt::format("DCIM/{}APPLE/IMG_{:07}.JPG", 100 + (i / 1000) % 900, i);
  // Four 64-bit draws of 16 hex digits each make 64 characters, as long as a real BLAKE3 in hex,
  // so the column and any index on it carry a realistic load.
  r.blake3 = fmt::format("{:016x}{:016x}{:016x}{:016x}", next(), next(), next(), next());
  // The day stays within 1 to 28, so the date is valid in every month.
  r.best_date = fmt::format("20{:02}-{:02}-{:02} {:02}:{:02}:{:02}", 10 + i % 14, 1 + i % 12,
                            1 + i % 28, i % 24, i % 60, (i / 60) % 60);
  r.light_key = fmt::format("{:016x}", next());
  return r;
}

// run_ours binds ?1 to ?10 in this order. The literals here have to match the constants in
// write_csv, or the two sides would store different rows.
constexpr const char* kInsert =
    "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, blake3, kind, ext,"
    " best_date, date_source, make, model, width, height, orientation, light_key)"
    " VALUES (?1, 1, ?2, ?3, '', ?4, ?5, ?6, 'photo', 'jpg', ?7, 'exif', 'Apple', 'iPhone 12',"
    " ?8, ?9, 1, ?10)";

// Used for both databases, so that sqlite3 imports into the same schema we insert into. It also
// adds the job and the sources that the file rows refer to.
pm::db::JobDatabase prepared_database(const std::filesystem::path& path) {
  auto db = pm::db::open_job_database(path);
  if (!db) die("open: " + db.error());
  std::string sql = "INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);";
  for (int s = 1; s <= kSources; ++s)
    sql += fmt::format("INSERT INTO sources(id, job_id, kind, path) VALUES ({0}, 1, 'folder', '/src/{0}');", s);
  if (auto r = db->exec(sql); !r) die(r.error());
  return std::move(*db);
}

// The time includes make_row for each row as well as every commit. main takes the cost of making
// the rows off again.
double run_ours(pm::db::JobDatabase& db, std::int64_t rows) {
  const auto t0 = Clock::now();
  for (std::int64_t start = 0; start < rows; start += kBatch) {
    auto tx = pm::db::Transaction::begin(db);
    if (!tx) die(tx.error());
    for (std::int64_t i = start; i < std::min(rows, start + kBatch); ++i) {
      const Row r = make_row(i);
      // Fetched anew for each row, so the cost of looking up the cached statement is part of the
      // measured time.
      auto stmt = db.cached(kInsert);
      if (!stmt) die(stmt.error());
      // r lives until after run(), so the strings bound here still exist when the statement
      // executes.
      stmt->bind(1, r.id).bind(2, r.source_id).bind_text(3, r.rel_path).bind(4, r.size)
          .bind(5, r.mtime).bind_text(6, r.blake3).bind_text(7, r.best_date).bind(8, r.width)
          .bind(9, r.height).bind_text(10, r.light_key);
      if (auto ran = stmt->run(); !ran) die(ran.error());
    }
    if (auto c = tx->commit(); !c) die(c.error());
  }
  return seconds_since(t0);
}

double read_back(pm::db::JobDatabase& db, std::int64_t rows) {
  const auto t0 = Clock::now();
  std::int64_t seen = 0, bytes = 0;
  for (int s = 1; s <= kSources; ++s) {
    // Result columns count from 0 while parameters count from 1: below, 3 is size, 1 is rel_path
    // and 5 is blake3.
    auto stmt = db.prepare(
        "SELECT id, rel_path, zip_entry, size, mtime, blake3, kind, ext, best_date, light_key"
        " FROM files WHERE job_id=1 AND source_id=?1");
    if (!stmt) die(stmt.error());
    stmt->bind(1, s);
    for (;;) {
      // Two levels to tell apart: a failed result is an error, and a false value inside a good
      // result means that this source has no more rows.
      auto row = stmt->step();
      if (!row) die(row.error());
      if (!*row) break;
      ++seen;
      bytes += stmt->int64(3) + static_cast<std::int64_t>(stmt->text(1).size() + stmt->text(5).size());
    }
  }
  if (seen != rows) die(fmt::format("read back {} rows of {}", seen, rows));
  if (bytes == 42) std::puts("");  // keep the reads
  return seconds_since(t0);
}

// The same rows as CSV in the table's column order; columns we leave NULL
// are empty fields.
void write_csv(pm::db::JobDatabase& db, const std::filesystem::path& csv, std::int64_t rows) {
  // .import assigns fields by position, so the column order is read from the table itself. A
  // column that v does not name becomes an empty field.
  std::vector<std::string> columns;
  auto info = db.prepare("SELECT name FROM pragma_table_info('files')");
  while (*info->step()) columns.emplace_back(info->text(0));
  std::ofstream out(csv);
  std::string line;
  for (std::int64_t i = 0; i < rows; ++i) {
    const Row r = make_row(i);
    // is_scan, is_placeholder and is_package are spelled out because .import supplies a value for
    // every column, whereas our INSERT omits them and so gets the table's defaults.
    const std::map<std::string, std::string> v = {
        {"id", std::to_string(r.id)}, {"job_id", "1"}, {"source_id", std::to_string(r.source_id)},
        {"rel_path", r.rel_path}, {"size", std::to_string(r.size)}, {"mtime", std::to_string(r.mtime)},
        {"blake3", r.blake3}, {"kind", "photo"}, {"ext", "jpg"}, {"best_date", r.best_date},
        {"date_source", "exif"}, {"make", "Apple"}, {"model", "iPhone 12"},
        {"width", std::to_string(r.width)}, {"height", std::to_string(r.height)},
        {"orientation", "1"}, {"light_key", r.light_key}, {"is_scan", "0"},
        {"is_placeholder", "0"}, {"is_package", "0"},
    };
    line.clear();
    // Fields go out unquoted, which works because no value contains a comma, a quote or a line
    // break. There is no header line either: the table exists already, so .import would take one
    // as data.
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c) line += ',';
      if (auto it = v.find(columns[c]); it != v.end()) line += it->second;
    }
    line += '\n';
    out << line;
  }
  // A stream stays failed after an error, so this single check also covers the writes in the loop.
  if (!out.flush()) die("writing the CSV failed");
}

double run_peer(const std::filesystem::path& db, const std::filesystem::path& csv) {
  // sqlite3 runs a command given after the database name as if it had been typed, then exits.
  const std::string cmd = ".import --csv " + csv.string() + " files";
  std::vector<std::string> args = {"sqlite3", db.string(), cmd};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must stay unchanged until the child has
  // been started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, with 0 for success. The clock is already
  // running, so starting the process counts towards the peer's time.
  if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, argv.data(), environ) != 0)
    die("cannot start sqlite3 (run bench/setup.sh)");
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(t0);
  // The exit status has a meaning only if the child exited by itself, hence WIFEXITED first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sqlite3 .import failed");
  return t;
}

// Time spent making the rows alone: the peer reads them ready-made from the
// CSV, so this is taken off our insert time.
double generation_time(std::int64_t rows) {
  const auto t0 = Clock::now();
  std::size_t sink = 0;
  for (std::int64_t i = 0; i < rows; ++i) sink += make_row(i).blake3.size();
  // Every blake3 has 64 characters, so sink is a multiple of 64 and never 42. The test only makes
  // the result used, so that the compiler cannot drop the loop.
  if (sink == 42) std::puts("");
  return seconds_since(t0);
}

std::int64_t count_rows(const std::filesystem::path& path) {
  auto db = pm::db::open_job_database(path);
  if (!db) die(db.error());
  auto stmt = db->prepare("SELECT count(*) FROM files");
  if (!*stmt->step()) die("no count");
  return stmt->int64(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  // An empty TMPDIR counts as unset. The directory also decides which disk both databases are
  // measured on.
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pm-db-bench-XXXXXX";
  // mkdtemp writes the final name over the X characters in templ, so dir may be taken from it only
  // afterwards.
  if (!mkdtemp(templ.data())) die("mkdtemp failed");
  const std::filesystem::path dir = templ;

  double ours_insert = 0, ours_read = 0;
  const double generating = generation_time(rows);
  {
    auto db = prepared_database(dir / "ours.db");
    ours_insert = run_ours(db, rows) - generating;
    ours_read = read_back(db, rows);
  }
  {
    // The block closes this connection before sqlite3 opens the same file, so the two do not meet
    // over locks.
    auto db = prepared_database(dir / "peer.db");
    write_csv(db, dir / "rows.csv", rows);
  }
  const double peer = run_peer(dir / "peer.db", dir / "rows.csv");
  const std::int64_t imported = count_rows(dir / "peer.db");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // Checked after the directory is removed, since die would leave it behind. The count itself had
  // to be read before the removal.
  if (imported != rows) die(fmt::format("sqlite3 imported {} rows of {}", imported, rows));

  fmt::print("rows                         {}\n", rows);
  fmt::print("ours: making the rows         {:.3f} s (not counted)\n", generating);
  fmt::print("ours: insert (batches of {})  {:.3f} s\n", kBatch, ours_insert);
  fmt::print("ours: read back by source    {:.3f} s\n", ours_read);
  fmt::print("sqlite3 .import (CSV)        {:.3f} s\n", peer);
  // Below 1 our insert is the faster: 2 s against 4 s prints 0.50.
  fmt::print("ratio insert / import        {:.2f}\n", ours_insert / peer);
  fmt::print("ratio insert+read / import   {:.2f}\n", (ours_insert + ours_read) / peer);
  return 0;
}
