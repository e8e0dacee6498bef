#include "core/scan/store.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <span>
#include <system_error>
#include <thread>

#include "core/db/accessors.hpp"
#include "core/db/schema.hpp"
#include "core/base/log.hpp"

namespace pm::scan {
namespace {

constexpr std::string_view kFindRow =
    "SELECT id FROM files WHERE job_id=?1 AND source_id=?2 AND rel_path=?3 AND zip_entry=?4";
constexpr std::string_view kDropOld[] = {
    "DELETE FROM ledger WHERE file_id=?1",
    "DELETE FROM library_files WHERE file_id=?1",
    "DELETE FROM sidecars WHERE file_id=?1",
    "UPDATE sidecars SET matched_file_id=NULL, match_rule=NULL WHERE matched_file_id=?1",
    "DELETE FROM files WHERE id=?1",
};
constexpr std::string_view kInsertSidecar =
    "INSERT INTO sidecars(job_id, file_id, album_dir, json_name, title, photo_taken_ts, geo_lat, geo_lon, "
    "geo_alt, album_title, description) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";

void bind_real(db::Statement& st, int i, std::optional<double> v) {
  if (v) st.bind(i, *v);
  else st.bind_null(i);
}

// One column of the file inserts after job_id: whether a record gives it a
// value (null: always) and how that value is bound. The record-by-record
// insert names every column; the grouped ones name those their records
// give a value.
struct FileColumn {
  std::string_view name;
  bool (*has)(const ScannedFile&);
  void (*bind)(db::Statement&, int param, const ScannedFile&);
};

template <typename T>
bool has_value(const std::optional<T>& v) {
  return v.has_value();
}
void bind_bytes(db::Statement& st, int i, const Bytes& v) {
  st.bind_blob_ref(i, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// The columns every record gives a value must come first: a column with a
// default (zip_entry and the flags) is always named, so its default never
// stands in for a value.
constexpr FileColumn kFileColumns[] = {
    {"source_id", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.source_id); }},
    {"rel_path", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind_text_ref(i, f.rel_path); }},
    {"zip_entry", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind_text_ref(i, f.zip_entry); }},
    {"size", nullptr,
     [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, static_cast<std::int64_t>(f.size)); }},
    {"mtime", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.mtime); }},
    {"kind", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind_text_ref(i, kind_word(f.kind)); }},
    {"ext", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind_text_ref(i, f.ext); }},
    {"is_scan", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.is_scan ? 1 : 0); }},
    {"is_placeholder", nullptr,
     [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.is_placeholder ? 1 : 0); }},
    {"is_package", nullptr, [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.is_package ? 1 : 0); }},
#define PM_TEXT_COLUMN(field)                                                  \
  {#field, [](const ScannedFile& f) { return has_value(f.field); },            \
   [](db::Statement& st, int i, const ScannedFile& f) { st.bind_text_ref(i, *f.field); }}
#define PM_INT_COLUMN(field)                                                   \
  {#field, [](const ScannedFile& f) { return has_value(f.field); },            \
   [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, static_cast<std::int64_t>(*f.field)); }}
#define PM_FLAG_COLUMN(field)                                                  \
  {#field, [](const ScannedFile& f) { return has_value(f.field); },            \
   [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, *f.field ? 1 : 0); }}
