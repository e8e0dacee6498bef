// The planner reads every kept file once, in primary-then-file order, so an
// asset's members arrive together and the asset is built in one pass. All
// decisions are made in memory; the transaction at the end only deletes the
// old plan and inserts the new one, so a failure anywhere before it leaves
// the stored plan untouched.
//
// Placement is fixed before any folder is known: collections win over
// everything, then undated assets, then named groups (folder or album name
// within one calendar year), and the rest are clustered by time and place.
// Events are keyed by what survives a rescan (the year and folded name, or
// the smallest primary file id of a cluster), which is what renames hang on.
#include "core/organize/planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/base/safe_name.hpp"
#include "core/base/text.hpp"
#include "core/db/connection.hpp"
#include "core/dates/names.hpp"
#include "core/organize/cluster.hpp"
#include "core/organize/event_names.hpp"
#include "core/organize/file_names.hpp"
#include "core/organize/geo.hpp"
#include "core/organize/plan_asset.hpp"
#include "core/repair/effective.hpp"
#include "core/sources/source.hpp"

namespace pm::organize {
namespace {

// A span of 61 days or more makes a named group a long album.
constexpr std::int64_t kLongAlbumSeconds = 5'270'400;
constexpr std::size_t kMaxSamples = 6;
// Rows of one plan insert statement (five parameters each).
constexpr std::size_t kRowsPerInsert = 64;

enum class Placement : std::uint8_t { month, event, collection, undated };

// Kept small: one per kept asset, alive while the files are named. A
// collection's folder goes straight into the asset's folder.
struct AssetPlace {
  Placement placement = Placement::month;
  std::size_t event = 0;  // index into the pending events when an event
};

struct PendingEvent {
  std::string key;
  std::string name;
  std::vector<std::size_t> assets;
  std::optional<std::string> place;
  std::optional<std::string> existing_folder;
  std::string source;
  // Filled once names and renames are known.
  std::optional<std::string> folder;
  bool renamed = false;
};

bool starts_char(std::string_view s, std::size_t at) {
  return at == s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// A stored date text: a date-time, cut to 19 bytes when longer (a zone or a
// fraction behind it), else its first 10 bytes as a day; undated otherwise.
std::optional<dates::DateTime> parse_plan_date(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.size() > 19 && starts_char(s, 19)) s = s.substr(0, 19);
  if (auto dt = dates::parse_stored_date_time(s)) return dt;
  const std::string_view whole = *text;
  if (whole.size() == 10 || (whole.size() > 10 && starts_char(whole, 10)))
    return dates::parse_stored_date_time(fmt::format("{} 00:00:00", whole.substr(0, 10)));
  return std::nullopt;
}

// A folder, album or collection value tidied; blank counts as none.
std::optional<std::string> clean_group_value(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  std::string cleaned = dates::safe_file_name(*raw);
  if (text::trim_white_space(cleaned).empty()) return std::nullopt;
  return cleaned;
}

std::string last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string year_text(const dates::DateTime& dt) { return format_datetime(dt).substr(0, 4); }
std::string day_text(const dates::DateTime& dt) { return format_datetime(dt).substr(0, 10); }
std::string month_folder(const dates::DateTime& dt) {
  return fmt::format("{:04}/{:04}-{:02}", dt.year, dt.year, dt.month);
}

// A library path inside an event folder: "YYYY/YYYY-MM-DD Name/...".
std::optional<std::string> event_folder_of(std::string_view path) {
  const auto first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view year = path.substr(0, first);
  const std::string_view folder = path.substr(first + 1, second - first - 1);
  if (year.size() != 4 || !std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (folder.size() < 12 || folder[10] != ' ') return std::nullopt;
  return std::string(path.substr(0, second));
}

// The rows come in file id order, a plain scan of `files` with no sort:
// the sort by primary that grouping seems to need would hold every row in
// SQLite's sorter at once, the largest single cost in memory on a big job.
// An asset's members still arrive in ascending file id, so its first row is
// its lowest file id, and the assets are put in primary order afterwards.
// The unary "+" keeps SQLite from walking the job's files through the hash
// index, in hash order, and sorting them again.
// Folder, album and collection values repeat across a folder's files:
// each distinct text is tidied once.
class CleanedValues {
 public:
  explicit CleanedValues(TextPool& pool) : pool_(pool) {}

  OptText get(std::optional<std::string_view> raw) {
    if (!raw) return std::nullopt;
    auto it = seen_.find(*raw);
    if (it == seen_.end()) {
      const auto cleaned = clean_group_value(raw);
      it = seen_.emplace(pool_.add(*raw), cleaned ? OptText(pool_.intern(*cleaned)) : OptText()).first;
    }
    return it->second;
  }

 private:
  TextPool& pool_;
  std::unordered_map<std::string_view, OptText> seen_;
};

// The group values are held by `texts`.
Result<std::vector<PlanAsset>> read_assets(db::JobDatabase& db, std::int64_t job_id,
                                           const std::map<std::int64_t, std::string>& labels, TextPool& texts,
                                           KeptFilesDigest& kept) {
  // A dangling primary (an asset row whose primary file is gone) falls back
  // to the file itself, so no kept file is ever left out of the plan.
  auto st = db.prepare(
      "SELECT f.id, f.rel_path, f.zip_entry, lf.dest_path, p.id, p.source_id, p.rel_path, p.zip_entry, "
      "coalesce(dp.date, p.best_date, df.date, f.best_date), p.gps_lat, p.gps_lon, p.folder_name, p.album, "
      "p.collection, f.best_date, f.asset_id "
      "FROM files f JOIN ledger l ON l.file_id=f.id AND l.outcome='kept' "
      "LEFT JOIN assets a ON a.id=f.asset_id "
      "LEFT JOIN files q ON q.id=a.primary_file_id "
      "JOIN files p ON p.id=coalesce(q.id, f.id) "
      "LEFT JOIN date_effective dp ON dp.file_id=p.id "
      "LEFT JOIN date_effective df ON df.file_id=f.id "
      "LEFT JOIN library_files lf ON lf.file_id=f.id "
      "WHERE +f.job_id=?1 AND NOT EXISTS (SELECT 1 FROM apply_set_aside s WHERE s.file_id=f.id) "
      "ORDER BY f.id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<PlanAsset> assets;
  {
    // Sized once from the kept files (at least one per asset): growing a
    // vector of a million assets would move each of them about twice and
    // hold the old and the new block at once.
    auto count = db.prepare("SELECT count(*) FROM ledger WHERE job_id=?1 AND outcome='kept'");
    if (!count) return fail(std::move(count.error()));
    count->bind(1, job_id);
    auto files = count->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!files) return fail(std::move(files.error()));
    assets.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, files->value_or(0))));
  }
  // Primaries mostly arrive ascending (a primary is usually its asset's
  // lowest id, and its members follow it): while they do, a row belongs to
  // the last asset, a new one, or one found by binary search. The map of
  // every primary is built only once they stop doing so.
  bool ascending = true;
  std::unordered_map<std::int64_t, std::size_t> by_primary;
  const auto slot_of = [&](std::int64_t primary) -> std::optional<std::size_t> {
    if (!assets.empty() && assets.back().primary_file_id == primary) return assets.size() - 1;
    if (!ascending) {
      const auto it = by_primary.find(primary);
      return it == by_primary.end() ? std::nullopt : std::optional(it->second);
    }
    if (assets.empty() || primary > assets.back().primary_file_id) return std::nullopt;
    const auto it = std::lower_bound(assets.begin(), assets.end(), primary,
                                     [](const PlanAsset& a, std::int64_t id) { return a.primary_file_id < id; });
    return it != assets.end() && it->primary_file_id == primary ? std::optional(it - assets.begin()) : std::nullopt;
  };
  CleanedValues cleaned(texts);
  auto walked = st->for_each_row([&](const db::Statement& r) {
    const auto opt = [&](int col) {
      return r.is_null(col) ? std::nullopt : std::optional<std::string_view>(r.text(col));
    };
    kept.add(r.int64(0), opt(14), r.opt_int64(15));
    const std::int64_t primary = r.int64(4);
    const std::string_view zip_entry = r.text(2);
    PlanMember member{last_part(zip_entry.empty() ? r.text(1) : zip_entry), r.opt_text(3), r.int64(0)};
    std::optional<std::size_t> slot = slot_of(primary);
    if (!slot) {
      if (ascending && !assets.empty() && primary < assets.back().primary_file_id) {
        ascending = false;
        by_primary.reserve(assets.size() * 2);
        for (std::size_t i = 0; i < assets.size(); ++i) by_primary.emplace(assets[i].primary_file_id, i);
      }
      if (!ascending) by_primary.emplace(primary, assets.size());
      slot = assets.size();
      PlanAsset a;
      a.primary_file_id = primary;
      const auto label = labels.find(r.int64(5));
      a.source_label = label == labels.end() ? "source" : label->second;
      a.primary_rel_path = r.text(6);
      a.primary_zip_entry = r.text(7);
      a.date_time = parse_plan_date(opt(8));
      if (!r.is_null(9) && !r.is_null(10)) {
        const double lat = r.real(9), lon = r.real(10);
        if (std::isfinite(lat) && std::isfinite(lon) && !(lat == 0.0 && lon == 0.0)) {
          a.has_position = true;
          a.lat = lat;
          a.lon = lon;
        }
      }
      a.folder_name = cleaned.get(opt(11));
      a.album = cleaned.get(opt(12));
      a.collection = cleaned.get(opt(13));
      assets.push_back(std::move(a));
    }
    assets[*slot].members.push_back(std::move(member));
  });
  if (!walked) return fail(std::move(walked.error()));
  by_primary = {};
  // Primaries mostly come in order already (a primary is usually its
  // asset's lowest id): sort only when they do not.
  const auto by_id = [](const PlanAsset& x, const PlanAsset& y) { return x.primary_file_id < y.primary_file_id; };
  if (!std::is_sorted(assets.begin(), assets.end(), by_id)) std::sort(assets.begin(), assets.end(), by_id);
  // Members came by file id: only the primary, when kept, moves to the front.
  for (auto& a : assets) {
    auto it = std::find_if(a.members.begin(), a.members.end(),
                           [&](const PlanMember& m) { return m.file_id == a.primary_file_id; });
    if (it != a.members.end()) std::rotate(a.members.begin(), it, it + 1);
  }
  return assets;
}

