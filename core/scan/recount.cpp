#include "core/scan/recount.hpp"

#include <unordered_map>

namespace pm::scan {

Result<Recounted> recount_sources(db::JobDatabase& db, const std::vector<Source>& sources) {
  if (sources.empty()) return Recounted{};
  // One walk of the table for every source at once; only the rows that are
  // placeholders or packages are grouped. A source without any has none of
  // either and holds neither. The same walk looks for rows in a Takeout
  // album folder, which it hands on; there are none in most trees, so it
  // yields no row at all.
  struct Counts {
    std::int64_t placeholders = 0;
    std::int64_t packages = 0;
  };
  std::unordered_map<std::int64_t, Counts> counts;
  Recounted out{false};
  {
    auto st = db.prepare(
        "SELECT source_id, is_placeholder=1, is_package=1, takeout_album IS NOT NULL FROM files NOT INDEXED "
        "WHERE is_placeholder=1 OR is_package=1 OR takeout_album IS NOT NULL");
    if (!st) return fail(std::move(st.error()));
    auto read = st->for_each_row([&](const db::Statement& r) {
      if (r.int64(3) != 0) out.takeout_files = true;
      const std::int64_t placeholder = r.int64(1), package = r.int64(2);
      if (placeholder == 0 && package == 0) return;
      auto& c = counts[r.int64(0)];
      c.placeholders += placeholder;
      c.packages += package;
    });
    if (!read) return fail(std::move(read.error()));
  }
  auto st = db.prepare(
      "UPDATE sources SET placeholder_count=?2, package_count=?3, read_only = read_only OR kind='icloud' OR ?4 "
      "WHERE id=?1");
  if (!st) return fail(std::move(st.error()));
  for (const auto& s : sources) {
    const auto it = counts.find(s.id);
    const Counts c = it == counts.end() ? Counts{} : it->second;
    st->reset();
    st->bind(1, s.id).bind(2, c.placeholders).bind(3, c.packages).bind(4, it == counts.end() ? 0 : 1);
    if (auto r = st->run(); !r) return fail(std::move(r.error()));
  }
  return out;
}

}  // namespace pm::scan