#define PM_BYTES_COLUMN(field)                                                 \
  {#field, [](const ScannedFile& f) { return has_value(f.field); },            \
   [](db::Statement& st, int i, const ScannedFile& f) { bind_bytes(st, i, *f.field); }}
    PM_TEXT_COLUMN(blake3),
    PM_TEXT_COLUMN(exif_dto),
    PM_TEXT_COLUMN(exif_digitized),
    PM_INT_COLUMN(exif_tz_min),
    PM_TEXT_COLUMN(qt_date),
    PM_INT_COLUMN(qt_tz_min),
    PM_TEXT_COLUMN(make),
    PM_TEXT_COLUMN(model),
    PM_TEXT_COLUMN(serial),
    {"gps_lat", [](const ScannedFile& f) { return f.gps.has_value(); },
     [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.gps->lat); }},
    {"gps_lon", [](const ScannedFile& f) { return f.gps.has_value(); },
     [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, f.gps->lon); }},
    {"gps_alt", [](const ScannedFile& f) { return f.gps && f.gps->alt; },
     [](db::Statement& st, int i, const ScannedFile& f) { st.bind(i, *f.gps->alt); }},
    PM_INT_COLUMN(width),
    PM_INT_COLUMN(height),
    PM_INT_COLUMN(orientation),
    PM_TEXT_COLUMN(burst_id),
    PM_TEXT_COLUMN(live_photo_id),
    PM_FLAG_COLUMN(decode_ok),
    PM_FLAG_COLUMN(ends_with_eoi),
    PM_TEXT_COLUMN(embedded_payload),
    PM_BYTES_COLUMN(phash),
    PM_TEXT_COLUMN(takeout_album),
    PM_TEXT_COLUMN(album),
    PM_TEXT_COLUMN(folder_name),
    PM_TEXT_COLUMN(collection),
    PM_TEXT_COLUMN(error),
    PM_INT_COLUMN(dev),
    PM_INT_COLUMN(inode),
    PM_FLAG_COLUMN(has_exif),
    PM_FLAG_COLUMN(camera_exposure),
    PM_TEXT_COLUMN(user_comment),
    PM_TEXT_COLUMN(light_key),
    PM_BYTES_COLUMN(pixel_digest),
    PM_BYTES_COLUMN(signature),
    PM_TEXT_COLUMN(capture_id),
#undef PM_TEXT_COLUMN
#undef PM_INT_COLUMN
#undef PM_FLAG_COLUMN
#undef PM_BYTES_COLUMN
};
constexpr std::size_t kFileColumnCount = std::size(kFileColumns);
static_assert(kFileColumnCount < 64, "a column set is one bit per column");
// The columns every record names (those without `has`).
constexpr std::size_t kAlwaysNamed = 10;
static_assert([] {
  for (std::size_t i = 0; i < kFileColumnCount; ++i)
    if ((kFileColumns[i].has == nullptr) != (i < kAlwaysNamed)) return false;
  return true;
}());

// Rows per statement at most: beyond this the statements grow while the
// time per row hardly falls.
constexpr std::size_t kGroupRows = 128;

// Which columns the record gives a value (bit i: kFileColumns[i]).
std::uint64_t column_set(const ScannedFile& f) {
  std::uint64_t set = (std::uint64_t{1} << kAlwaysNamed) - 1;
  for (std::size_t i = kAlwaysNamed; i < kFileColumnCount; ++i)
    if (kFileColumns[i].has(f)) set |= std::uint64_t{1} << i;
  return set;
}

constexpr std::uint64_t kAllColumns = (std::uint64_t{1} << kFileColumnCount) - 1;

// The insert of `rows` records naming `columns` (bit i: kFileColumns[i]).
std::string file_insert_sql(std::uint64_t columns, std::size_t rows) {
  const int named = std::popcount(columns);
  std::string sql = "INSERT INTO files(job_id";
  for (std::size_t i = 0; i < kFileColumnCount; ++i)
    if (columns & (std::uint64_t{1} << i)) fmt::format_to(std::back_inserter(sql), ", {}", kFileColumns[i].name);
  sql += ") VALUES ";
  // Plain "?" takes the next number (2, 3, ...): SQLite looks the name of
  // every numbered one up in a list, which grows with the statement.
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(?1" : "(?1";
    for (int k = 0; k < named; ++k) sql += ",?";
    sql += ')';
  }
  sql += " ON CONFLICT(job_id, source_id, rel_path, zip_entry) DO NOTHING";
  return sql;
}

// Binds one record after another to the file insert naming every column
// (`kAllColumns`, one row). Bindings stay from one run to the next, and
// most of a record's optional columns are empty in every record of a scan:
// a parameter already NULL is not bound again, which saves most of the
// row's binding calls. The row's texts and bytes are bound without a copy:
// every parameter holds the current record's value or NULL, the record
// outlives the runs of its row, and the bindings are cleared when the chunk
// gives the statement back to the cache.
class FileBinder {
 public:
  explicit FileBinder(db::Statement& st) : st_(st) {}

  void bind(std::int64_t job_id, const ScannedFile& f) {
    st_.bind(1, job_id);
    for (std::size_t i = 0; i < kFileColumnCount; ++i) {
      const FileColumn& column = kFileColumns[i];
      const int param = static_cast<int>(i) + 2;
      if (!column.has || present(param, column.has(f))) column.bind(st_, param, f);
    }
  }

 private:
  // Whether parameter `i` gets a value; binds NULL when it had one before.
  bool present(int i, bool has_value) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (has_value) {
      set_ |= bit;
      return true;
    }
    if (set_ & bit) {
      st_.bind_null(i);
      set_ &= ~bit;
    }
    return false;
  }

  db::Statement& st_;
  std::uint64_t set_ = 0;  // parameters bound to a value now (bit i: ?i); all NULL at first
};