Result<std::map<std::string, std::string>> read_renames(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT key, name FROM organize_renames WHERE job_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::map<std::string, std::string> renames;
  auto walked =
      st->for_each_row([&](const db::Statement& r) { renames.emplace(std::string(r.text(0)), std::string(r.text(1))); });
  if (!walked) return fail(std::move(walked.error()));
  return renames;
}

struct Plan {
  std::vector<PlanAsset> assets;
  std::vector<AssetPlace> places;
  std::vector<PendingEvent> events;
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> albums;  // (name, kind)
  std::vector<std::string_view> folders;  // each asset's, held by `texts`
  TextPool texts;
};

bool earlier(const PlanAsset& a, const PlanAsset& b) {
  if (a.date_time != b.date_time) return a.date_time < b.date_time;
  return a.primary_file_id < b.primary_file_id;
}

// Steps from placement to folders: everything but reading and writing.
void place_assets(Plan& plan, const std::map<std::string, std::string>& renames) {
  const auto& assets = plan.assets;
  plan.places.assign(assets.size(), AssetPlace{});
  plan.folders.resize(assets.size());
  std::map<std::pair<std::int32_t, std::string_view>, std::vector<std::size_t>> named;
  std::vector<std::size_t> pool;
  // Names repeat across a folder's files: each distinct one is folded or
  // made safe once.
  std::unordered_map<std::string_view, std::string_view> folded, collection_folders;
  const auto once = [&](std::unordered_map<std::string_view, std::string_view>& seen, std::string_view text,
                        auto make) {
    auto it = seen.find(text);
    if (it == seen.end()) it = seen.emplace(text, plan.texts.intern(make(text))).first;
    return it->second;
  };
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const PlanAsset& a = assets[i];
    if (a.album) plan.albums[{std::string(*a.album), "takeout"}].push_back(i);
    if (a.collection) {
      plan.places[i] = {Placement::collection, 0};
      plan.folders[i] = once(collection_folders, *a.collection, [](std::string_view t) {
        return fmt::format("_Collections/{}", safe_folder_name(t));
      });
      continue;
    }
    if (!a.date_time) {
      plan.places[i].placement = Placement::undated;
      continue;
    }
    const auto& group = a.folder_name ? a.folder_name : a.album;
    if (!group) {
      pool.push_back(i);
      continue;
    }
    named[{a.date_time->year, once(folded, *group, [](std::string_view t) { return name_fold_key(t); })}].push_back(i);
  }

  for (const auto& [key, members] : named) {
    const PlanAsset& first = assets[members.front()];
    const std::string name(first.folder_name ? *first.folder_name : *first.album);
    std::string source;
    if (!first.folder_name) {
      source = "album";
    } else if (!first.album) {
      source = "folder";
    } else {
      source = name_fold_key(*first.album) == name_fold_key(name) ? "album" : "folder";
    }
    dates::DateTime lo = *first.date_time, hi = lo;
    for (const std::size_t i : members) {
      lo = std::min(lo, *assets[i].date_time);
      hi = std::max(hi, *assets[i].date_time);
    }
    std::optional<std::string> existing;
    for (const std::size_t i : members) {
      for (const auto& m : assets[i].members) {
        if (m.library_path) existing = event_folder_of(*m.library_path);
        if (existing) break;
      }
      if (existing) break;
    }
    if (!existing && dates::to_unix(hi) - dates::to_unix(lo) >= kLongAlbumSeconds) {
      auto& album = plan.albums[{name, "long"}];
      album.insert(album.end(), members.begin(), members.end());
      continue;
    }
    const std::size_t index = plan.events.size();
    plan.events.push_back(
        {fmt::format("n:{}:{}", key.first, key.second), name, members, std::nullopt, existing, source, {}, false});
    for (const std::size_t i : members) plan.places[i] = {Placement::event, index};
  }

  std::sort(pool.begin(), pool.end(), [&](std::size_t x, std::size_t y) { return earlier(assets[x], assets[y]); });
  std::vector<ClusterItem> items;
  items.reserve(pool.size());
  for (const std::size_t i : pool) {
    const PlanAsset& a = assets[i];
    items.push_back({a.has_position ? std::optional<LatLon>(LatLon{a.lat, a.lon}) : std::nullopt,
                     dates::to_unix(*a.date_time)});
  }
  std::vector<Cluster> clusters;
  if (!items.empty()) {
    clusters = cluster_events(items);
    clusters = merge_trips(items, std::move(clusters), home_location(items));
  }
  for (const Cluster& cluster : clusters) {
    if (cluster.size() < 3) continue;
    PendingEvent e;
    std::int64_t smallest = assets[pool[cluster.front()]].primary_file_id;
    for (const std::size_t k : cluster) {
      e.assets.push_back(pool[k]);
      smallest = std::min(smallest, assets[pool[k]].primary_file_id);
    }
    e.key = fmt::format("c:{}", smallest);
    std::optional<Place> place;
    if (const auto centre = cluster_centroid(items, cluster)) place = nearest_place(centre->lat, centre->lon);
    if (place) {
      e.name = place->name;
      e.place = place_label(*place);
      e.source = "place";
    } else {
      e.source = "cluster";
    }
    const std::size_t index = plan.events.size();
    for (const std::size_t i : e.assets) plan.places[i] = {Placement::event, index};
    plan.events.push_back(std::move(e));
  }

  for (PendingEvent& e : plan.events) {
    const auto renamed = renames.find(e.key);
    e.renamed = renamed != renames.end();
    std::string name;
    if (e.renamed) {
      std::string chosen = clean_event_name(renamed->second);
      if (!chosen.empty() && chosen != "_") name = std::move(chosen);
    }
    if (name.empty() && !e.name.empty()) name = clean_event_name(e.name);
    e.name = std::move(name);
    dates::DateTime start = *assets[e.assets.front()].date_time;
    for (const std::size_t i : e.assets) start = std::min(start, *assets[i].date_time);
    if (e.existing_folder && !e.renamed) {
      e.folder = e.existing_folder;
    } else if (!e.name.empty()) {
      e.folder = fmt::format("{}/{}", year_text(start), safe_folder_name(fmt::format("{} {}", day_text(start), e.name)));
    }
  }

  // One text per distinct folder: an event's, a month's, an undated one.
  std::vector<std::string_view> event_folders(plan.events.size());
  for (std::size_t e = 0; e < plan.events.size(); ++e)
    if (plan.events[e].folder) event_folders[e] = plan.texts.intern(*plan.events[e].folder);
  std::map<std::pair<std::int32_t, int>, std::string_view> month_folders;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const PlanAsset& a = assets[i];
    const AssetPlace& p = plan.places[i];
    switch (p.placement) {
      case Placement::event:
        if (plan.events[p.event].folder) {
          plan.folders[i] = event_folders[p.event];
          break;
        }
        [[fallthrough]];
      case Placement::month: {
        auto& folder = month_folders[{a.date_time->year, a.date_time->month}];
        if (folder.data() == nullptr) folder = plan.texts.intern(month_folder(*a.date_time));
        plan.folders[i] = folder;
        break;
      }
      case Placement::collection:  // set when placed
        break;
      case Placement::undated: {
        const std::string mirror = source_mirror_path(a.source_label, a.primary_rel_path, a.primary_zip_entry);
        const auto slash = mirror.rfind('/');
        plan.folders[i] = plan.texts.intern(
            fmt::format("_NoDate/{}", slash == std::string::npos ? mirror : mirror.substr(0, slash)));
        break;
      }
    }
  }
}

