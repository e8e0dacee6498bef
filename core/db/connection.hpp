// One SQLite connection to the job database, with statements that bind
// parameters only: SQL text always comes from our own code, every outside
// value (names, paths, titles) travels as a bound parameter.
//
// Text is stored byte for byte: names read from disks may be invalid UTF-8,
// and SQLite neither checks nor converts the bytes of a UTF-8 database, so
// two names that differ in any byte stay two rows and read back exactly.
// Never pass a name through `text::lossy_utf8` before binding it.
//
// Thread safety: a JobDatabase is used by one thread at a time (it is opened
// without SQLite's per-connection mutex). A Statement belongs to the
// connection that made it and must not outlive it.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/fs/roots.hpp"
#include "core/base/result.hpp"

namespace pm::db {

class JobDatabase;

// Whether an opening may make the database file.
enum class IfMissing {
  kFail,    // every opening after start-up: a deleted database is an error, never a fresh empty one
  kCreate,  // start-up's first opening, and a test's or benchmark's own scratch file
};

// A prepared statement. Binding errors are kept and reported by the next
// `step`, so bind calls chain without checks. A statement lent by the
// connection's cache is reset and cleared when this object dies.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in "?1".
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  // Text bound as its exact bytes (copied by SQLite).
  Statement& bind_text(int index, std::string_view bytes);
  Statement& bind_blob(int index, std::string_view bytes);
  // As above without the copy, for values bound once per row of a large
  // write: the bytes must stay as they are until the statement is bound
  // anew, cleared or finalized (a statement lent by the cache is cleared
  // when its object dies).
  Statement& bind_text_ref(int index, std::string_view bytes);
  Statement& bind_blob_ref(int index, std::string_view bytes);
  Statement& bind_null(int index);
  Statement& bind_opt(int index, std::optional<std::int64_t> value);
  Statement& bind_opt_text(int index, const std::optional<std::string>& bytes);

  // Runs one step: true when a row is ready, false when the statement is
  // done. Fails with SQLite's message (or the first binding error).
  [[nodiscard]] Result<bool> step();
  // Steps to the end, for statements that return no rows.
  [[nodiscard]] Result<void> run();
  // Rewinds for another run; bindings stay.
  void reset();

  // Steps through the rows that remain, calling `on_row(*this)` for each.
  // `on_row` returns void or Result<void>; the first failing step or row
  // ends the walk and is answered.
  template <typename OnRow>
  [[nodiscard]] Result<void> for_each_row(OnRow&& on_row) {
    for (;;) {
      auto more = step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<OnRow&, Statement&>>) {
        on_row(*this);
      } else if (auto done = on_row(*this); !done) {
        return fail(std::move(done.error()));
      }
    }
  }

  // Steps once, for statements that give at most one row: nothing when
  // there is no row, else what `read(*this)` makes of it.
  template <typename Read>
  [[nodiscard]] auto query_one(Read&& read) -> Result<std::optional<std::invoke_result_t<Read&, Statement&>>> {
    using T = std::invoke_result_t<Read&, Statement&>;
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<T>();
    return std::optional<T>(read(*this));
  }

  // Column readers for the current row. Views stay valid until the next
  // step, reset or the statement's end.
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...
  bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string_view text(int col) const;
  std::string_view blob(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<std::string> opt_text(int col) const;
  // The column's name as the statement gives it ("" when it has none).
  std::string_view column_name(int col) const;

  // Strict readers: the value must have exactly this storage class (a NULL
  // fails too), else SQLite-style "Invalid column type" text.
  [[nodiscard]] Result<std::int64_t> strict_int64(int col) const;
  [[nodiscard]] Result<std::string> strict_text(int col) const;
  // As strict_text without the copy: the view lives as long as text() does.
  [[nodiscard]] Result<std::string_view> strict_text_view(int col) const;
  // Strict readers for columns that may be NULL (nothing then), for loads
  // that must refuse a value of the wrong kind rather than convert it.
  [[nodiscard]] Result<std::optional<std::int64_t>> strict_opt_int64(int col) const;
  // An INTEGER is taken too, and converted.
  [[nodiscard]] Result<std::optional<double>> strict_opt_real(int col) const;
  // An INTEGER outside 0..2^32-1 fails with "Integer <n> out of range ...".
  [[nodiscard]] Result<std::optional<std::uint32_t>> strict_opt_uint32(int col) const;
  // TEXT only; the view lives as long as text() does.
  [[nodiscard]] Result<std::optional<std::string_view>> strict_opt_text_view(int col) const;
  // Bytes: a BLOB, or a TEXT taken as its bytes; the view lives as long as
  // blob() does.
  [[nodiscard]] Result<std::optional<std::string_view>> strict_opt_bytes(int col) const;
  // The view lives as long as `blob(col)`'s.
  [[nodiscard]] Result<std::string_view> strict_blob(int col) const;

  // Number of rows the last completed INSERT/UPDATE/DELETE changed.
  int changes() const;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  friend class JobDatabase;
  Statement(sqlite3_stmt* stmt, bool* lent_flag) : stmt_(stmt), lent_(lent_flag) {}
  void release();
  void note_bind(int rc, int index);

  sqlite3_stmt* stmt_ = nullptr;
  bool* lent_ = nullptr;  // set for a statement borrowed from the cache
  std::string bind_error_;
};