// Removes the older row of the record's place and what hangs on its id.
[[nodiscard]] Result<void> drop_older_row(db::JobDatabase& db, std::int64_t job_id, const ScannedFile& f) {
  std::int64_t old_id = 0;
  {
    auto find = db.cached(kFindRow);
    if (!find) return fail(std::move(find.error()));
    find->bind(1, job_id).bind(2, f.source_id).bind_text(3, f.rel_path).bind_text(4, f.zip_entry);
    auto id = find->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!id) return fail(std::move(id.error()));
    if (!*id) return fail("a file row conflicts but none matches its place");
    old_id = **id;
  }
  for (auto sql : kDropOld) {
    auto st = db.cached(sql);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, old_id);
    if (auto r = st->run(); !r) return fail(std::move(r.error()));
  }
  return {};
}

// The statements every record runs, borrowed from the cache for a whole
// chunk instead of looked up per record.
struct ChunkStatements {
  db::Statement insert;
  db::Statement sidecar;
};

[[nodiscard]] Result<void> store_extras(db::JobDatabase& db, db::Statement& sidecar, std::int64_t job_id,
                                        std::int64_t id, const ScannedFile& f);

[[nodiscard]] Result<void> store_one(db::JobDatabase& db, ChunkStatements& sts, FileBinder& binder,
                                     std::int64_t job_id, const ScannedFile& f) {
  auto& st = sts.insert;
  st.reset();
  binder.bind(job_id, f);
  if (auto r = st.run(); !r) return fail(std::move(r.error()));
  if (st.changes() == 0) {
    if (auto r = drop_older_row(db, job_id, f); !r) return r;
    st.reset();
    if (auto r = st.run(); !r) return fail(std::move(r.error()));
    if (st.changes() == 0) return fail("a replaced file row could not be written");
  }
  return store_extras(db, sts.sidecar, job_id, db.last_insert_rowid(), f);
}

// The ledger verdict and the sidecar row of the record stored as row `id`.
Result<void> store_extras(db::JobDatabase& db, db::Statement& side, std::int64_t job_id, std::int64_t id,
                          const ScannedFile& f) {
  if (f.verdict) {
    if (auto r = db::record_outcome(db, job_id, id, f.verdict->outcome, f.verdict->reason, std::nullopt, std::nullopt);
        !r)
      return fail(std::move(r.error()));
  }
  if (f.sidecar) {
    const auto& sc = *f.sidecar;
    side.reset();
    side.bind(1, job_id).bind(2, id).bind_text(3, sc.album_dir).bind_text(4, sc.json_name);
    side.bind_opt_text(5, sc.title).bind_opt(6, sc.photo_taken_ts);
    bind_real(side, 7, sc.geo ? std::optional(sc.geo->lat) : std::nullopt);
    bind_real(side, 8, sc.geo ? std::optional(sc.geo->lon) : std::nullopt);
    bind_real(side, 9, sc.geo ? sc.geo->alt : std::nullopt);
    side.bind_opt_text(10, sc.album_title).bind_opt_text(11, sc.description);
    if (auto r = side.run(); !r) return fail(std::move(r.error()));
  }
  return {};
}

[[nodiscard]] Result<void> store_chunk(db::JobDatabase& db, std::int64_t job_id,
                                       std::span<const ScannedFile* const> chunk) {
  static const std::string kInsertFile = file_insert_sql(kAllColumns, 1);
  ChunkStatements sts;
  auto insert = db.cached(kInsertFile);
  if (!insert) return fail(std::move(insert.error()));
  sts.insert = std::move(*insert);
  auto sidecar = db.cached(kInsertSidecar);
  if (!sidecar) return fail(std::move(sidecar.error()));
  sts.sidecar = std::move(*sidecar);
  FileBinder binder(sts.insert);
  for (const ScannedFile* f : chunk)
    if (auto r = store_one(db, sts, binder, job_id, *f); !r) return r;
  return {};
}