// Folder order as the stored plan reads back: by the folder followed by
// "/", so "_Collections/Misc 2" comes before "_Collections/Misc" on both
// paths and a reply never changes order between a build and a read-back.
struct SlashOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    if (a.size() == b.size()) return false;
    if (a.size() < b.size()) return '/' <= static_cast<unsigned char>(b[n]);
    return static_cast<unsigned char>(a[n]) < '/';
  }
};
using FolderCounts = std::map<std::string, std::uint64_t, SlashOrder>;

std::string samples_json(const std::vector<std::int64_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += fmt::format("{}{}", i ? "," : "", ids[i]);
  return s + "]";
}

// `dests` holds every member's library path in member order.
Result<OrganizePlan> write_plan(db::JobDatabase& db, std::int64_t job_id, const Plan& plan,
                                std::span<const std::string_view> dests, const std::string& stamp) {
  const auto& assets = plan.assets;
  OrganizePlan out;
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(std::move(tx.error()));
  for (const char* table : {"organize_files", "organize_events", "organize_albums"}) {
    // Deleting a large plan row by row costs as much as writing it: when no
    // other job has rows in the table (the usual case), SQLite empties it
    // wholesale. Each table's index leads with job_id, so the check is quick.
    auto other = db.prepare(fmt::format("SELECT 1 FROM {} WHERE job_id<?1 OR job_id>?1 LIMIT 1", table));
    if (!other) return fail(std::move(other.error()));
    other->bind(1, job_id);
    auto shared = other->step();
    if (!shared) return fail(std::move(shared.error()));
    other->reset();
    auto del = db.prepare(*shared ? fmt::format("DELETE FROM {} WHERE job_id=?1", table)
                                  : fmt::format("DELETE FROM {}", table));
    if (!del) return fail(std::move(del.error()));
    if (*shared) del->bind(1, job_id);
    if (auto ran = del->run(); !ran) return fail(std::move(ran.error()));
  }

  std::vector<std::int64_t> event_ids;
  event_ids.reserve(plan.events.size());
  {
    auto ins = db.prepare(
        "INSERT INTO organize_events(job_id, key, name, folder, start_date, end_date, files, assets, samples, "
        "source, place, renamed) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    if (!ins) return fail(std::move(ins.error()));
    for (const PendingEvent& e : plan.events) {
      std::vector<std::size_t> order = e.assets;
      std::sort(order.begin(), order.end(),
                [&](std::size_t x, std::size_t y) { return earlier(assets[x], assets[y]); });
      PlanEvent pe;
      pe.key = e.key;
      pe.name = e.name;
      pe.folder = e.folder;
      if (assets[order.front()].date_time) pe.start = format_datetime(*assets[order.front()].date_time);
      if (assets[order.back()].date_time) pe.end = format_datetime(*assets[order.back()].date_time);
      for (const std::size_t i : order) pe.files += assets[i].members.size();
      pe.assets = order.size();
      const std::size_t n = order.size(), k = std::min(kMaxSamples, n);
      for (std::size_t j = 0; j < k; ++j) pe.samples.push_back(assets[order[j * n / k]].primary_file_id);
      pe.source = e.source;
      pe.place = e.place;
      if (!pe.place) {
        std::vector<std::size_t> positioned;
        for (const std::size_t i : order)
          if (assets[i].has_position) positioned.push_back(i);
        if (!positioned.empty()) {
          const PlanAsset& mid = assets[positioned[positioned.size() / 2]];
          if (auto found = nearest_place(mid.lat, mid.lon)) pe.place = place_label(*found);
        }
      }
      pe.renamed = e.renamed;
      ins->reset();
      ins->bind(1, job_id)
          .bind_text(2, pe.key)
          .bind_text(3, pe.name)
          .bind_opt_text(4, pe.folder)
          .bind_text(5, pe.start)
          .bind_text(6, pe.end)
          .bind(7, static_cast<std::int64_t>(pe.files))
          .bind(8, static_cast<std::int64_t>(pe.assets))
          .bind_text(9, samples_json(pe.samples))
          .bind_text(10, pe.source)
          .bind_opt_text(11, pe.place)
          .bind(12, pe.renamed ? 1 : 0);
      if (auto ran = ins->run(); !ran) return fail(std::move(ran.error()));
      event_ids.push_back(db.last_insert_rowid());
      out.events.push_back(std::move(pe));
    }
  }

  FolderCounts months, collections, undated;
  {
    // Many rows to a statement: a million single-row inserts spend as much
    // time entering and leaving SQLite as storing the rows.
    struct FileRow {
      std::int64_t file_id;
      std::string_view dest;
      std::optional<std::int64_t> event_id;
      std::string_view kind;
    };
    const auto insert_sql = [](std::size_t rows) {
      std::string sql = "INSERT INTO organize_files(file_id, job_id, dest, event_id, kind) VALUES ";
      for (std::size_t r = 0; r < rows; ++r) sql += r ? ",(?,?,?,?,?)" : "(?,?,?,?,?)";
      return sql;
    };
    auto full = db.prepare(insert_sql(kRowsPerInsert));
    if (!full) return fail(std::move(full.error()));
    std::vector<FileRow> batch;
    batch.reserve(kRowsPerInsert);
    // The texts are bound without a copy: they live until the statement runs.
    const auto flush = [&](db::Statement& st) -> Result<void> {
      st.reset();
      int at = 1;
      for (const FileRow& row : batch) {
        st.bind(at, row.file_id)
            .bind(at + 1, job_id)
            .bind_text_ref(at + 2, row.dest)
            .bind_opt(at + 3, row.event_id)
            .bind_text_ref(at + 4, row.kind);
        at += 5;
      }
      out.files += batch.size();
      batch.clear();
      return st.run();
    };
    std::size_t next_dest = 0;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const AssetPlace& p = plan.places[i];
      std::optional<std::int64_t> event_id;
      std::string_view kind;
      FolderCounts* counts = nullptr;
      switch (p.placement) {
        case Placement::event:
          event_id = event_ids[p.event];
          if (plan.events[p.event].folder) {
            kind = "event";
          } else {
            kind = "month";
            counts = &months;
          }
          break;
        case Placement::month:
          kind = "month";
          counts = &months;
          break;
        case Placement::collection:
          kind = "collection";
          counts = &collections;
          break;
        case Placement::undated:
          kind = "undated";
          counts = &undated;
          break;
      }
      if (counts) {
        auto it = counts->find(plan.folders[i]);
        if (it == counts->end()) it = counts->emplace(std::string(plan.folders[i]), 0).first;
        it->second += assets[i].members.size();
      }
      for (const PlanMember& m : assets[i].members) {
        if (next_dest >= dests.size()) return fail(fmt::format("no library name for file {}", m.file_id));
        batch.push_back({m.file_id, dests[next_dest++], event_id, kind});
        if (batch.size() == kRowsPerInsert)
          if (auto ran = flush(*full); !ran) return fail(std::move(ran.error()));
      }
    }
    if (!batch.empty()) {
      auto rest = db.prepare(insert_sql(batch.size()));
      if (!rest) return fail(std::move(rest.error()));
      if (auto ran = flush(*rest); !ran) return fail(std::move(ran.error()));
    }
  }

  {
    auto ins = db.prepare("INSERT OR IGNORE INTO organize_albums(job_id, name, kind, file_id) VALUES (?1,?2,?3,?4)");
    if (!ins) return fail(std::move(ins.error()));
    for (const auto& [key, members] : plan.albums) {
      AlbumEntry entry{key.first, 0, key.second};
      for (const std::size_t i : members) {
        for (const PlanMember& m : assets[i].members) {
          ins->reset();
          ins->bind(1, job_id).bind_text(2, key.first).bind_text(3, key.second).bind(4, m.file_id);
          if (auto ran = ins->run(); !ran) return fail(std::move(ran.error()));
          entry.files += static_cast<std::uint64_t>(ins->changes());
        }
      }
      out.albums.push_back(std::move(entry));
    }
  }

  auto run = db.prepare(
      "INSERT OR REPLACE INTO organize_runs(job_id, stamp, created_at) VALUES (?1,?2,strftime('%s','now'))");
  if (!run) return fail(std::move(run.error()));
  run->bind(1, job_id).bind_text(2, stamp);
  if (auto ran = run->run(); !ran) return fail(std::move(ran.error()));
  if (auto done = tx->commit(); !done) return fail(std::move(done.error()));

  for (auto& [folder, files] : months) out.months.push_back({folder, files});
  for (auto& [folder, files] : collections) out.collections.push_back({folder, files});
  for (auto& [folder, files] : undated) out.undated.push_back({folder, files});
  out.layout = "events";
  return out;
}

}  // namespace

