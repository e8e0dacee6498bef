#include "core/db/connection.hpp"

#include "core/db/schema.hpp"
#include "core/fs/write.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace pm::db {
namespace {

// Supplies the type word for column_type_error(). SQLITE_NULL has no case of its own and takes the
// default.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Copies the text at once, because SQLite may overwrite its buffer on the next call. Without a
// handle there is nothing to ask, which happens when SQLite could not even allocate the
// connection.
std::string db_message(sqlite3* db) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return msg ? std::string(msg) : std::string("out of memory");
}

}  // namespace

// ---- Statement ---------------------------------------------------------

Statement::~Statement() { release(); }

// The source is left with null pointers, so its destructor neither finalizes the statement nor
// clears the lent flag a second time.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      lent_(std::exchange(other.lent_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given back first; overwriting the pointer would leak it or
    // leave its cache entry lent for good.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    lent_ = std::exchange(other.lent_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

// Ends this object's hold in one of two ways: with a lent flag the statement belongs to the cache
// and goes back there, without one it is owned here and finalized. Clearing both pointers
// afterwards makes a second call do nothing.
void Statement::release() {
  if (!stmt_) return;
  if (lent_) {
    // Back to the cache clean, so the next borrower sees no old bindings
    // and no half-read result holds a read lock.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

// Keeps the first binding failure so that bind calls can be chained without a check after each;
// step() reports it. If parameters 2 and 5 both fail, the message names 2. reset() does not clear
// it.
void Statement::note_bind(int rc, int index) {
  if (rc == SQLITE_OK || !bind_error_.empty()) return;
  bind_error_ = fmt::format("binding parameter {}: {}", index, sqlite3_errstr(rc));
}

// Parameter indexes start at 1 in SQLite, while the column indexes of the readers below start at
// 0.
Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value), index);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// right after. The _ref variants skip that copy.
Statement& Statement::bind_text(int index, std::string_view bytes) {
  // A non-null pointer even for empty text: a null pointer would bind NULL.
  note_bind(sqlite3_bind_text64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                                SQLITE_TRANSIENT, SQLITE_UTF8),
            index);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  note_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(),
                                SQLITE_TRANSIENT),
            index);
  return *this;
}

// SQLITE_STATIC keeps only the pointer. The bytes must stay alive and unchanged until the
// parameter is bound again or the statement is released; a temporary string passed here would be
// read after its end.
Statement& Statement::bind_text_ref(int index, std::string_view bytes) {
  note_bind(sqlite3_bind_text64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC,
                                SQLITE_UTF8),
            index);
  return *this;
}

// The same lifetime rule as bind_text_ref() holds for these bytes.
Statement& Statement::bind_blob_ref(int index, std::string_view bytes) {
  note_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : bytes.data(), bytes.size(), SQLITE_STATIC),
            index);
  return *this;
}

Statement& Statement::bind_null(int index) {
  note_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

Statement& Statement::bind_opt(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

Statement& Statement::bind_opt_text(int index, const std::optional<std::string>& bytes) {
  return bytes ? bind_text(index, *bytes) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished. A pending binding
// error stops it before SQLite runs anything, so no statement executes with a parameter left NULL
// by a failed bind.
Result<bool> Statement::step() {
  if (!stmt_) return fail("statement not prepared");
  if (!bind_error_.empty()) return fail(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string msg = db_message(sqlite3_db_handle(stmt_));
  // The reset ends the failed execution, so that it does not keep locks; the message has already
  // been copied by then.
  sqlite3_reset(stmt_);
  return fail(std::move(msg));
}

// Steps to the end and drops the rows, so a statement that returns some still completes all its
// work.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

// Bindings survive a reset. SQLite refuses to bind on a statement that has been stepped and not
// reset, so a loop has to run, reset and then bind again.
void Statement::reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

// These plain readers let SQLite convert: a NULL reads as 0 and text is parsed as a number. Where
// a wrong type must be an error, use the strict_ readers.
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

// The text is fetched before its length, because fetching may convert the value and change its
// byte count. The view points into SQLite's memory and ends with the next step, reset or release.
// NULL and empty text both give an empty view; opt_text() tells them apart.
std::string_view Statement::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view{};
}

std::string_view Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view{};
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return std::string(text(col));
}

namespace {
// Gives for example "Invalid column type Null at index: 2, name: size". The type is passed in
// because SQLite leaves it undefined once a value has been converted.
std::string column_type_error(sqlite3_stmt* stmt, int col, int type) {
  const char* name = sqlite3_column_name(stmt, col);
  return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type), col,
                     name ? name : "");
}
}  // namespace

