/*
 * Loads what a job's database knows about its files into one in-memory CloudIndex, then works out
 * from it which photos and videos of a cloud service have no counterpart in the job's other
 * sources. cloud_only_page runs the whole path: it finds the service's sources, loads the index,
 * collects the ids also present elsewhere, classifies the service's media in id order and returns
 * one slice. The helpers behind it read the index alone and never go back to the database. File
 * ids tie the index's tables together, and the lookups that use at() throw for an id the index
 * does not hold.
 */
#include "core/leave_cloud/items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace pm::leave_cloud {
namespace {

// Maps the ledger's stored word to the enum. An unknown word becomes Outcome::other, which
// classify_cloud_item treats like a file without any outcome, so a new word has to be added here
// before it has an effect.
Outcome outcome_of(std::string_view text) {
  static constexpr struct {
    std::string_view word;
    Outcome outcome;
  } kWords[] = {
      {"kept", Outcome::kept},
      {"set_aside", Outcome::set_aside},
      {"unreadable", Outcome::unreadable},
      {"skipped", Outcome::skipped},
      {"skipped_non_media", Outcome::skipped_non_media},
      {"duplicate_of", Outcome::duplicate_of},
      {"merged_into", Outcome::merged_into},
  };
  for (const auto& w : kWords)
    if (w.word == text) return w.outcome;
  return Outcome::other;
}

// The text after the last "/" or "\" (the whole text when neither occurs).
std::string last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  // "Album/IMG_1.jpg" gives "IMG_1.jpg"; a path that ends in a separator gives an empty string.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Asks belongs_to for each service in turn instead of keeping a second mapping, so the two cannot
// disagree.
std::optional<CloudService> service_of_kind(SourceKind kind) {
  for (const auto s : {CloudService::google_photos, CloudService::amazon_photos, CloudService::icloud})
    if (belongs_to(kind, s)) return s;
  return std::nullopt;
}

}  // namespace

std::string_view service_id(CloudService service) {
  switch (service) {
    case CloudService::google_photos: return "google_photos";
    case CloudService::amazon_photos: return "amazon_photos";
    case CloudService::icloud: return "icloud";
  }
  return "";
}

std::string_view service_label(CloudService service) {
  switch (service) {
    case CloudService::google_photos: return "Google Photos";
    case CloudService::amazon_photos: return "Amazon Photos";
    case CloudService::icloud: return "iCloud Photos";
  }
  return "";
}

// Decides which source kinds count as a service's export. Both the lookup of one source and the
// listing of a service's sources go through it, so a kind not named here is treated as no cloud
// source by both.
bool belongs_to(SourceKind kind, CloudService service) {
  switch (service) {
    case CloudService::google_photos: return kind == SourceKind::takeout_zip || kind == SourceKind::takeout_folder;
    case CloudService::amazon_photos: return kind == SourceKind::amazon;
    case CloudService::icloud: return kind == SourceKind::icloud;
  }
  return false;
}

// Fails with different messages for a source that exists but is no cloud export and for an id the
// job does not have.
Result<CloudService> cloud_service_of_source(db::JobDatabase& db, std::int64_t job_id, std::int64_t source_id) {
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  for (const auto& s : *sources) {
    if (s.id != source_id) continue;
    if (auto service = service_of_kind(s.kind)) return *service;
    return fail(fmt::format("source {} is a {} and not a cloud export", source_id, source_kind_text(s.kind)));
  }
  return fail(fmt::format("no source {} in this job", source_id));
}

// A service without sources gives an empty list, not an error.
Result<std::vector<std::int64_t>> sources_of_service(db::JobDatabase& db, std::int64_t job_id, CloudService service) {
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  std::vector<std::int64_t> out;
  for (const auto& s : *sources)
    if (belongs_to(s.kind, service)) out.push_back(s.id);
  return out;
}

