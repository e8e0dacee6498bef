/*
 * Recomputes, for one job, which sidecar belongs to a Takeout photo or video and which album name
 * the file carries, then stores what differs. A pass loads the sidecars into groups keyed by
 * lower-cased album folder, walks the media files against them, and builds a folder's name index
 * when its first file comes up. The walk also notes which file claims a sidecar, so the sidecar
 * rows can only be compared after it has ended. The pass runs inside the transaction that the
 * longer public overload opens and commits.
 */
#include "core/takeout/matching.hpp"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sources/names.hpp"
#include "core/takeout/names.hpp"
#include "core/base/text.hpp"

namespace pm::takeout {
namespace {

struct SidecarRow {
  std::int64_t id = 0;
  std::string json_name;
  std::optional<std::string> title;
  std::optional<std::string> album_title;
};

struct Album {
  AlbumIndex index;
  std::optional<std::string> title;
};

struct Link {
  std::int64_t file_id = 0;
  std::optional<std::int64_t> sidecar_id;
  std::optional<std::string> rule;
  std::optional<std::string> album;
};

std::string last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

[[nodiscard]] Result<void> run_pass(db::JobDatabase& db, std::int64_t job_id, std::uint64_t& matched,
                                  std::uint64_t& files_written) {
  // Folders that differ only in case, such as "Rome" and "ROME", share one group. A row's place in
  // its vector is the position the name index hands back, so the vectors must not be reordered
  // later.
  std::map<std::string, std::vector<SidecarRow>> groups;
  {
    // The fixed order decides ties, since the earlier position wins among equal matches; without
    // it a rerun could choose other links.
    auto st = db.prepare("SELECT id, album_dir, json_name, title, album_title FROM sidecars WHERE job_id=?1 "
                         "ORDER BY album_dir, json_name, id");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto read = st->for_each_row([&](const db::Statement& r) {
      groups[sources::lower_name(r.text(1))].push_back(
          {r.int64(0), std::string(r.text(2)), r.opt_text(3), r.opt_text(4)});
    });
    if (!read) return read;
  }

  std::vector<Link> links;
  std::vector<Link> stored;  // the same rows' links as stored
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::string>> claims;
  std::map<std::string, Album> albums;
  {
    // The stored links come with the rows. Files are read in rowid order
    // (a job's rows are nearly always the whole table, and a walk of an
    // index by job costs a table lookup per row), once.
    auto st = db.prepare(
        "SELECT f.id, f.takeout_album, f.rel_path, f.zip_entry, f.sidecar_id, f.sidecar_rule, f.album\n"
        "FROM files f NOT INDEXED CROSS JOIN sources s ON s.id=f.source_id\n"
        "WHERE f.job_id=?1 AND f.takeout_album IS NOT NULL AND f.kind IN ('photo','video')\n"
        "ORDER BY s.path, f.rel_path, f.zip_entry");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    // Gives the reference below something to bind to when a folder has no sidecars. Its files then
    // get no match but may still get an album name.
    static const std::vector<SidecarRow> kNone;
    auto read = st->for_each_row([&](const db::Statement& r) {
      // One push here and one to `links` at the end of the row keep both lists in step, which the
      // update loop relies on when it compares by position.
      stored.push_back({r.int64(0), r.opt_int64(4), r.opt_text(5), r.opt_text(6)});
      Link link{r.int64(0), {}, {}, {}};
      const std::string album_dir(r.text(1));
      const std::string_view entry = r.text(3);
      const std::string name = last_component(entry.empty() ? r.text(2) : entry);
      const std::string key = sources::lower_name(album_dir);
      auto g = groups.find(key);
      const auto& group = g == groups.end() ? kNone : g->second;
      auto a = albums.find(key);
      if (a == albums.end()) {
        std::vector<std::pair<std::string, std::optional<std::string>>> rows;
        Album album;
        for (const auto& r : group) {
          rows.emplace_back(r.json_name, r.title);
          // The first title in group order names the album; later ones are ignored.
          if (!album.title && r.album_title) album.title = r.album_title;
        }
        album.index = takeout_json_names(rows);
        a = albums.emplace(key, std::move(album)).first;
      }
      // Trimming serves only the year test. A file in "Photos from 2019" gets no album, while
      // another folder without a title passes on its name untrimmed.
      const auto trimmed = text::trim_white_space(album_dir);
      if (!album_dir.empty() && !is_takeout_year_folder(trimmed))
        link.album = a->second.title ? *a->second.title : album_dir;
      if (auto m = sidecar_name_rules(a->second.index, name); m && m->position < group.size()) {
        const auto& sc = group[m->position];
        // Counts the match even when the stored link is already the same, unlike `files_written`.
        ++matched;
        link.sidecar_id = sc.id;
        link.rule = m->rule;
        // The first file in walk order keeps the claim. Edited copies link to the sidecar but do
        // not claim it: with "IMG_1.jpg" and "IMG_1-edited.jpg" on one JSON, the sidecar points
        // back to "IMG_1.jpg".
        if (!m->rule.starts_with("edited+") && !claims.contains(sc.id)) claims.emplace(sc.id, std::pair(link.file_id, m->rule));
      }
      links.push_back(std::move(link));
    });
    if (!read) return read;
  }

  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& l = links[i];
    const auto& was = stored[i];
    if (was.sidecar_id == l.sidecar_id && was.rule == l.rule && was.album == l.album) continue;
    auto up = db.cached("UPDATE files SET sidecar_id=?2, sidecar_rule=?3, album=?4 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, l.file_id).bind_opt(2, l.sidecar_id).bind_opt_text(3, l.rule).bind_opt_text(4, l.album);
    if (auto r = up->run(); !r) return fail(std::move(r.error()));
    ++files_written;
  }

  struct Pair {
    std::int64_t id;
    std::optional<std::int64_t> file;
    std::optional<std::string> rule;
  };
  // Changes are collected first and written once the select is done, so no row is updated while
  // the same table is being read.
  std::vector<Pair> changed;
  {
    auto st = db.prepare("SELECT id, matched_file_id, match_rule FROM sidecars WHERE job_id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto read = st->for_each_row([&](const db::Statement& r) {
      // Without a claim both fields stay empty, which clears a link left by an earlier pass.
      Pair want{r.int64(0), std::nullopt, std::nullopt};
      if (auto c = claims.find(want.id); c != claims.end()) {
        want.file = c->second.first;
        want.rule = c->second.second;
      }
      if (want.file != r.opt_int64(1) || want.rule != r.opt_text(2)) changed.push_back(std::move(want));
    });
    if (!read) return read;
  }
  for (const auto& p : changed) {
    auto up = db.cached("UPDATE sidecars SET matched_file_id=?2, match_rule=?3 WHERE id=?1");
    if (!up) return fail(std::move(up.error()));
    up->bind(1, p.id).bind_opt(2, p.file).bind_opt_text(3, p.rule);
    if (auto r = up->run(); !r) return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> match_takeout_sidecars(db::JobDatabase& db, std::int64_t job_id) {
  return match_takeout_sidecars(db, job_id, true);
}

Result<std::uint64_t> match_takeout_sidecars(db::JobDatabase& db, std::int64_t job_id, bool takeout_files,
                                             std::uint64_t* files_written) {
  std::uint64_t written = 0;
  // Lets the pass count without a null check. The count is meaningful only on success, as rows
  // counted before an error are not kept.
  if (!files_written) files_written = &written;
  *files_written = 0;
  // Even with no Takeout media left, existing sidecars need the pass, because their old links may
  // have to be cleared.
  if (!takeout_files) {
    auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM sidecars WHERE job_id=?1)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto any = st->query_one([](const db::Statement& r) { return r.int64(0); });
    if (!any) return fail(std::move(any.error()));
    if (*any == 0) return 0;
  }
  // A deferred SQLite transaction takes no write lock until its first write, so a pass that
  // changes nothing only reads.
  auto tx = db::Transaction::begin(db, db::Transaction::Lock::deferred);
  if (!tx) return fail(std::move(tx.error()));
  std::uint64_t matched = 0;
  if (auto pass = run_pass(db, job_id, matched, *files_written); !pass) return fail(std::move(pass.error()));
  if (auto r = tx->commit(); !r) return fail(std::move(r.error()));
  return matched;
}

}  // namespace pm::takeout
