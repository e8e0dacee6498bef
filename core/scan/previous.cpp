/*
 * Keeps a source's stored rows in a hash table keyed by two names, and fills such tables and the
 * size counts from the job database. An insert grows the table first, then probes for the key's
 * slot, and a lookup walks the same probe path. Loading makes one pass over the files table and
 * sorts rows into the tables of the requested sources; counting steps through the source ids
 * instead and reads only those outside the scan.
 */
#include "core/scan/previous.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace pm::scan {

namespace {

// Mixes the two hashes asymmetrically, so swapped names usually land elsewhere. Equal hashes prove
// nothing: slot_of still compares both names.
std::uint64_t key_hash(std::string_view rel_path, std::string_view zip_entry) {
  const std::uint64_t a = std::hash<std::string_view>{}(rel_path);
  const std::uint64_t b = std::hash<std::string_view>{}(zip_entry);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

}  // namespace

// Linear probing from the hash's low bits, wrapping at the end. It needs a table that is not empty
// and has a free slot, or the loop would not end; insert_or_assign grows first and find returns
// early without rows.
std::size_t SourceRows::slot_of(std::uint64_t hash, std::string_view rel_path, std::string_view zip_entry) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t at = slots_[i];
    if (at == 0) return i;
    const Row& r = rows_[at - 1];
    if (r.hash == hash && rel_of(r) == rel_path && zip_of(r) == zip_entry) return i;
  }
}

void SourceRows::grow() {
  // At most half full, so every probe ends soon at an empty slot.
  std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
  const std::size_t mask = slots.size() - 1;
  // Row numbers stay as they are and only slots move. The keys are already distinct, so the stored
  // hash is enough and no name is compared.
  for (std::size_t n = 0; n < rows_.size(); ++n) {
    std::size_t i = rows_[n].hash & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = static_cast<std::uint32_t>(n + 1);
  }
  slots_ = std::move(slots);
}

void SourceRows::insert_or_assign(std::string_view rel_path, std::string_view zip_entry, const PreviousRow& row) {
  // Must come before slot_of, since growing moves slots. With 64 slots, 32 rows fit; the next
  // insert sees 33 * 2 = 66 > 64 and doubles to 128.
  if ((rows_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = key_hash(rel_path, zip_entry);
  const std::size_t i = slot_of(hash, rel_path, zip_entry);
  if (slots_[i] != 0) {
    rows_[slots_[i] - 1].row = row;
    return;
  }
  Row r;
  r.hash = hash;
  // An offset, not a view, because names_ may move as it grows. "a.zip" with "b.jpg" in an empty
  // buffer gives offset 0 and sizes 5 and 5; the next row starts at 10.
  r.name_at = names_.size();
  r.rel_size = static_cast<std::uint32_t>(rel_path.size());
  r.zip_size = static_cast<std::uint32_t>(zip_entry.size());
  r.row = row;
  names_.append(rel_path);
  names_.append(zip_entry);
  rows_.push_back(r);
  slots_[i] = static_cast<std::uint32_t>(rows_.size());
}

// The pointer holds only until the next insert, which may move the rows.
const PreviousRow* SourceRows::find(std::string_view rel_path, std::string_view zip_entry) const {
  if (rows_.empty()) return nullptr;
  const std::size_t i = slot_of(key_hash(rel_path, zip_entry), rel_path, zip_entry);
  return slots_[i] == 0 ? nullptr : &rows_[slots_[i] - 1].row;
}

Result<void> add_known_sizes(db::JobDatabase& db, std::int64_t job_id, std::span<const std::int64_t> scan_sources,
                             SizeCounts& counts) {
  // Only the rows of sources outside this scan count, and a rescan of every
  // source has none: find the job's other source ids by index seeks (one per
  // source) instead of reading every row of the job.
  auto next = db.prepare("SELECT source_id FROM files WHERE job_id=?1 AND source_id>?2 ORDER BY source_id LIMIT 1");
  if (!next) return std::unexpected(next.error());
  auto rows = db.prepare(
      "SELECT size FROM files WHERE job_id=?1 AND source_id=?2 AND (blake3 IS NOT NULL OR light_key IS NOT NULL)");
  if (!rows) return std::unexpected(rows.error());
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    next->reset();
    next->bind(1, job_id).bind(2, after);
    auto more = next->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto source = next->strict_int64(0);
    if (!source) return std::unexpected(source.error());
    // Moves on before the skip below, or a scanned source would be found again forever. With
    // sources 3, 5 and 9 and a scan of 5, the seeks give 3, 5, 9 and then no row, and the sizes of
    // 3 and 9 are counted.
    after = *source;
    if (std::find(scan_sources.begin(), scan_sources.end(), *source) != scan_sources.end()) continue;
    rows->reset();
    rows->bind(1, job_id).bind(2, *source);
    auto read = rows->for_each_row([&](const db::Statement& r) -> Result<void> {
      auto size = r.strict_int64(0);
      if (!size) return std::unexpected(size.error());
      count_size(counts, static_cast<std::uint64_t>(*size));
      return {};
    });
    if (!read) return read;
  }
}

Result<PreviousRows> load_previous_rows(db::JobDatabase& db, std::int64_t job_id,
                                        std::span<const std::int64_t> sources) {
  PreviousRows all;
  for (const std::int64_t source : sources) all.try_emplace(source);
  // One pass over the table in row order: reading every row of a source
  // through the (source, name) index costs a table seek per row.
  auto st = db.prepare(
      "SELECT source_id, rel_path, zip_entry, size, mtime, blake3 IS NULL AND light_key IS NOT NULL FROM files "
      "NOT INDEXED WHERE job_id=?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, job_id);
  SourceRows* rows = nullptr;
  std::int64_t rows_of = 0;
  auto read = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    if (r.column_type(0) != SQLITE_INTEGER) return {};
    const std::int64_t source = r.int64(0);
    // Neighbouring rows often share a source, so the last table found is kept. The pointer stays
    // good because no source is added to the map during the pass.
    if (!rows || rows_of != source) {
      const auto it = all.find(source);
      if (it == all.end()) return {};
      rows = &it->second;
      rows_of = source;
    }
    // The types are tested first; strict_text is called only on a mismatch, to get its error text.
    if (r.column_type(1) != SQLITE_TEXT || r.column_type(2) != SQLITE_TEXT) {
      auto bad = r.column_type(1) != SQLITE_TEXT ? r.strict_text(1) : r.strict_text(2);
      return std::unexpected(bad.error());
    }
    auto size = r.strict_int64(3);
    if (!size) return std::unexpected(size.error());
    auto mtime = r.strict_int64(4);
    if (!mtime) return std::unexpected(mtime.error());
    auto light = r.strict_int64(5);
    if (!light) return std::unexpected(light.error());
    rows->insert_or_assign(r.text(1), r.text(2), PreviousRow{*size, *mtime, *light != 0});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return all;
}

const PreviousRow* lookup_previous_row(const PreviousRows& rows, std::int64_t source_id, std::string_view rel_path,
                                       std::string_view zip_entry) {
  const auto s = rows.find(source_id);
  return s == rows.end() ? nullptr : s->second.find(rel_path, zip_entry);
}

}  // namespace pm::scan