// Fills the index with one query per block, so each statement is gone before the next is prepared.
// The first failing query ends the load and its error is returned, never a partly filled index.
// With texts false, file names and library paths are left out, while albums, dates and outcomes
// are still read.
Result<CloudIndex> load_cloud_items(db::JobDatabase& db, std::int64_t job_id, bool texts) {
  CloudIndex index;
  {
    // Sized once: growing a map of a million items rehashes it twenty times.
    auto st = db.prepare("SELECT count(*) FROM files WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto n = st->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!n) return fail(std::move(n.error()));
    index.items.reserve(static_cast<std::size_t>(n->value_or(0)));
  }
  {
    // The LEFT JOIN keeps files that have no ledger row; their outcome reads as null and becomes
    // Outcome::none.
    auto st = db.prepare(
        "SELECT f.id, f.source_id, f.kind, f.size, f.rel_path, f.zip_entry, f.album, f.best_date, l.outcome, "
        "l.target_file_id FROM files f LEFT JOIN ledger l ON l.file_id=f.id WHERE f.job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) {
      CloudItem item;
      item.source_id = r.int64(1);
      const std::string_view kind = r.text(2);
      item.media = kind == "photo" || kind == "video";
      item.size = r.int64(3);
      if (texts) {
        const std::string_view zip_entry = r.text(5);
        // A file with a recorded zip entry takes its name from that entry, otherwise from
        // rel_path.
        item.name = last_component(zip_entry.empty() ? r.text(4) : zip_entry);
      }
      item.album = r.opt_text(6);
      if (!r.is_null(7)) {
        // Kept apart from best_year because a date text can be present and still yield no year.
        item.has_best_date = true;
        item.best_year = year_of_date_text(r.text(7));
      }
      item.outcome = r.is_null(8) ? Outcome::none : outcome_of(r.text(8));
      item.target = r.opt_int64(9);
      index.items.emplace(r.int64(0), std::move(item));
    });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    auto st = db.prepare("SELECT file_id, dest_path FROM library_files WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) {
      index.copies.insert(r.int64(0));
      if (texts) index.library_paths.emplace(r.int64(0), std::string(r.text(1)));
    });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    auto st = db.prepare("SELECT file_id, date FROM date_effective WHERE job_id=?1 AND date IS NOT NULL");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    // An entry is stored even when its text yields no year. That matters to cloud_item_year, which
    // stops at the first entry it finds.
    auto rows = st->for_each_row(
        [&](const db::Statement& r) { index.effective_dates[r.int64(0)] = DateYear{year_of_date_text(r.text(1))}; });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    auto st = db.prepare("SELECT file_id, '' FROM library_verified WHERE job_id=?1 AND ok=1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto rows = st->for_each_row([&](const db::Statement& r) { index.verified.insert(r.int64(0)); });
    if (!rows) return fail(std::move(rows.error()));
  }
  {
    auto st = db.prepare("SELECT count(*) FROM apply_runs WHERE job_id=?1 AND state='done'");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto n = st->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!n) return fail(std::move(n.error()));
    // One finished run is enough. From then on classify_cloud_item believes in a library copy only
    // when library_files lists it.
    index.library_done = n->value_or(0) > 0;
  }
  {
    auto st = db.prepare(
        "SELECT m.group_id, m.file_id FROM analysis_members m JOIN analysis_groups g ON g.id=m.group_id "
        "WHERE g.job_id=?1 AND g.class IN ('duplicate','same_photo','resaved','smaller_copy')");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    // An ordered map, so the groups come out by ascending group id; the ids themselves are then
    // dropped.
    std::map<std::int64_t, std::vector<std::int64_t>> groups;
    auto rows = st->for_each_row([&](const db::Statement& r) { groups[r.int64(0)].push_back(r.int64(1)); });
    if (!rows) return fail(std::move(rows.error()));
    index.duplicate_groups.reserve(groups.size());
    for (auto& [id, members] : groups) index.duplicate_groups.push_back(std::move(members));
  }
  return index;
}

// Collects ids with a counterpart outside the service: every file from another source, the target
// such a file points to, and all members of a duplicate group that reaches outside. If cloud file
// 7 shares a group with file 12 from another source, both ids are added.
std::unordered_set<std::int64_t> also_elsewhere_ids(const CloudIndex& index, const SourceSet& service_sources) {
  std::unordered_set<std::int64_t> out;
  for (const auto& [id, item] : index.items) {
    if (service_sources.contains(item.source_id)) continue;
    out.insert(id);
    if (item.target) out.insert(*item.target);
  }
  for (const auto& group : index.duplicate_groups) {
    const bool outside = std::any_of(group.begin(), group.end(), [&](std::int64_t m) {
      const auto it = index.items.find(m);
      // A member missing from the index says nothing about where it came from, so it does not
      // count as outside.
      return it != index.items.end() && !service_sources.contains(it->second.source_id);
    });
    if (outside) out.insert(group.begin(), group.end());
  }
  return out;
}