// The strict readers look at the stored type before touching the value, so no conversion takes
// place and a mismatch fails with the column's index and name.
Result<std::int64_t> Statement::strict_int64(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_INTEGER) return fail(column_type_error(stmt_, col, type));
  return int64(col);
}

Result<std::string> Statement::strict_text(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_TEXT) return fail(column_type_error(stmt_, col, type));
  return std::string(text(col));
}

// Avoids the copy strict_text() makes, at the price that the view is valid only until the
// statement steps, resets or is released.
Result<std::string_view> Statement::strict_text_view(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_TEXT) return fail(column_type_error(stmt_, col, type));
  return text(col);
}

Result<std::optional<std::int64_t>> Statement::strict_opt_int64(int col) const {
  switch (const int type = column_type(col)) {
    case SQLITE_NULL: return std::optional<std::int64_t>();
    case SQLITE_INTEGER: return std::optional<std::int64_t>(int64(col));
    default: return fail(column_type_error(stmt_, col, type));
  }
}

// Whole numbers are accepted too, since a column without REAL affinity keeps 3 as an integer; it
// comes back as 3.0. Beyond 2^53 the conversion may round.
Result<std::optional<double>> Statement::strict_opt_real(int col) const {
  switch (const int type = column_type(col)) {
    case SQLITE_NULL: return std::optional<double>();
    case SQLITE_FLOAT: return std::optional<double>(real(col));
    case SQLITE_INTEGER: return std::optional<double>(static_cast<double>(int64(col)));
    default: return fail(column_type_error(stmt_, col, type));
  }
}

// NULL gives none. 4294967295 still fits, while -1 and 4294967296 fail instead of wrapping round
// in the cast.
Result<std::optional<std::uint32_t>> Statement::strict_opt_uint32(int col) const {
  auto v = strict_opt_int64(col);
  if (!v) return fail(std::move(v.error()));
  if (!*v) return std::optional<std::uint32_t>();
  if (**v < 0 || **v > 0xFFFF'FFFFll) {
    const char* name = sqlite3_column_name(stmt_, col);
    return fail(fmt::format("Integer {} out of range at index: {}, name: {}", **v, col, name ? name : ""));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**v));
}

Result<std::optional<std::string_view>> Statement::strict_opt_text_view(int col) const {
  switch (const int type = column_type(col)) {
    case SQLITE_NULL: return std::optional<std::string_view>();
    case SQLITE_TEXT: return std::optional<std::string_view>(text(col));
    default: return fail(column_type_error(stmt_, col, type));
  }
}

// Takes a blob or text as raw bytes, for values that may be stored either way; numbers are
// refused.
Result<std::optional<std::string_view>> Statement::strict_opt_bytes(int col) const {
  switch (const int type = column_type(col)) {
    case SQLITE_NULL: return std::optional<std::string_view>();
    case SQLITE_BLOB: return std::optional<std::string_view>(blob(col));
    case SQLITE_TEXT: return std::optional<std::string_view>(text(col));
    default: return fail(column_type_error(stmt_, col, type));
  }
}

Result<std::string_view> Statement::strict_blob(int col) const {
  const int type = column_type(col);
  if (type != SQLITE_BLOB) return fail(column_type_error(stmt_, col, type));
  return blob(col);
}

std::string_view Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? std::string_view(name) : std::string_view();
}

// SQLite counts per connection, not per statement: this is the row count of the latest INSERT,
// UPDATE or DELETE, so read it before running another one.
int Statement::changes() const { return sqlite3_changes(sqlite3_db_handle(stmt_)); }

// ---- JobDatabase ---------------------------------------------------------

JobDatabase::~JobDatabase() { close(); }