// Connection behaviour fixed for every connection the application opens.
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kStatementCacheSize = 16;

class JobDatabase {
 public:
  JobDatabase() = default;
  ~JobDatabase();
  JobDatabase(JobDatabase&& other) noexcept;
  JobDatabase& operator=(JobDatabase&& other) noexcept;
  JobDatabase(const JobDatabase&) = delete;
  JobDatabase& operator=(const JobDatabase&) = delete;

  // The SQLite step of the opening below, with no roots check, no pragma
  // and no schema work; the application never calls it on its own. Opens
  // the file at `path` read-write, without a per-connection mutex, URI
  // names allowed, extended result codes on, and sets the busy timeout. It
  // never goes through a symbolic link (anywhere in `path`: SQLite
  // refuses it), and creates the file only with IfMissing::kCreate. Fails
  // with SQLite's message.
  [[nodiscard]] static Result<JobDatabase> connect(const std::filesystem::path& path, IfMissing if_missing);

  // Runs SQL text fixed in our code (one or more statements, no parameters).
  [[nodiscard]] Result<void> exec(std::string_view sql);

  // The first column of the first row of SQL text fixed in our code (no
  // parameters); nothing when it gives no row. The statement is finalized
  // on return, so it holds no read transaction afterwards.
  [[nodiscard]] Result<std::optional<std::int64_t>> query_int64(std::string_view sql);

  // Prepares a statement owned by the caller (finalized when it dies).
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Lends a statement from the cache of up to 16 prepared statements keyed
  // by SQL text, least recently used evicted first. For statements that run
  // once per file. When the same SQL is already lent out (nested use) a
  // fresh statement is prepared instead.
  [[nodiscard]] Result<Statement> cached(std::string_view sql);

  // SQLite's message for the last failure on this connection.
  std::string last_error() const;
  // Whether the last failure on this connection was SQLite's busy or locked
  // result: another connection held a lock beyond the busy wait, so the same
  // work may succeed when tried again.
  bool last_failure_busy() const;
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;
  // The file the main database lives in; empty for one without a file.
  std::string_view filename() const;
  // The bytes the connection's page cache takes now; nothing when SQLite
  // cannot tell.
  std::optional<std::int64_t> cache_used_bytes() const;
  // Copies the write-ahead log into the database as far as no reader
  // needs it, without waiting for one: busy or failing, later commits
  // copy it.
  void checkpoint_passive();
  // Statements held by the cache now (at most kStatementCacheSize).
  std::size_t cached_count() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  friend Result<JobDatabase> open_job_database(const WritableRoots&, const std::filesystem::path&, IfMissing);
  friend Result<JobDatabase> reopen_job_database(const JobDatabase&);

  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    std::uint64_t last_use = 0;
    bool lent = false;
  };
  void close();

  sqlite3* db_ = nullptr;
  // What the guarded opening checked, so that a further connection to the
  // same file passes the same guard (empty after a bare `connect`).
  WritableRoots roots_;
  std::filesystem::path path_;
  // Entries live on the heap so the flags lent out stay put when the
  // connection object moves.
  std::vector<std::unique_ptr<CacheEntry>> cache_;
  std::uint64_t use_clock_ = 0;
};

