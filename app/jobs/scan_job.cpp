#include "app/jobs/scan_job.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/commands/scan.hpp"
#include "app/jobs/analysis.hpp"
#include "core/db/accessors.hpp"
#include "core/fs/roots.hpp"
#include "core/base/log.hpp"
#include "core/scan/driver.hpp"
#include "core/scan/entry.hpp"
#include "core/scan/settled.hpp"
#include "core/scan/summary.hpp"
#include "core/sidestore/sidestore.hpp"
#include "core/base/text.hpp"
#include "platform/linux/disk.hpp"
#include "platform/linux/mountinfo.hpp"

namespace pm::app {
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

void emit_progress(App& app, const ScanToken& token) {
  app.emit("scan-progress", scan_progress_json(snapshot_scan_progress(token)));
}

constexpr std::string_view kKeptReason = "first of its BLAKE3 group";
constexpr std::string_view kDuplicateReason = "byte-identical (BLAKE3)";

// What a file's ledger row already holds, read from the columns
// `job_id=?1 AND outcome IN ('kept','duplicate_of'), outcome, reason,
// target_file_id, target_path` from `col` on: none that can match, exactly
// the kept decision, or a duplicate_of with the right reason whose target
// decides. Only this job's kept and duplicate_of rows count; a row without
// reason never matches.
enum class Stored : std::uint8_t { none, kept, duplicate };

Stored stored_decision(const db::Statement& r, int col) {
  if (r.int64(col) == 0 || r.is_null(col + 2)) return Stored::none;
  const std::string_view outcome = r.text(col + 1);
  const std::string_view reason = r.text(col + 2);
  const bool no_target = r.is_null(col + 3), no_path = r.is_null(col + 4);
  constexpr auto kKept = db::ledger_outcome_text(db::LedgerOutcome::kept);
  constexpr auto kDuplicate = db::ledger_outcome_text(db::LedgerOutcome::duplicate_of);
  if (outcome == kKept && reason == kKeptReason && no_target && no_path) return Stored::kept;
  if (outcome == kDuplicate && reason == kDuplicateReason && !no_target && !no_path) return Stored::duplicate;
  return Stored::none;
}

// Maps, on a thread of its own, the pages of buffers the pass is about to
// fill, while it reads. Memory newly taken from the system costs a page
// fault per 4 KiB on first write, which on some machines costs more than
// what the pass then writes there. MADV_POPULATE_WRITE maps pages without
// touching their bytes, so the pass may write the buffers meanwhile; where
// the kernel lacks it (before Linux 5.14), or the thread cannot start, the
// pass takes the faults itself as before.
class PagesAhead {
 public:
  struct Buffer {
    const void* at = nullptr;
    std::size_t bytes = 0;
  };
  // `together` are filled side by side from their starts, `then` after
  // them.
  PagesAhead(std::initializer_list<Buffer> together, Buffer then) {
    constexpr std::size_t kStep = 256 << 10;
    std::size_t longest = 0;
    for (const auto& b : together) longest = std::max(longest, b.bytes);
    for (std::size_t at = 0; at < longest; at += kStep)
      for (const auto& b : together)
        if (at < b.bytes) pieces_.push_back({static_cast<const char*>(b.at) + at, std::min(kStep, b.bytes - at)});
    for (std::size_t at = 0; at < then.bytes; at += kStep)
      pieces_.push_back({static_cast<const char*>(then.at) + at, std::min(kStep, then.bytes - at)});
    try {
      thread_ = std::thread([this] { populate(); });
    } catch (const std::system_error&) {
      // The pass takes its own faults.
    }
  }
  ~PagesAhead() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

 private:
  void populate() {
    const long size = sysconf(_SC_PAGESIZE);
    const auto page = static_cast<std::uintptr_t>(size > 0 ? size : 4096);
    for (const auto& p : pieces_) {
      if (stop_.load(std::memory_order_relaxed)) return;
      // Whole pages inside the buffer only.
      const auto from = (reinterpret_cast<std::uintptr_t>(p.at) + page - 1) & ~(page - 1);
      const auto to = (reinterpret_cast<std::uintptr_t>(p.at) + p.bytes) & ~(page - 1);
      if (to <= from) continue;
      if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) return;
    }
  }

