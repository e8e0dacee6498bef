#include "core/scan/previous.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace pm::scan {

std::size_t RowKeyHash::operator()(const RowKeyView& k) const {
  const std::size_t a = std::hash<std::string_view>{}(k.rel_path);
  const std::size_t b = std::hash<std::string_view>{}(k.zip_entry);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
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
    if (!rows || rows_of != source) {
      const auto it = all.find(source);
      if (it == all.end()) return {};
      rows = &it->second;
      rows_of = source;
    }
    auto rel = r.strict_text(1);
    if (!rel) return std::unexpected(rel.error());
    auto entry = r.strict_text(2);
    if (!entry) return std::unexpected(entry.error());
    auto size = r.strict_int64(3);
    if (!size) return std::unexpected(size.error());
    auto mtime = r.strict_int64(4);
    if (!mtime) return std::unexpected(mtime.error());
    auto light = r.strict_int64(5);
    if (!light) return std::unexpected(light.error());
    rows->insert_or_assign(RowKey{std::move(*rel), std::move(*entry)}, PreviousRow{*size, *mtime, *light != 0});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return all;
}

const PreviousRow* lookup_previous_row(const PreviousRows& rows, std::int64_t source_id, const std::string& rel_path,
                                     const std::string& zip_entry) {
  const auto s = rows.find(source_id);
  if (s == rows.end()) return nullptr;
  const auto r = s->second.find(RowKeyView{rel_path, zip_entry});
  return r == s->second.end() ? nullptr : &r->second;
}

}  // namespace pm::scan