// Records are mostly written many rows per statement: one run of the insert
// then opens its cursors, checks its transaction and reaches the table's
// last page once for all of them, which took a first scan's writer about a
// third of its time when paid per row. Each statement names only the
// columns its records give a value: a column it leaves out stores NULL,
// as a column bound to NULL does (every column the records may leave out
// has no default), and the insert has fewer values to copy.
//
// Such a statement must give each record the id the record-by-record way
// gives it: the table's greatest id plus one, in the order of the records.
// That holds while no record meets a row already stored, as every record of
// a first scan does. A record that meets one (its row is replaced, which
// gives it the id after all the rows written before it) or any failure
// rolls the chunk back, and the chunk is written again record by record.

// The grouped inserts of one store call, prepared when first needed. The
// longest, which takes nearly every record of a long run, comes from the
// connection's cache and so serves the scan's next calls too; the shorter
// ones, for the ends of runs, are the call's own and keep the cache for
// the statements that run once per file.
class GroupedInserts {
 public:
  explicit GroupedInserts(db::JobDatabase& db) : db_(db) {}

  [[nodiscard]] Result<db::Statement*> get(std::uint64_t columns, std::size_t rows) {
    for (auto& e : entries_)
      if (e.columns == columns && e.rows == rows) return &e.statement;
    const std::string sql = file_insert_sql(columns, rows);
    auto st = rows == kGroupRows ? db_.cached(sql) : db_.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    entries_.push_back({columns, rows, std::move(*st)});
    return &entries_.back().statement;
  }

 private:
  struct Entry {
    std::uint64_t columns;
    std::size_t rows;
    db::Statement statement;
  };
  db::JobDatabase& db_;
  std::deque<Entry> entries_;  // statements stay put as entries are added
};

// Writes the chunk in grouped inserts inside the open transaction. False
// when a record met a stored row or anything failed: the caller rolls the
// chunk back and writes it record by record, which answers the failure.
[[nodiscard]] bool store_chunk_grouped(db::JobDatabase& db, GroupedInserts& inserts, std::int64_t job_id,
                                       std::span<const ScannedFile* const> chunk) {
  auto greatest = db.query_int64("SELECT coalesce(max(id), 0) FROM files");
  if (!greatest || !*greatest) return false;
  std::int64_t last_id = **greatest;
  auto sidecar = db.cached(kInsertSidecar);
  if (!sidecar) return false;
  std::vector<std::uint64_t> sets(chunk.size());
  for (std::size_t i = 0; i < chunk.size(); ++i) sets[i] = column_set(*chunk[i]);

  for (std::size_t start = 0; start < chunk.size();) {
    // A run of records naming the same columns, in statements of a power
    // of two rows each, so a few statements serve every run's length.
    std::size_t run = 1;
    while (start + run < chunk.size() && run < kGroupRows && sets[start + run] == sets[start]) ++run;
    const std::size_t rows = std::bit_floor(run);
    auto st = inserts.get(sets[start], rows);
    if (!st) return false;
    db::Statement& insert = **st;
    insert.reset();
    insert.bind(1, job_id);
    int param = 2;
    for (std::size_t r = 0; r < rows; ++r) {
      const ScannedFile& f = *chunk[start + r];
      for (std::uint64_t left = sets[start]; left; left &= left - 1)
        kFileColumns[std::countr_zero(left)].bind(insert, param++, f);
    }
    if (!insert.run()) return false;
    // Every record its row, each on the next id.
    if (insert.changes() != static_cast<int>(rows)) return false;
    if (db.last_insert_rowid() != last_id + static_cast<std::int64_t>(rows)) return false;
    for (std::size_t r = 0; r < rows; ++r)
      if (!store_extras(db, *sidecar, job_id, last_id + 1 + static_cast<std::int64_t>(r), *chunk[start + r]))
        return false;
    last_id += static_cast<std::int64_t>(rows);
    start += rows;
  }
  return true;
}

