/*
 * Counts what became of one cloud service's export in a job and how much of its metadata reached
 * the library. build_cloud_proof finds the service's sources, loads the index of all the job's
 * files and walks the service's items once, giving each media item one status and adding it to the
 * totals, album rows and year rows. That walk also gathers the kept files behind those items, and
 * count_metadata needs the finished set, so it runs last. A failing read ends the whole proof with
 * its error, so no partly filled proof is returned.
 */
#include "core/leave_cloud/proof.hpp"

#include <algorithm>
#include <map>

#include "core/base/text.hpp"

namespace pm::leave_cloud {
namespace {

// Whether the comma-separated `list` holds `word` as one of its pieces,
// each trimmed of white space.
bool lists_word(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    if (text::trim_white_space(piece) == word) return true;
    // The last piece has been compared by now, so "a, b" tests "a" and then "b". Whole pieces are
    // compared: "date" is not found in "merged_date".
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool not_blank(const std::optional<std::string_view>& v) { return v && !text::trim_white_space(*v).empty(); }

// The standard library has no hash for pairs, and the set of merged fields needs one.
struct PairHash {
  std::size_t operator()(const std::pair<std::int64_t, std::string>& p) const {
    return std::hash<std::int64_t>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

Result<void> count_metadata(db::JobDatabase& db, std::int64_t job_id, const CloudIndex& index,
                            const SourceSet& sources, const std::unordered_set<std::int64_t>& kept,
                            TakeoutMetadata& m) {
  // An id without an item in the index counts as outside the service instead of failing.
  const auto in_service = [&](std::int64_t file_id) {
    const auto it = index.items.find(file_id);
    return it != index.items.end() && sources.contains(it->second.source_id);
  };
  // Keyed by keeper and field, so several source files giving one keeper the same field leave a
  // single entry. It must be filled before the date_effective rows are read, as they look it up.
  std::unordered_set<std::pair<std::int64_t, std::string>, PairHash> merged;
  {
    auto st = db.prepare(
        "SELECT keeper_file_id, field, source_file_id FROM merge_plan WHERE job_id=?1 AND source='takeout_json'");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) {
      // The file that gave the value decides, not the keeper, which may come from a source outside
      // the service.
      if (in_service(r.int64(2))) merged.emplace(r.int64(0), std::string(r.text(1)));
    });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    auto st = db.prepare("SELECT file_id, fixes, gps_from, caption, title FROM date_effective WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) {
      const std::int64_t id = r.int64(0);
      if (!kept.contains(id)) return;
      const bool own = in_service(id);
      const std::string_view fixes = r.text(1);
      // A date counts when the kept file is the service's own and lists takeout_date, or when a
      // merge brought it from a service file. A row meeting both conditions still adds one.
      if ((own && lists_word(fixes, "takeout_date")) ||
          (lists_word(fixes, "merged_date") && merged.contains({id, "date"})))
        ++m.dates_from_json;
      if (!r.is_null(2)) {
        const std::string_view gps_from = r.text(2);
        if ((gps_from == "takeout_json" && own) || (gps_from == "merged" && merged.contains({id, "gps"})))
          ++m.gps_from_json;
      }
      // Null and text of white space alone both count as absent.
      if (not_blank(r.is_null(3) ? std::nullopt : std::optional(r.text(3)))) ++m.captions;
      if (not_blank(r.is_null(4) ? std::nullopt : std::optional(r.text(4)))) ++m.titles;
    });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    std::unordered_set<std::string> albums;
    for (const auto& [id, item] : index.items)
      if (item.album && sources.contains(item.source_id)) albums.insert(*item.album);
    auto st = db.prepare("SELECT DISTINCT name FROM organize_albums WHERE job_id=?1 AND kind='takeout'");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) {
      if (albums.contains(std::string(r.text(0)))) ++m.albums_used;
    });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    // A null method fails this comparison in SQL, so such rows are left out along with 'none'.
    auto st = db.prepare("SELECT file_id FROM metadata_enriched WHERE job_id=?1 AND method<>'none'");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) {
      if (kept.contains(r.int64(0))) ++m.written_into_files;
    });
    if (!rows) return fail(std::move(rows.error()));
  }
  return {};
}

}  // namespace