  std::vector<Buffer> pieces_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// While the pass writes, the connection's page cache is held at what it
// holds already (16 MiB at least). New ledger pages then take the memory
// of the least recently used clean pages (the files' pages the walks have
// done with) instead of memory newly taken from the system: at 100,000
// files about 5 MiB, a page fault per 4 KiB, which cost more than the
// writing itself. Dirty pages are never taken; a pass that changes more
// than the cache holds writes some pages to the log before its commit, as
// SQLite does with any full cache. Gives the size to hold in KiB, or
// nothing when the connection's own setting is no larger (a smaller
// setting already recycles).
std::optional<std::int64_t> ledger_cache_kib(db::JobDatabase& db) {
  constexpr int kLeastBytes = 16 << 20;
  int used = 0, highest = 0;
  if (sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK)
    return std::nullopt;
  auto cache = db.query_int64("PRAGMA cache_size");
  if (!cache || !*cache) return std::nullopt;
  const std::int64_t held_kib = std::max(used, kLeastBytes) / 1024;
  const std::int64_t own = **cache;
  if (own >= 0 || -own <= held_kib) return std::nullopt;
  return held_kib;
}

// Buffers for this many rows on have their pages mapped ahead (a few
// hundred KiB and up).
constexpr std::size_t kPagesAheadRows = 10'000;

// The ledger rows that bear on the pass, by file id (a file has one row at
// most): those that keep their file out (any outcome but kept and
// duplicate_of) and those that hold a decision the pass may find already
// made. Read in one walk of the ledger rather than looked up file by file.
class LedgerNotes {
 public:
  struct Note {
    std::int64_t file_id = 0;
    std::int64_t target = 0;  // of a stored duplicate_of
    std::size_t path_at = 0, path_len = 0;  // its target path, in `paths_`
    bool excluded = false;
    Stored stored = Stored::none;
  };

  [[nodiscard]] Result<void> load(db::JobDatabase& db, std::int64_t job_id) {
    auto st = db.prepare(
        "SELECT file_id, outcome IN ('kept','duplicate_of'),\n"
        "       job_id=?1 AND outcome IN ('kept','duplicate_of'), outcome, reason, target_file_id, target_path\n"
        "FROM ledger");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    // Room for every row at once rather than grown by copies, its pages
    // mapped while the rows are read.
    auto rows = db.query_int64("SELECT count(*) FROM ledger");
    if (!rows) return fail(std::move(rows.error()));
    const auto most = static_cast<std::size_t>(std::max<std::int64_t>(0, rows->value_or(0)));
    notes_.reserve(most);
    std::optional<PagesAhead> ahead;
    if (most >= kPagesAheadRows)
      ahead.emplace(std::initializer_list<PagesAhead::Buffer>{{notes_.data(), most * sizeof(Note)}},
                    PagesAhead::Buffer{});
    auto read = st->for_each_row([&](const db::Statement& r) {
      Note n;
      n.file_id = r.int64(0);
      n.excluded = r.int64(1) == 0;
      if (!n.excluded) n.stored = stored_decision(r, 2);
      if (!n.excluded && n.stored == Stored::none) return;  // as good as no row
      if (n.stored == Stored::duplicate) {
        const std::string_view path = r.text(6);
        n.target = r.int64(5);
        n.path_at = paths_.size();
        n.path_len = path.size();
        paths_.append(path);
      }
      notes_.push_back(n);
    });
    if (!read) return read;
    // Rows are mostly written in file order already.
    if (!std::is_sorted(notes_.begin(), notes_.end(), by_file))
      std::sort(notes_.begin(), notes_.end(), by_file);
    return {};
  }

  const Note* find(std::int64_t file_id) const {
    if (notes_.empty()) return nullptr;
    const auto it = std::lower_bound(notes_.begin(), notes_.end(), Note{file_id}, by_file);
    return it != notes_.end() && it->file_id == file_id ? &*it : nullptr;
  }
  // For files met in ascending id order, as a walk of the table meets
  // them: steps along the notes instead of searching them (a search per
  // file misses the cache at every step). A file met out of order is
  // searched for.
  class Cursor {
   public:
    explicit Cursor(const LedgerNotes& notes) : all_(notes) {}
    const Note* find(std::int64_t file_id) {
      if (file_id < last_) return all_.find(file_id);
      last_ = file_id;
      const auto& notes = all_.notes_;
      while (at_ < notes.size() && notes[at_].file_id < file_id) ++at_;
      return at_ < notes.size() && notes[at_].file_id == file_id ? &notes[at_] : nullptr;
    }