// While records are written the connection checkpoints the write-ahead log
// only once it holds 64 MiB instead of after SQLite's 1,000 pages: the index
// pages every chunk touches again are then copied into the database once
// rather than after every chunk. Commits stay as durable as before.
constexpr std::int64_t kStoreCheckpointBytes = 64 << 20;

// ... and, while the index on BLAKE3 is set aside, its page cache is held to
// 4 MiB instead of the connection's own. A chunk appends its rows to new
// table pages that nothing reads again while the scan writes; a large cache
// keeps every one of them in memory newly taken from the system (a page
// fault per 4 KiB) and out of the processor's caches, which cost a first
// scan's writer about a third of its time. 4 MiB still holds the pages a
// chunk changes in the place index, which rows reach in walk order; a chunk
// that changes more writes some pages to the log before its commit, as
// SQLite does with any full cache. The BLAKE3 index takes rows at random
// places all over it: while it is in place the large cache stays.
constexpr std::int64_t kStoreCacheKiB = 4096;
constexpr std::string_view kHashIndexInPlace =
    "SELECT count(*) FROM sqlite_schema WHERE type='index' AND name='files_blake3'";

// Both settings are the connection's own again when the call ends.
class StoreSettings {
 public:
  explicit StoreSettings(db::JobDatabase& db)
      : db_(db), previous_checkpoint_(db::defer_checkpoints(db, kStoreCheckpointBytes)) {
    auto in_place = db.query_int64(kHashIndexInPlace);
    if (!in_place || !*in_place || **in_place != 0) return;
    cache_.emplace(db, kStoreCacheKiB);
  }
  ~StoreSettings() {
    db::restore_checkpoints(db_, previous_checkpoint_);
  }
  StoreSettings(const StoreSettings&) = delete;
  StoreSettings& operator=(const StoreSettings&) = delete;

 private:
  db::JobDatabase& db_;
  int previous_checkpoint_ = 0;
  std::optional<db::CacheSizeHold> cache_;
};

// Whether a row already holds the record's place: a chunk that starts with
// a replaced file goes record by record at once, as every chunk of a rescan
// that found each file changed does.
bool place_taken(db::JobDatabase& db, std::int64_t job_id, const ScannedFile& f) {
  auto find = db.cached(kFindRow);
  if (!find) return true;
  find->bind(1, job_id).bind(2, f.source_id).bind_text_ref(3, f.rel_path).bind_text_ref(4, f.zip_entry);
  auto row = find->step();
  return !row || *row;
}

}  // namespace

Result<void> store_scanned_files(db::JobDatabase& db, std::int64_t job_id, std::span<const ScannedFile* const> files,
                                 StoreWay way) {
  if (files.empty()) return {};
  const StoreSettings settings(db);
  GroupedInserts inserts(db);
  bool grouped = way == StoreWay::grouped;
  for (std::size_t start = 0; start < files.size(); start += kStoreChunk) {
    const std::size_t end = std::min(files.size(), start + kStoreChunk);
    const auto chunk = files.subspan(start, end - start);
    auto begun = db::Transaction::begin(db, db::Transaction::Lock::deferred);
    if (!begun) return fail(std::move(begun.error()));
    // In an optional so that a failed grouped try rolls back and begins again.
    std::optional<db::Transaction> tx(std::move(*begun));
    if (grouped && !place_taken(db, job_id, *chunk.front())) {
      if (store_chunk_grouped(db, inserts, job_id, chunk)) {
        if (auto r = tx->commit(); r) continue;
      }
      tx.reset();  // rolled back
      auto r = db::Transaction::begin(db, db::Transaction::Lock::deferred);
      if (!r) return fail(std::move(r.error()));
      tx.emplace(std::move(*r));
    }
    // Once a chunk met stored rows, the rest of the call is likely to meet
    // them too.
    grouped = false;
    if (auto r = store_chunk(db, job_id, chunk); !r) return fail(std::move(r.error()));
    if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
  }
  return {};
}