// Errors are passed on as the database gave them: the commands show that
// text as it is.
Result<OrganizePlan> build_organize_plan(db::JobDatabase& db, std::int64_t job_id) {
  if (auto dated = repair::build_effective_dates(db, job_id); !dated)
    return fail(std::move(dated.error()));
  auto labels = source_labels(db, job_id);
  if (!labels) return fail(std::move(labels.error()));
  // Every page is read once, in order: a large cache would only hold the
  // whole job in memory beside the plan.
  db::CacheSizeHold small_cache(db, 16 * 1024);
  Plan plan;
  KeptFilesDigest kept;
  {
    auto assets = read_assets(db, job_id, *labels, plan.texts, kept);
    if (!assets) return fail(std::move(assets.error()));
    plan.assets = std::move(*assets);
  }
  auto renames = read_renames(db, job_id);
  if (!renames) return fail(std::move(renames.error()));
  place_assets(plan, *renames);
  TextPool dest_texts;
  auto dests = name_library_paths(plan.assets, plan.folders, dest_texts);
  if (!dests) return fail(std::move(dests.error()));
  auto stamp = organize_stamp(db, job_id, kept);
  if (!stamp) return fail(std::move(stamp.error()));
  auto written = write_plan(db, job_id, plan, *dests, *stamp);
  if (!written) return fail(std::move(written.error()));
  return written;
}

}  // namespace pm::organize