   private:
    const LedgerNotes& all_;
    std::size_t at_ = 0;
    std::int64_t last_ = std::numeric_limits<std::int64_t>::min();
  };
  std::string_view target_path(const Note& n) const { return std::string_view(paths_).substr(n.path_at, n.path_len); }

 private:
  static bool by_file(const Note& a, const Note& b) { return a.file_id < b.file_id; }
  std::vector<Note> notes_;
  std::string paths_;
};

// The job's sources, as the join of the files with their sources sees
// them: a file whose source is gone takes no part.
class Roots {
 public:
  [[nodiscard]] Result<void> load(db::JobDatabase& db) {
    auto st = db.prepare("SELECT id, path FROM sources");
    if (!st) return fail(std::move(st.error()));
    return st->for_each_row([&](const db::Statement& r) {
      index_[r.int64(0)] = static_cast<std::uint32_t>(paths_.size());
      paths_.emplace_back(r.text(1));
    });
  }
  std::optional<std::uint32_t> find(std::int64_t source_id) const {
    const auto it = index_.find(source_id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const std::string& operator[](std::uint32_t i) const { return paths_[i]; }

 private:
  std::vector<std::string> paths_;
  std::unordered_map<std::int64_t, std::uint32_t> index_;
};

// A file that shares its content id's hash with another: read again in full
// and ordered exactly. Its strings are kept by `Contenders`.
struct Contender {
  std::int64_t id = 0;
  std::int64_t target = 0;  // the stored duplicate_of target
  const char* at = nullptr;  // content id, rel_path, zip_entry, stored target path
  std::uint32_t cid_len = 0, rel_len = 0, entry_len = 0, target_len = 0;
  std::uint32_t source = 0;  // index into the roots
  Stored stored = Stored::none;
};

// The files whose content id may be shared, in the pass's order: content
// id, then source path, rel_path and zip_entry, byte by byte as SQLite's
// BINARY collation orders text.
class Contenders {
 public:
  Contenders(const Roots& roots, const LedgerNotes& notes) : roots_(roots), notes_(notes) {}
  // Reads the files `ids` (ascending), out of `candidates` in all.
  [[nodiscard]] Result<void> load(db::JobDatabase& db, std::int64_t job_id, std::span<const std::int64_t> ids,
                                  std::size_t candidates);

  std::size_t size() const { return order_.size(); }
  const Contender& operator[](std::size_t i) const { return rows_[order_[i]]; }
  std::string_view cid(const Contender& c) const { return {c.at, c.cid_len}; }
  std::string_view target_path(const Contender& c) const {
    return {c.at + c.cid_len + c.rel_len + c.entry_len, c.target_len};
  }
  // Where a file lives, as a duplicate's target names it: the source's
  // root joined with rel_path, and "!" and the member for a zip member.
  std::string location(const Contender& c) const {
    std::string out = text::lossy_utf8(scan::join_source_path(roots_[c.source], rel(c)));
    if (c.entry_len != 0) {
      out += '!';
      out += text::lossy_utf8(entry(c));
    }
    return out;
  }

 private:
  std::string_view rel(const Contender& c) const { return {c.at + c.cid_len, c.rel_len}; }
  std::string_view entry(const Contender& c) const { return {c.at + c.cid_len + c.rel_len, c.entry_len}; }
  bool before(const Contender& a, const Contender& b) const {
    if (const int c = cid(a).compare(cid(b)); c != 0) return c < 0;
    if (const int c = std::string_view(roots_[a.source]).compare(roots_[b.source]); c != 0) return c < 0;
    if (const int c = rel(a).compare(rel(b)); c != 0) return c < 0;
    return entry(a) < entry(b);
  }

  const Roots& roots_;
  const LedgerNotes& notes_;
  std::vector<Contender> rows_;
  std::vector<std::uint32_t> order_;
  std::string strings_;
};

Result<void> Contenders::load(db::JobDatabase& db, std::int64_t job_id, std::span<const std::int64_t> ids,
                              std::size_t candidates) {
  // A few files are looked up by id; many are picked from one walk of the
  // job's files in table order, far cheaper than a lookup each.
  const bool walk = ids.size() * 8 > candidates;
  auto st = db.prepare(walk ? "SELECT id, source_id, coalesce(blake3, 'u' || light_key), rel_path, zip_entry\n"
                              "FROM files NOT INDEXED WHERE job_id=?1"
                            : "SELECT id, source_id, coalesce(blake3, 'u' || light_key), rel_path, zip_entry\n"
                              "FROM files WHERE id IN (SELECT value FROM json_each(?1))");
  if (!st) return fail(std::move(st.error()));
  if (walk) {
    st->bind(1, job_id);
  } else {
    fmt::memory_buffer list;
    fmt::format_to(std::back_inserter(list), "[{}]", fmt::join(ids, ","));
    st->bind_text(1, std::string_view(list.data(), list.size()));
  }
  // Offsets first: the buffer grows while rows arrive.
  std::vector<std::size_t> offsets;
  rows_.reserve(ids.size());
  offsets.reserve(ids.size());
  // The walk meets files in ascending id order, as `ids` and the notes are.
  std::size_t next_id = 0;
  LedgerNotes::Cursor ledger(notes_);
  auto read = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    if (walk) {
      while (next_id < ids.size() && ids[next_id] < r.int64(0)) ++next_id;
      if (next_id == ids.size() || ids[next_id] != r.int64(0)) return {};
    }
    const auto source = roots_.find(r.int64(1));
    // Each was read as a candidate moments ago in this same transaction.
    if (!source || r.is_null(2)) return fail(fmt::format("file {} changed during the ledger pass", r.int64(0)));
    Contender c;
    c.id = r.int64(0);
    c.source = *source;
    std::string_view target_path;
    if (const auto* note = walk ? ledger.find(c.id) : notes_.find(c.id)) {
      c.stored = note->stored;
      if (c.stored == Stored::duplicate) {
        c.target = note->target;
        target_path = notes_.target_path(*note);
      }
    }
    const std::string_view cid = r.text(2), rel = r.text(3), entry = r.text(4);
    c.cid_len = static_cast<std::uint32_t>(cid.size());
    c.rel_len = static_cast<std::uint32_t>(rel.size());
    c.entry_len = static_cast<std::uint32_t>(entry.size());
    c.target_len = static_cast<std::uint32_t>(target_path.size());
    offsets.push_back(strings_.size());
    strings_.append(cid).append(rel).append(entry).append(target_path);
    rows_.push_back(c);
    return {};
  });
  if (!read) return read;
  if (rows_.size() != ids.size()) return fail("files changed during the ledger pass");
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].at = strings_.data() + offsets[i];
    order_.push_back(static_cast<std::uint32_t>(i));
  }
  std::sort(order_.begin(), order_.end(),
            [this](std::uint32_t x, std::uint32_t y) { return before(rows_[x], rows_[y]); });
  return {};
}