// BEGIN IMMEDIATE ... COMMIT around a unit of work: the write lock is taken
// at the start (waiting up to the busy timeout), so two writers never meet
// halfway. BEGIN DEFERRED instead for work that reads first and takes the
// lock at its first write (or never). Rolled back when dropped without
// `commit`, or after a failed `commit`, while the transaction is open.
class Transaction {
 public:
  enum class Lock : std::uint8_t { immediate, deferred };
  [[nodiscard]] static Result<Transaction> begin(JobDatabase& db, Lock lock = Lock::immediate);
  ~Transaction();
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(JobDatabase* db) : db_(db) {}
  JobDatabase* db_ = nullptr;
};

// The one guarded opening of the job database `path` (photo-marmix.db in the
// data folder): every connection of the application opens this way, each
// thread its own. In order: the path must pass the writable roots' target
// check (a link in the file's place, a path outside the roots, ".." or a
// relative path are refused, and nothing is created then); a missing file
// fails unless `if_missing` is kCreate, which alone makes its folder when
// missing; then the SQLite connection on the checked, link-free path,
// never following a link swapped in meanwhile (see `connect`); then the
// pragmas page_size 16384 (a new file only), journal_mode WAL, synchronous
// NORMAL, foreign_keys ON, cache_size -262144 (256 MiB) and temp_store
// MEMORY, then the schema brought up to date (`apply_schema` in
// schema.hpp). The path must be valid UTF-8 (SQLite takes text). Fails
// with "opening the job database: " and the first failing step's text (a
// file that is not a database gives "file is not a database").
[[nodiscard]] Result<JobDatabase> open_job_database(const WritableRoots& roots, const std::filesystem::path& path,
                                                    IfMissing if_missing = IfMissing::kFail);

// One more connection to the file `db` is open on, through the same guard
// with the same roots and path as `db`'s opening; never creates the file.
// Fails as the opening above, or when `db` was not opened by it.
[[nodiscard]] Result<JobDatabase> reopen_job_database(const JobDatabase& db);

// For tests and benchmarks only, on a scratch database they own outright:
// the folder holding `path` (made when missing) becomes the only writable
// root, then the guarded opening above, creating the file when missing.
// The application never opens this way: its roots come from its state.
// `path` must be absolute.
[[nodiscard]] Result<JobDatabase> open_job_database(const std::filesystem::path& path);

// Lets the write-ahead log grow to `bytes` before this connection copies it
// into the database, instead of SQLite's 1,000 pages. Commits stay as
// durable: a checkpoint only copies committed pages. A connection that
// never checkpoints, or already waits longer, keeps its way. Gives the
// threshold in pages to set back afterwards (`sqlite3_wal_autocheckpoint`),
// 0 when nothing changed.
int defer_checkpoints(JobDatabase& db, std::int64_t bytes);

// Sets back the threshold `defer_checkpoints` gave; nothing for 0.
void restore_checkpoints(JobDatabase& db, int pages);

// Sets the connection's page cache to `kib` KiB until destroyed, then puts
// its own setting back. Nothing changes when the setting cannot be read or
// set, or already is that. Only speed depends on it.
class CacheSizeHold {
 public:
  CacheSizeHold(JobDatabase& db, std::int64_t kib);
  ~CacheSizeHold();
  CacheSizeHold(const CacheSizeHold&) = delete;
  CacheSizeHold& operator=(const CacheSizeHold&) = delete;

 private:
  JobDatabase& db_;
  std::optional<std::int64_t> previous_;  // the connection's own setting, when changed
};

}  // namespace pm::db