// Lent statements survive the move, because their flags live in cache entries allocated on the
// heap and the SQLite handle stays the same. A Transaction does not follow: it keeps a pointer to
// the old object.
JobDatabase::JobDatabase(JobDatabase&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      roots_(std::move(other.roots_)),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      use_clock_(other.use_clock_) {}

JobDatabase& JobDatabase::operator=(JobDatabase&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    roots_ = std::move(other.roots_);
    path_ = std::move(other.path_);
    cache_ = std::move(other.cache_);
    use_clock_ = other.use_clock_;
  }
  return *this;
}

// Cached statements are finalized even while lent, so no Statement from cached() may be used or
// released after this. Calling it again is harmless, as the cache is empty and the handle null.
void JobDatabase::close() {
  for (auto& e : cache_) sqlite3_finalize(e->stmt);
  cache_.clear();
  // close_v2: a statement a caller still holds by mistake delays the close
  // instead of leaking the connection.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// SQLite keeps memory statistics by default, taking a process-wide lock
// around every allocation and free of every connection; nothing here reads
// them, and a scan's writer allocates for every row. The setting only takes
// before SQLite starts; once started (by other code in the process) it stays.
void configure_sqlite_once() {
  static std::once_flag once;
  // Threads that open their first connection together wait here until the setting is made. Its
  // result is dropped because SQLite merely refuses it once started.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<JobDatabase> JobDatabase::connect(const std::filesystem::path& path, IfMissing if_missing) {
  configure_sqlite_once();
  JobDatabase out;
  // NOFOLLOW: SQLite refuses a path with a link in any component and opens
  // with O_NOFOLLOW, so a link swapped in after our check is never entered.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  if (if_missing == IfMissing::kCreate) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &out.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = out.db_ ? db_message(out.db_) : std::string(sqlite3_errstr(rc));
    return fail(std::move(msg));  // `out` closes the half-open handle
  }
  sqlite3_extended_result_codes(out.db_, 1);
  if (sqlite3_busy_timeout(out.db_, kBusyTimeoutMs) != SQLITE_OK) return fail(out.last_error());
  return out;
}

// Runs one or more statements and ignores their rows. The copy adds the terminating zero
// sqlite3_exec needs, which a string view need not have.
Result<void> JobDatabase::exec(std::string_view sql) {
  if (!db_) return fail("database not open");
  char* err = nullptr;
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? std::string(err) : last_error();
  sqlite3_free(err);
  return fail(std::move(msg));
}

// Reads the first column of the first row. No row gives none, but a NULL in that column reads as
// 0.
Result<std::optional<std::int64_t>> JobDatabase::query_int64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->int64(0));
}

// Compiles the first statement in the text and ignores what follows it. The result belongs to the
// caller and bypasses the cache.
Result<Statement> JobDatabase::prepare(std::string_view sql) {
  if (!db_) return fail("database not open");
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (!stmt) return fail("empty statement");
  return Statement(stmt, nullptr);
}

// Finds an entry by its exact SQL text, so a differing space makes a separate entry; changing
// values should be bound, not written into the SQL.
Result<Statement> JobDatabase::cached(std::string_view sql) {
  if (!db_) return fail("database not open");
  ++use_clock_;
  for (auto& e : cache_) {
    if (e->sql != sql) continue;
    // Two holders of one statement would reset each other's rows and bindings, so a second
    // borrower gets a private one that is finalized on release.
    if (e->lent) return prepare(sql);
    e->lent = true;
    e->last_use = use_clock_;
    return Statement(e->stmt, &e->lent);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(last_error());
  }
  if (!stmt) return fail("empty statement");
  // Eviction comes after the new statement has compiled, so SQL with an error costs no cached
  // entry.
  if (cache_.size() >= kStatementCacheSize) {
    // Evict the least recently used entry that nobody holds; when all are
    // lent out the new statement simply stays uncached.
    auto victim = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (!(*it)->lent && (victim == cache_.end() || (*it)->last_use < (*victim)->last_use)) victim = it;
    if (victim == cache_.end()) return Statement(stmt, nullptr);
    sqlite3_finalize((*victim)->stmt);
    cache_.erase(victim);
  }
  auto entry = std::make_unique<CacheEntry>();
  entry->sql = std::string(sql);
  entry->stmt = stmt;
  entry->last_use = use_clock_;
  entry->lent = true;
  // The flag's address stays valid while the cache grows or drops other entries, because the
  // container moves only the pointers to the entries.
  bool* flag = &entry->lent;
  cache_.push_back(std::move(entry));
  return Statement(stmt, flag);
}