// What the pass writes; on a rescan usually nothing.
struct Decisions {
  std::vector<std::int64_t> kept;  // ascending
  std::vector<db::TargetedOutcome> duplicates;  // ascending by file id
  std::vector<std::string> locations;  // of heads that copies point at
};

// The candidates that share a content id with another: the first of each
// group by location is kept, the others are duplicate_of it.
[[nodiscard]] Result<void> decide_contenders(db::JobDatabase& db, std::int64_t job_id, const Roots& roots,
                                             const LedgerNotes& notes, std::span<const std::int64_t> ids,
                                             std::size_t candidates, Decisions& out) {
  Contenders all(roots, notes);
  if (auto r = all.load(db, job_id, ids, candidates); !r) return r;
  struct Duplicate {
    std::int64_t id;
    std::int64_t head;
    std::size_t location;  // index into `out.locations`
  };
  std::vector<Duplicate> duplicates;
  std::vector<std::int64_t> heads;
  const Contender* head = nullptr;
  bool head_located = false;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Contender& c = all[i];
    if (!head || all.cid(c) != all.cid(*head)) {
      head = &c;
      head_located = false;
      if (c.stored != Stored::kept) heads.push_back(c.id);
      continue;
    }
    if (!head_located) {
      out.locations.push_back(all.location(*head));
      head_located = true;
    }
    const bool same =
        c.stored == Stored::duplicate && c.target == head->id && all.target_path(c) == out.locations.back();
    if (!same) duplicates.push_back({c.id, head->id, out.locations.size() - 1});
  }
  std::sort(heads.begin(), heads.end());
  const auto middle = out.kept.insert(out.kept.end(), heads.begin(), heads.end());
  std::inplace_merge(out.kept.begin(), middle, out.kept.end());
  std::sort(duplicates.begin(), duplicates.end(), [](const Duplicate& a, const Duplicate& b) { return a.id < b.id; });
  out.duplicates.reserve(duplicates.size());
  for (const auto& d : duplicates) out.duplicates.push_back({d.id, d.head, out.locations[d.location]});
  return {};
}