Result<void> store_scanned_files(db::JobDatabase& db, std::int64_t job_id, std::vector<ScannedFile>& files,
                                 StoreWay way) {
  std::vector<const ScannedFile*> refs;
  refs.reserve(files.size());
  for (const auto& f : files) refs.push_back(&f);
  if (auto r = store_scanned_files(db, job_id, refs, way); !r) return r;
  files.clear();
  return {};
}

bool hash_index_aside_pays(std::uint64_t new_rows, std::uint64_t table_rows) {
  return new_rows >= kHashIndexAsideRows && new_rows > table_rows;
}

// Chunks under glibc's 128 KiB threshold for separate mappings come from
// the calling thread's heap, and freed they stay there for its next
// allocations. The fence, held until the build ends, keeps the freed chunks
// from merging into the heap's top, which the allocator gives back to the
// system (and so to fresh pages again).
class HashIndexAside::WarmMemory {
 public:
  static constexpr std::size_t kChunk = 64 << 10;
  static constexpr std::size_t kBytesPerRow = 352;
  static constexpr std::size_t kMaxBytes = std::size_t{128} << 20;

  explicit WarmMemory(std::uint64_t rows) {
    const std::uint64_t bytes = std::min<std::uint64_t>(rows, kMaxBytes / kBytesPerRow) * kBytesPerRow;
    chunks_.reserve(static_cast<std::size_t>(bytes / kChunk));
    for (std::uint64_t taken = kChunk; taken <= bytes; taken += kChunk) {
      void* chunk = std::malloc(kChunk);
      if (!chunk) break;
      chunks_.push_back(chunk);
    }
    fence_ = std::malloc(64);
    if (chunks_.empty()) return;
    try {
      toucher_ = std::thread([this] { touch(); });
    } catch (const std::system_error& e) {
      log_line("WARN", fmt::format("memory for the BLAKE3 index is not touched ahead: {}", e.what()));
    }
  }
  ~WarmMemory() {
    give_back();
    std::free(fence_);
  }
  WarmMemory(const WarmMemory&) = delete;
  WarmMemory& operator=(const WarmMemory&) = delete;

  // Frees the chunks for the build to take (the fence stays); a touch still
  // under way stops first.
  void give_back() {
    stop_.store(true, std::memory_order_relaxed);
    if (toucher_.joinable()) toucher_.join();
    for (void* chunk : chunks_) std::free(chunk);
    chunks_.clear();
  }

 private:
  // SQLite reads the table's pages into its cache and writes the index's
  // pages out of it through the kernel. On some virtual machines the
  // kernel's first copy into or out of a page costs a fault of its own even
  // when the process has touched it (about as much as the process's first
  // touch), so the kernel also writes every chunk, with zeros read from
  // /dev/zero. Without it only the process's side is warm.
  void touch() {
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const int zeros = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    for (void* chunk : chunks_) {
      if (stop_.load(std::memory_order_relaxed)) break;
      for (std::size_t at = 0; at < kChunk; at += step) static_cast<volatile char*>(chunk)[at] = 0;
      if (zeros >= 0) (void)!::read(zeros, chunk, kChunk);
    }
    if (zeros >= 0) ::close(zeros);
  }

  std::vector<void*> chunks_;
  void* fence_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread toucher_;
};

HashIndexAside::HashIndexAside() = default;
HashIndexAside::HashIndexAside(db::JobDatabase* db) : db_(db) {}
HashIndexAside::HashIndexAside(HashIndexAside&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), warm_(std::move(other.warm_)) {}

Result<HashIndexAside> HashIndexAside::drop(db::JobDatabase& db, std::uint64_t expected_rows) {
  if (auto r = db.exec("DROP INDEX IF EXISTS files_blake3"); !r) return fail(std::move(r.error()));
  HashIndexAside aside(&db);
  if (expected_rows > 0) aside.warm_ = std::make_unique<WarmMemory>(expected_rows);
  return aside;
}

Result<void> HashIndexAside::restore() {
  if (!db_) return {};
  if (warm_) warm_->give_back();
  auto made = db_->exec(db::kFilesHashIndex);
  if (!made) return fail(fmt::format("building the files index on BLAKE3 again: {}", made.error()));
  db_ = nullptr;
  warm_.reset();
  return {};
}

HashIndexAside::~HashIndexAside() {
  if (auto r = restore(); !r) log_line("WARN", r.error());
}

}  // namespace pm::scan