std::vector<std::int64_t> service_media_ids(const CloudIndex& index, const SourceSet& service_sources) {
  std::vector<std::int64_t> ids;
  for (const auto& [id, item] : index.items)
    if (item.media && service_sources.contains(item.source_id)) ids.push_back(id);
  // The hash map has no useful order. Sorting makes the sequence repeatable, which paging by
  // offset depends on.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Returns the item's status and, where there is one, the id of the file that stands for it in the
// library. An empty result means that the recorded outcome cannot be backed up: there is no usable
// outcome, the target is missing or not kept, or a finished build has no copy. file_id must be in
// the index.
Classified classify_cloud_item(const CloudIndex& index, std::int64_t file_id, const SourceSet& service_sources) {
  const CloudItem& item = index.items.at(file_id);
  const auto has_copy = [&](std::int64_t id) { return index.copies.contains(id); };
  switch (item.outcome) {
    case Outcome::kept:
      // Before a build has finished, the plan's word counts; after it, only
      // a copy that exists does.
      if (index.library_done && !has_copy(file_id)) return {};
      return {CloudItemStatus::in_library, file_id};
    case Outcome::set_aside:
      if (index.library_done && !has_copy(file_id)) return {};
      // Names the target as the counterpart if one is recorded, otherwise the file itself. The
      // copy check above still concerns the file's own id, not the target's.
      return {CloudItemStatus::set_aside, item.target.value_or(file_id)};
    case Outcome::unreadable: return {CloudItemStatus::unreadable, std::nullopt};
    case Outcome::skipped:
    case Outcome::skipped_non_media: return {CloudItemStatus::skipped, std::nullopt};
    case Outcome::duplicate_of:
    case Outcome::merged_into: {
      if (!item.target) return {};
      const auto t = index.items.find(*item.target);
      // Follows a single step only: a target that is itself a duplicate of something else gives an
      // empty result.
      if (t == index.items.end() || t->second.outcome != Outcome::kept) return {};
      if (index.library_done && !has_copy(*item.target)) return {};
      // If 7 is a duplicate of 12 and 12 is kept, the answer is same_in_cloud when 12 comes from
      // this service and already_had when it comes from another source.
      if (service_sources.contains(t->second.source_id)) return {CloudItemStatus::same_in_cloud, *item.target};
      return {CloudItemStatus::already_had, *item.target};
    }
    case Outcome::none:
    case Outcome::other: return {};
  }
  return {};
}

// Tests the kept id, not the file's own, against the elsewhere set. already_had is no candidate
// because its kept file comes from another source by definition.
bool is_cloud_only(const Classified& c, const std::unordered_set<std::int64_t>& elsewhere) {
  const bool candidate = c.status == CloudItemStatus::in_library || c.status == CloudItemStatus::set_aside ||
                         c.status == CloudItemStatus::same_in_cloud;
  return candidate && c.kept && !elsewhere.contains(*c.kept);
}

// Looks at the file's own effective date first, then the kept file's if use_kept is set, and last
// at the file's own best date. The first effective entry found decides, even when its year is
// empty.
std::optional<std::int32_t> cloud_item_year(const CloudIndex& index, std::int64_t file_id, bool use_kept,
                                            std::optional<std::int64_t> kept) {
  if (const auto it = index.effective_dates.find(file_id); it != index.effective_dates.end()) return it->second.year;
  if (use_kept && kept)
    if (const auto it = index.effective_dates.find(*kept); it != index.effective_dates.end()) return it->second.year;
  const CloudItem& item = index.items.at(file_id);
  return item.has_best_date ? item.best_year : std::nullopt;
}

// Reads the first four characters, of which a leading sign takes one: "2019-07-04" gives 2019 and
// "-044" gives -44. A shorter text, or any other character among the four, such as the dash in
// "19-05", gives none.
std::optional<std::int32_t> year_of_date_text(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  const std::string_view head = text.substr(0, 4);
  std::size_t i = 0;
  bool negative = false;
  if (head[0] == '+' || head[0] == '-') {
    negative = head[0] == '-';
    i = 1;
  }
  std::int32_t value = 0;
  for (; i < head.size(); ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    value = value * 10 + (head[i] - '0');
  }
  return negative ? -value : value;
}

// Loads and indexes the whole job for every call, so a small page costs nearly as much as a large
// one.
Result<std::vector<CloudOnlyItem>> cloud_only_page(db::JobDatabase& db, std::int64_t job_id, CloudService service,
                                                   std::uint64_t offset, std::uint64_t limit) {
  limit = std::min(limit, kMaxCloudOnlyPage);
  auto ids = sources_of_service(db, job_id, service);
  if (!ids) return fail(std::move(ids.error()));
  const SourceSet sources(ids->begin(), ids->end());
  auto index = load_cloud_items(db, job_id);
  if (!index) return fail(std::move(index.error()));
  const auto elsewhere = also_elsewhere_ids(*index, sources);
  std::vector<CloudOnlyItem> out;
  // The size check in the loop runs after a row is added, so without this return a limit of 0
  // would yield one row.
  if (limit == 0) return out;
  std::uint64_t skipped = 0;
  for (const std::int64_t id : service_media_ids(*index, sources)) {
    const Classified c = classify_cloud_item(*index, id, sources);
    if (!is_cloud_only(c, elsewhere)) continue;
    // The offset counts matching rows, not all media: with matches 4, 9, 11, 15 and 20, offset 2
    // and limit 2 return 11 and 15.
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    const CloudItem& item = index->items.at(id);
    CloudOnlyItem row;
    row.file_id = id;
    row.name = item.name;
    row.album = item.album;
    row.size = item.size;
    // A same_in_cloud item is represented by its kept file, so the library path is looked up under
    // that id; the other statuses use the item's own. Without a recorded path, library_path keeps
    // its default.
    const std::int64_t copy_of = c.status == CloudItemStatus::same_in_cloud ? *c.kept : id;
    if (const auto p = index->library_paths.find(copy_of); p != index->library_paths.end()) row.library_path = p->second;
    row.year = cloud_item_year(*index, id, true, c.kept);
    out.push_back(std::move(row));
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace pm::leave_cloud