// The open table `shared_hashes` works in, for up to `hashes` hashes: a
// position + 1 per slot, 0 free, twice as many slots as hashes at least.
// Zeroed by calloc, which for a table this size maps fresh zero pages
// rather than writing them (a vector would write them all at once).
class HashSlots {
 public:
  explicit HashSlots(std::size_t hashes)
      : bits_(std::bit_width(std::max<std::size_t>(hashes, 2) * 2 - 1)),
        zeroed_(static_cast<std::uint32_t*>(std::calloc(size(), sizeof(std::uint32_t)))) {
    if (!zeroed_) spare_.resize(size());
  }
  bool fits(std::size_t hashes) const { return hashes <= size() / 2; }
  int bits() const { return bits_; }
  std::span<std::uint32_t> slots() { return {zeroed_ ? zeroed_.get() : spare_.data(), size()}; }

 private:
  struct Free {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };
  std::size_t size() const { return std::size_t{1} << bits_; }
  int bits_;
  std::unique_ptr<std::uint32_t[], Free> zeroed_;
  std::vector<std::uint32_t> spare_;
};

// Which hashes another of `hashes` equals, found through an open table
// of the first position of each hash (a sort of every hash costs
// several times more). Equal hashes stop at the same entry, so the table
// holds one entry per distinct hash. `table` is used when it fits.
std::vector<bool> shared_hashes(const std::vector<std::uint64_t>& hashes, HashSlots* table) {
  std::vector<bool> shared(hashes.size());
  if (hashes.size() < 2) return shared;
  std::optional<HashSlots> own;
  if (!table || !table->fits(hashes.size())) table = &own.emplace(hashes.size());
  const int bits = table->bits();
  const auto slots = table->slots();
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const std::uint64_t h = hashes[i];
    // The hash's bits mixed into the slot: a test's hash may vary in a few
    // low bits only.
    std::size_t slot = static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
    for (;; slot = (slot + 1) & mask) {
      const std::uint32_t at = slots[slot];
      if (at == 0) {
        slots[slot] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (hashes[at - 1] == h) {
        shared[at - 1] = true;
        shared[i] = true;
        break;
      }
    }
  }
  return shared;
}