Result<CloudProof> build_cloud_proof(db::JobDatabase& db, std::int64_t job_id, CloudService service) {
  CloudProof p;
  p.service = service;
  auto ids = sources_of_service(db, job_id, service);
  if (!ids) return fail(std::move(ids.error()));
  p.source_ids = std::move(*ids);
  const SourceSet sources(p.source_ids.begin(), p.source_ids.end());
  auto loaded = load_cloud_items(db, job_id, /*texts=*/false);
  if (!loaded) return fail(std::move(loaded.error()));
  const CloudIndex& index = *loaded;
  p.library_done = index.library_done;
  const auto elsewhere = also_elsewhere_ids(index, sources);

  std::vector<std::int64_t> ids_in_service;
  for (const auto& [id, item] : index.items)
    if (sources.contains(item.source_id)) ids_in_service.push_back(id);
  std::sort(ids_in_service.begin(), ids_in_service.end());

  std::unordered_set<std::int64_t> kept_files;
  std::map<std::string, AlbumTally> albums;
  std::map<std::optional<std::int32_t>, YearTally> years;  // nullopt sorts first; moved last below
  for (const std::int64_t id : ids_in_service) {
    const CloudItem& item = index.items.at(id);
    if (!item.media) {
      ++p.other_files;
      // Any ledger row accounts for a file that is neither photo nor video, whatever its outcome.
      // These files stay out of the total.
      if (item.outcome != Outcome::none) ++p.other_files_accounted;
      continue;
    }
    ++p.total;
    // A negative size adds nothing; cast directly, -1 would become 2^64 - 1.
    p.total_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, item.size));
    const Classified c = classify_cloud_item(index, id, sources);
    switch (c.status) {
      case CloudItemStatus::in_library: ++p.in_library; break;
      // Set-aside items are a part of in_library, counted in both, which is why the later sum
      // leaves set_aside out.
      case CloudItemStatus::set_aside:
        ++p.in_library;
        ++p.set_aside;
        break;
      case CloudItemStatus::already_had: ++p.already_had; break;
      case CloudItemStatus::same_in_cloud: ++p.same_in_cloud; break;
      case CloudItemStatus::unreadable: ++p.unreadable; break;
      case CloudItemStatus::skipped: ++p.skipped; break;
      case CloudItemStatus::missing: ++p.missing; break;
    }
    const std::uint64_t only = is_cloud_only(c, elsewhere) ? 1 : 0;
    if (c.kept) {
      p.cloud_only += only;
      const bool own_copy = c.status == CloudItemStatus::in_library || c.status == CloudItemStatus::set_aside;
      // An item with its own copy is checked under its own id, any other under the kept file's.
      // Two items standing on one verified kept file add two here, while kept_files holds that
      // file once.
      if (index.verified.contains(own_copy ? id : *c.kept)) ++p.verified;
      kept_files.insert(*c.kept);
    }
    if (item.album) {
      auto& row = albums[*item.album];
      row.album = *item.album;
      ++row.items;
      row.cloud_only += only;
    } else {
      ++p.not_in_album;
    }
    const auto year = cloud_item_year(index, id, c.kept.has_value(), c.kept);
    auto& row = years[year];
    row.year = year;
    ++row.items;
    row.cloud_only += only;
  }
  // With in_library 5 (2 of them set aside), already_had 3 and same_in_cloud 1 the total is 9; if
  // 4 are cloud-only, 5 are also elsewhere. The subtraction cannot wrap, because cloud_only grows
  // only for items with a kept file, and those have one of the statuses summed here.
  p.in_library_total = p.in_library + p.already_had + p.same_in_cloud;
  p.also_elsewhere = p.in_library_total - p.cloud_only;

  // std::map gives ascending bytes (a prefix first); the stable sort keeps
  // that order among equal counts.
  for (auto& [name, row] : albums) p.by_album.push_back(std::move(row));
  std::stable_sort(p.by_album.begin(), p.by_album.end(),
                   [](const AlbumTally& a, const AlbumTally& b) { return a.items > b.items; });
  // This tests whether a year is present, not its value, so a year 0 would keep its row.
  for (auto& [year, row] : years)
    if (year) p.by_year.push_back(row);
  if (const auto none = years.find(std::nullopt); none != years.end()) p.by_year.push_back(none->second);

  if (auto counted = count_metadata(db, job_id, index, sources, kept_files, p.metadata); !counted)
    return fail(std::move(counted.error()));
  // An export without photos or videos is not complete. Unreadable and skipped items do not
  // prevent completeness, since their fate is known.
  p.complete = p.total > 0 && p.missing == 0;
  return p;
}

}  // namespace pm::leave_cloud