std::string JobDatabase::last_error() const { return db_message(db_); }

bool JobDatabase::last_failure_busy() const {
  if (!db_) return false;
  // The low byte is the primary code. SQLITE_BUSY_SNAPSHOT, for example, is 517, and 517 & 0xff
  // gives 5, SQLITE_BUSY.
  const int primary = sqlite3_errcode(db_) & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::int64_t JobDatabase::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool JobDatabase::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::string_view JobDatabase::filename() const {
  const char* file = sqlite3_db_filename(db_, "main");
  return file ? std::string_view(file) : std::string_view();
}

std::optional<std::int64_t> JobDatabase::cache_used_bytes() const {
  int used = 0, highest = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK) return std::nullopt;
  return used;
}

// A passive checkpoint copies what it can from the log without waiting for readers or writers. Its
// result is dropped, as frames left behind wait for a later checkpoint.
void JobDatabase::checkpoint_passive() {
  (void)sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// ---- Transaction ---------------------------------------------------------

Result<Transaction> Transaction::begin(JobDatabase& db, Lock lock) {
  // An immediate lock takes the write lock now, so a busy database shows up here; a deferred one
  // meets it at the first write. SQLite refuses a BEGIN inside an open transaction.
  auto started = db.exec(lock == Lock::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!started) return fail(std::move(started.error()));
  // Keeps a pointer to the connection object, which must not be moved or destroyed while the
  // transaction lives.
  return Transaction(&db);
}

Transaction::~Transaction() {
  // Only roll back while a transaction is still open: a failed COMMIT
  // under SQLITE_BUSY leaves it open, other failures may already have
  // rolled it back.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
}

// A failed commit keeps the pointer, so the caller can try again or let the destructor roll back.
// After success the pointer is null and a second commit fails.
Result<void> Transaction::commit() {
  if (!db_) return fail("transaction already ended");
  auto done = db_->exec("COMMIT");
  if (!done) return done;
  db_ = nullptr;
  return {};
}

// ---- Opening ---------------------------------------------------------------

namespace {

// The SQLite part of the guarded opening, on a path already checked whose
// folder exists.
Result<JobDatabase> make_ready(const std::filesystem::path& path, IfMissing if_missing) {
  const std::string& bytes = path.native();
  // A leading slash also keeps SQLite from taking the name as a "file:" URI, which the flags in
  // connect() would permit.
  if (bytes.empty() || bytes.front() != '/')
    return fail(fmt::format("database path is not absolute: {}", text::lossy_utf8(bytes)));
  // SQLite takes the name as UTF-8 text.
  if (!text::is_valid_utf8(bytes))
    return fail(fmt::format("database path is not valid Unicode: {}", text::lossy_utf8(bytes)));
  auto db = JobDatabase::connect(path, if_missing);
  if (!db) return db;
  // A new file gets 16 KiB pages: a scan's commits write a quarter as many
  // log frames (each one two writes) for the same bytes. A file that already
  // has pages keeps its size; SQLite ignores the setting then.
  if (auto size = db->exec("PRAGMA page_size = 16384"); !size) return fail(std::move(size.error()));
  // Switching a new file to WAL meets "database is locked" without SQLite
  // calling the busy handler when another process switches it at the same
  // moment; wait for it ourselves, as long as the busy timeout would.
  for (int waited_ms = 0;; waited_ms += 10) {
    // Has to follow the page size setting, because SQLite cannot change the page size of a
    // database in WAL mode.
    auto wal = db->exec("PRAGMA journal_mode = WAL");
    if (wal) break;
    if ((sqlite3_errcode(db->handle()) & 0xff) != SQLITE_BUSY || waited_ms >= kBusyTimeoutMs)
      return fail(std::move(wal.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These settings are not stored in the file, so every connection needs them again. With WAL,
  // synchronous NORMAL can lose the latest commits in a power cut but keeps the database
  // consistent. A negative cache size counts KiB: 262144 KiB is 256 MiB.
  for (const char* pragma : {"PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
                             "PRAGMA cache_size = -262144", "PRAGMA temp_store = MEMORY"}) {
    auto set = db->exec(pragma);
    if (!set) return fail(std::move(set.error()));
  }
  auto schema = apply_schema(*db, migrations());
  if (!schema) return fail(std::move(schema.error()));
  return db;
}

Result<JobDatabase> open_checked(const WritableRoots& roots, const std::filesystem::path& path,
                                 IfMissing if_missing) {
  auto target = check_target(roots, path);
  if (!target) return fail(std::move(target.error()));
  const std::filesystem::path checked = target->path;
  if (target->exists && target->type != S_IFREG)
    return fail("not a regular file: " + text::lossy_utf8(checked.native()));
  // Tested before any folder is made, so a kFail open of a missing file leaves no new folders
  // behind.
  if (!target->exists && if_missing == IfMissing::kFail)
    return fail("the file is missing: " + text::lossy_utf8(checked.native()));
  if (!target->in_folder()) {
    auto made = create_folders(roots, checked.parent_path());
    if (!made) return fail(std::move(made.error()));
  }
  return make_ready(checked, if_missing);
}

}  // namespace

Result<JobDatabase> open_job_database(const WritableRoots& roots, const std::filesystem::path& path,
                                      IfMissing if_missing) {
  auto db = open_checked(roots, path, if_missing);
  if (!db) return fail("opening the job database: " + db.error());
  // Stores the path as the caller gave it, not the checked one, so that reopen_job_database()
  // passes through the whole check again.
  db->roots_ = roots;
  db->path_ = path;
  return db;
}

// Opens a second connection to the same file. kFail turns a file deleted in the meantime into an
// error instead of a new empty database. A connection made by JobDatabase::connect() alone has no
// roots and is refused.
Result<JobDatabase> reopen_job_database(const JobDatabase& db) {
  if (db.roots_.roots.empty() || db.path_.empty())
    return fail(std::string("opening the job database: the first connection was not opened by the guard"));
  return open_job_database(db.roots_, db.path_, IfMissing::kFail);
}

Result<JobDatabase> open_job_database(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Tested before the folder is derived, since a bare name such as "jobs.db" has an empty parent
  // path.
  if (bytes.empty() || bytes.front() != '/')
    return fail(fmt::format("opening the job database: database path is not absolute: {}", text::lossy_utf8(bytes)));
  auto roots = new_writable_roots(path.parent_path());
  if (!roots) return fail("opening the job database: " + roots.error());
  return open_job_database(*roots, path, IfMissing::kCreate);
}

// Raises the log size at which SQLite checkpoints by itself and returns the old page count for
// restore_checkpoints(). With 16384-byte pages, 64 MiB is 4096 pages; an old value of 1000 is
// replaced by 4096 and returned.
int defer_checkpoints(JobDatabase& db, std::int64_t bytes) {
  const auto value = [&](std::string_view pragma) {
    auto v = db.query_int64(pragma);
    return v && *v ? **v : 0;
  };
  const std::int64_t page = value("PRAGMA page_size");
  const std::int64_t pages = page > 0 ? bytes / page : 0;
  const std::int64_t previous = value("PRAGMA wal_autocheckpoint");
  if (previous <= 0 || previous >= pages) return 0;
  sqlite3_wal_autocheckpoint(db.handle(), static_cast<int>(pages));
  return static_cast<int>(previous);
}

void restore_checkpoints(JobDatabase& db, int pages) {
  if (pages > 0) sqlite3_wal_autocheckpoint(db.handle(), pages);
}

// Changes the page cache size until the object ends; kib is positive and negated because SQLite
// reads negative sizes as KiB. The old value is remembered only if the change succeeded, so
// otherwise the destructor does nothing. The connection must outlive the hold, and nested holds
// must end in reverse order.
CacheSizeHold::CacheSizeHold(JobDatabase& db, std::int64_t kib) : db_(db) {
  auto cache = db.query_int64("PRAGMA cache_size");
  if (cache && *cache && **cache != -kib && db.exec(fmt::format("PRAGMA cache_size = {}", -kib)))
    previous_ = **cache;
}

CacheSizeHold::~CacheSizeHold() {
  if (previous_) (void)db_.exec(fmt::format("PRAGMA cache_size = {}", *previous_));
}

}  // namespace pm::db