// The pass reads every candidate once with its content id only as a hash,
// in table order. A file whose hash no other candidate has is alone in its
// group (equal content ids hash alike), so it is kept; only the files that
// share a hash are read again with their names and ordered exactly, so the
// usual first scan, where nearly every file is unique, neither copies nor
// sorts names.
[[nodiscard]] Result<void> ledger_pass_body(db::JobDatabase& db, std::int64_t job_id, ContentHash hash) {
  Roots roots;
  if (auto r = roots.load(db); !r) return r;
  // Per file: its content id's hash, its id and whether its ledger row
  // already holds exactly the kept decision. Held column by column: at
  // 100,000 files every byte per file is 25 fresh pages to fault in.
  std::vector<std::uint64_t> hashes;
  std::vector<std::int64_t> ids;
  std::vector<bool> kept;
  // Every file of the job at most: the count of a whole table is cheap.
  auto n = db.query_int64("SELECT count(*) FROM files");
  if (!n) return fail(std::move(n.error()));
  const auto most = static_cast<std::size_t>(std::max<std::int64_t>(0, n->value_or(0)));
  hashes.reserve(most);
  ids.reserve(most);
  kept.reserve(most);
  std::optional<HashSlots> table;
  std::optional<PagesAhead> ahead;
  if (most >= kPagesAheadRows) {
    table.emplace(most);
    const auto slots = table->slots();
    ahead.emplace(std::initializer_list<PagesAhead::Buffer>{{ids.data(), most * sizeof(std::int64_t)},
                                                            {hashes.data(), most * sizeof(std::uint64_t)}},
                  PagesAhead::Buffer{slots.data(), slots.size_bytes()});
  }
  LedgerNotes notes;
  if (auto r = notes.load(db, job_id); !r) return r;
  // The files in rowid order (a job's rows are nearly always the whole
  // table; a walk of the index by job costs a table lookup per row).
  auto st = db.prepare(
      "SELECT id, source_id, coalesce(blake3, 'u' || light_key) FROM files NOT INDEXED WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  LedgerNotes::Cursor ledger(notes);
  // Files come in runs of one source: its lookup is made once per run.
  std::int64_t source = 0;
  bool looked_up = false, known = false;
  auto read = st->for_each_row([&](const db::Statement& r) {
    if (r.is_null(2)) return;
    if (!looked_up || r.int64(1) != source) {
      source = r.int64(1);
      known = roots.find(source).has_value();
      looked_up = true;
    }
    if (!known) return;
    const std::int64_t id = r.int64(0);
    const auto* note = ledger.find(id);
    if (note && note->excluded) return;
    hashes.push_back(hash(r.text(2)));
    ids.push_back(id);
    kept.push_back(note && note->stored == Stored::kept);
  });
  if (!read) return read;

  const std::size_t candidates = ids.size();
  const std::vector<bool> shared = shared_hashes(hashes, table ? &*table : nullptr);
  ahead.reset();
  table.reset();
  hashes = {};
  // The files to keep are gathered in place of the ids, in the same order:
  // each lands at or before its own position.
  std::vector<std::int64_t> contenders;
  std::size_t to_keep = 0;
  for (std::size_t i = 0; i < candidates; ++i) {
    if (shared[i]) {
      contenders.push_back(ids[i]);
    } else if (!kept[i]) {
      ids[to_keep++] = ids[i];
    }
  }
  ids.resize(to_keep);
  Decisions decisions;
  decisions.kept = std::move(ids);
  if (!contenders.empty()) {
    if (auto r = decide_contenders(db, job_id, roots, notes, contenders, candidates, decisions); !r) return r;
  }
  // Written in file order: the ledger's index by file then grows at its
  // end, and later walks of the ledger with its files read both in order.
  std::optional<db::CacheSizeHold> held;
  if (auto kib = ledger_cache_kib(db)) held.emplace(db, *kib);
  if (auto r = db::record_outcomes(db, job_id, decisions.kept, db::LedgerOutcome::kept, kKeptReason); !r) return r;
  return db::record_outcomes(db, job_id, decisions.duplicates, db::LedgerOutcome::duplicate_of, kDuplicateReason);
}

// Whether the connection checks foreign keys now. The statement is gone on
// return: a statement still open would hold a read transaction, in which
// the switch does nothing.
[[nodiscard]] Result<bool> foreign_keys_enforced(db::JobDatabase& db) {
  auto on = db.query_int64("PRAGMA foreign_keys");
  if (!on) return fail(std::move(on.error()));
  return *on && **on != 0;
}

[[nodiscard]] Result<void> ledger_pass_transaction(db::JobDatabase& db, std::int64_t job_id, ContentHash hash) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return fail(std::move(r.error()));
  auto body = ledger_pass_body(db, job_id, hash);
  if (!body) {
    if (!sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");
    return fail(std::move(body.error()));
  }
  if (auto r = db.exec("COMMIT"); !r) {
    if (!sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");
    return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

std::uint64_t content_hash(std::string_view cid) { return std::hash<std::string_view>{}(cid); }

Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id) {
  return run_ledger_pass(db, job_id, &content_hash);
}

Result<void> run_ledger_pass(db::JobDatabase& db, std::int64_t job_id, ContentHash hash) {
  // Every row the pass writes names a file it read itself in the same
  // transaction, and no other connection can change the files before the
  // commit (a deferred transaction whose snapshot went stale cannot take
  // the write lock), so each row's file exists by construction. The
  // foreign key's lookup into the files for every row would cost a third
  // of the writing: it is off for this transaction only, and back on
  // however the pass ends. (Inside a caller's transaction the pragma does
  // nothing, and the BEGIN fails anyway.)
  auto enforced = foreign_keys_enforced(db);
  if (!enforced) return fail(std::move(enforced.error()));
  if (*enforced) {
    if (auto r = db.exec("PRAGMA foreign_keys = OFF"); !r) return r;
  }
  auto ran = ledger_pass_transaction(db, job_id, hash);
  if (*enforced) {
    if (auto r = db.exec("PRAGMA foreign_keys = ON"); !r && ran) return r;
  }
  return ran;
}

Result<scan::ScanSummary> finish_scan(db::JobDatabase& db, std::int64_t job_id, bool complete) {
  scan::PhaseClock clock;
  // Unchanged since a complete scan: the ledger pass would write nothing
  // and the summary is the one recorded then.
  auto settled = scan::settled_summary(db, job_id);
  if (!settled) return fail(std::move(settled.error()));
  if (*settled) {
    (*settled)->summary.complete = complete;
    return std::move(**settled);
  }
  if (complete) {
    if (auto r = run_ledger_pass(db, job_id); !r) return fail(std::move(r.error()));
    clock.lap("ledger pass");
  }
  auto summary = scan::load_scan_summary(db, job_id, complete);
  clock.lap("summary");
  if (summary && complete) {
    // Without the record the next scan only runs its passes again.
    if (auto r = scan::record_settled_scan(db, job_id, *summary); !r) log_line("WARN", "scan: " + r.error());
  }
  return summary;
}

void scan_progress_ticker(App& app, const ScanToken& token, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    emit_progress(app, token);
    // Sleep in short steps so the stop is seen well within one period.
    const auto until = std::chrono::steady_clock::now() + kTick;
    while (!stop.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

scan::ScanOptions system_scan_options() {
  scan::ScanOptions o;
  o.volume_key = [](std::string_view path) { return platform::volume_key(path); };
  o.disk_query = [](std::string_view path) { return platform::query_disk_info(path); };
  return o;
}

namespace {

// A first scan writes a few tens of megabytes of log (rows, the BLAKE3
// index, ledger, dates); with SQLite's threshold of 1,000 pages that log
// would be copied into the database in the middle of the passes. The job's
// connection copies it past 64 MiB only, and once more after "scan-done".
// Commits stay as durable as before: a checkpoint only copies committed
// pages.
constexpr std::int64_t kJobCheckpointBytes = 64 << 20;

}  // namespace

void run_scan_job(App& app, AppState& s, ScanHandOver h) {
  scan::ScanOptions options = system_scan_options();
  for (const auto& folder : s.own_folders) options.own_folders.paths.push_back(folder.native());
  // The side store first; the scan runs without one when it cannot be made.
  if (auto writer = sidestore::create_side_store(s.data_roots, h.db_path, h.job_id)) {
    options.side_store = std::make_shared<sidestore::SideStoreHandle>();
    options.side_store->writer = std::move(writer);
    options.side_store->folder = sidestore::side_folder(h.db_path);
  }
  // Read-once mode stays off until the library build's staging exists.

  std::atomic<bool> stop{false};
  std::optional<std::jthread> ticker;
  try {
    ticker.emplace([&app, token = h.token, &stop] {
      pthread_setname_np(pthread_self(), "scan-progress");
      scan_progress_ticker(app, *token, stop);
    });
  } catch (const std::system_error&) {
    // No periodic progress; the last event below still goes out.
  }
  if (auto gate = s.scan_gate()) gate->wait(*h.token);

  Result<scan::ScanSummary> outcome = fail("");
  std::optional<db::JobDatabase> kept;  // open until the log is copied, after "scan-done"
  {
    auto db = db::open_job_database(s.data_roots, h.db_path);
    if (!db) {
      outcome = fail(fmt::format("opening the job database: {}", db.error()));
    } else {
      // The connection dies with the job: nothing to set back.
      (void)db::defer_checkpoints(*db, kJobCheckpointBytes);
      auto totals = scan::scan_sources(*db, h.job_id, h.sources, options, *h.token);
      if (!totals) {
        outcome = fail(std::move(totals.error()));
      } else {
        outcome = finish_scan(*db, h.job_id, totals->complete);
        if (!outcome) outcome = fail(fmt::format("finishing the scan: {}", outcome.error()));
        if (outcome && totals->complete) (void)db::put_setting(*db, h.job_id, kSettingScanComplete, "1");
      }
      kept.emplace(std::move(*db));
    }
  }
  stop.store(true);
  ticker.reset();
  emit_progress(app, *h.token);
  s.scan.clear_if(h.token);

  if (!outcome) {
    log_line("ERROR", "scan: " + outcome.error());
    app.emit("scan-error", Json(outcome.error()));
    return;
  }
  const bool complete = outcome->summary.complete;
  if (auto g = s.scan_complete.lock()) **g = complete;
  app.emit("scan-done", scan::serialize_scan_summary(*outcome));
  if (kept) {
    // Busy (another connection checkpoints) or failed: later commits copy it.
    (void)sqlite3_wal_checkpoint_v2(kept->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    kept.reset();
  }
  if (complete) {
    if (auto started = start_analysis_job(app, s); !started) app.emit("analysis-error", Json(started.error()));
  }
}

}  // namespace pm::app
