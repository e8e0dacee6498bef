#include "core/scan/previous.hpp"

#include <algorithm>
#include <functional>

namespace pm::scan {

std::size_t RowKeyHash::operator()(const RowKey& k) const {
  const std::size_t a = std::hash<std::string>{}(k.rel_path);
  const std::size_t b = std::hash<std::string>{}(k.zip_entry);
  return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

Result<void> add_known_sizes(db::JobDatabase& db, std::int64_t job_id, std::span<const std::int64_t> scan_sources,
                             SizeCounts& counts) {
  auto st = db.prepare(
      "SELECT source_id, size FROM files WHERE job_id=?1 AND (blake3 IS NOT NULL OR light_key IS NOT NULL)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, job_id);
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    auto source = st->strict_int64(0);
    if (!source) return std::unexpected(source.error());
    auto size = st->strict_int64(1);
    if (!size) return std::unexpected(size.error());
    if (std::find(scan_sources.begin(), scan_sources.end(), *source) != scan_sources.end()) continue;
    count_size(counts, static_cast<std::uint64_t>(*size));
  }
}

Result<PreviousRows> load_previous_rows(db::JobDatabase& db, std::int64_t job_id,
                                        std::span<const std::int64_t> sources) {
  PreviousRows all;
  auto st = db.prepare(
      "SELECT rel_path, zip_entry, size, mtime, blake3 IS NULL AND light_key IS NOT NULL FROM files WHERE "
      "job_id=?1 AND source_id=?2");
  if (!st) return std::unexpected(st.error());
  for (const std::int64_t source : sources) {
    SourceRows rows;
    st->reset();
    st->bind(1, job_id).bind(2, source);
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto rel = st->strict_text(0);
      if (!rel) return std::unexpected(rel.error());
      auto entry = st->strict_text(1);
      if (!entry) return std::unexpected(entry.error());
      auto size = st->strict_int64(2);
      if (!size) return std::unexpected(size.error());
      auto mtime = st->strict_int64(3);
      if (!mtime) return std::unexpected(mtime.error());
      auto light = st->strict_int64(4);
      if (!light) return std::unexpected(light.error());
      rows.insert_or_assign(RowKey{std::move(*rel), std::move(*entry)}, PreviousRow{*size, *mtime, *light != 0});
    }
    all.insert_or_assign(source, std::move(rows));
  }
  return all;
}

const PreviousRow* lookup_previous_row(const PreviousRows& rows, std::int64_t source_id, const std::string& rel_path,
                                     const std::string& zip_entry) {
  const auto s = rows.find(source_id);
  if (s == rows.end()) return nullptr;
  const auto r = s->second.find(RowKey{rel_path, zip_entry});
  return r == s->second.end() ? nullptr : &r->second;
}

}  // namespace pm::scan
