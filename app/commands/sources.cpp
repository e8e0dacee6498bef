/*
 * Adding a source resolves the path, refuses places that must not be scanned, settles the kind,
 * marks the folder and only then writes the row; the reply is the whole list, as listing gives it.
 * After the path is resolved, the tests and the stored row use that form, and the typed one serves
 * only for messages. The connection is taken twice for short spans and is free while the disk is
 * examined between them.
 */
#include "app/commands/sources.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "app/state.hpp"
#include "core/fs/roots.hpp"
#include "core/base/log.hpp"
#include "core/base/paths.hpp"
#include "core/library/library_target.hpp"
#include "core/library/marker.hpp"
#include "core/safety/gate.hpp"
#include "core/sources/kind.hpp"
#include "core/sources/open.hpp"
#include "core/base/text.hpp"

namespace pm::app {
namespace {

constexpr const char* kNotAFolder = "That is a file, not a folder. Pick the folder that holds it, or a Takeout zip.";

// The root itself counts as inside. When either text is not valid UTF-8 the bytes are compared,
// and the byte after the root must be a slash: under "/a/b", "/a/b/c" is inside and "/a/bc" is
// not.
bool inside(std::string_view path, std::string_view root) {
  return text::is_valid_utf8(path) && text::is_valid_utf8(root) ? path_has_prefix(path, root)
                                                                : path == root || (path.starts_with(root) &&
                                                                                   path.size() > root.size() &&
                                                                                   path[root.size()] == '/');
}

// The refusal of a source that meets the job's library or a backup. The
// folder goes by its name alone: the interface takes a sentence holding a
// whole path for a technical message and would not show it.
std::string kept_folder_refusal(const safety::KeptFolderOverlap& o) {
  using R = safety::KeptFolderOverlap::Relation;
  const auto parts = path_key_components(o.path);
  // Only the last component is shown; a path without components is shown whole.
  const std::string name = text::lossy_utf8(parts.empty() ? o.path : parts.back());
  const std::string_view verb = o.relation == R::is ? "is" : o.relation == R::inside ? "is inside" : "holds";
  const std::string_view what = o.folder == safety::KeptFolderOverlap::Folder::library ? "new library" : "backup";
  const std::string_view instead =
      o.relation == R::holds ? "Add the folders beside it instead." : "Add the folders your photos come from instead.";
  return fmt::format("That folder {} your {} “{}”. {}", verb, what, name, instead);
}

Result<Json> entries_json(AppState& s) {
  auto list = list_source_entries(s);
  if (!list) return fail(std::move(list.error()));
  Json out = Json::array();
  for (const auto& e : *list) out.push_back(source_entry_json(e));
  return out;
}

Result<Json> add_source(Call& c) {
  auto path_arg = c.args().text("path");
  if (!path_arg) return fail(std::move(path_arg.error()));
  auto hint_arg = c.args().opt_text("kind");
  if (!hint_arg) return fail(std::move(hint_arg.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));

  // An unknown kind is refused before the path is looked at on disk.
  auto hint = source_kind_hint(hint_arg->value_or(""));
  if (!hint) return fail(std::move(hint.error()));
  const std::string path(text::trim_white_space(*path_arg));
  if (path.empty() || path.front() != '/') return fail("Pick a folder or a full path.");
  auto canonical = library::canonical_path(path);
  if (!canonical) return fail(fmt::format("Cannot open {}: {}", path, canonical.error()));
  if (inside(*canonical, (*s)->data_folder.native())) return fail("That folder is Photo Marmix's own work folder.");
  // The scan never enters the application's other folders either: a source
  // there would scan as nothing but the application's own files.
  for (const auto& own : (*s)->own_folders)
    if (inside(*canonical, own.native())) return fail("That folder is Photo Marmix's own work folder.");
  // A source may be erased once the gate says so: it must never be, hold or
  // lie inside the library or a backup, which would go with it.
  {
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    auto overlap = safety::kept_folder_overlap(**db, (*s)->job_id, *canonical);
    if (!overlap) return fail(log_io_error(overlap.error()));
    if (*overlap) return fail(kept_folder_refusal(**overlap));
  }

  std::string kind;
  // Without a hint, detection decides. A "takeout" hint fixes the family and leaves zip or folder
  // to detection. Another hint is taken as given.
  if (!*hint) {
    kind = source_kind_text(sources::detect_source_kind(*canonical));
  } else if (**hint == "takeout") {
    const auto detected = sources::detect_source_kind(*canonical);
    if (detected == SourceKind::takeout_zip || detected == SourceKind::takeout_folder) {
      kind = source_kind_text(detected);
    } else {
      struct stat st{};
      // Detection did not recognise it, so a regular file counts as a zip and everything else as a
      // folder. A failed stat also ends up as a folder and is then refused by the directory check
      // below.
      kind = ::stat(canonical->c_str(), &st) == 0 && S_ISREG(st.st_mode) ? "takeout_zip" : "takeout_folder";
    }
  } else {
    kind = **hint;
  }
  // Only a Takeout zip is read as an archive; any other file would be walked
  // as a folder and silently yield nothing.
  if (kind != "takeout_zip") {
    struct stat st{};
    if (::stat(canonical->c_str(), &st) != 0)
      return fail(fmt::format("Cannot open {}: {}", path, srcio::os_error_text(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(kNotAFolder);
  }

  // Runs before the insert, so a failure here leaves no source row behind.
  if (auto marked = protect_source_root((*s)->data_roots, (*s)->data_folder, *canonical); !marked)
    return fail(log_io_error(marked.error()));
  {
    auto db = lock_db(**s);
    if (!db) return fail(std::move(db.error()));
    // Adding a path the job already has is not an error: the existing row stays and keeps its
    // stored kind, whatever was asked this time.
    auto ins = (*db)->prepare(
        "INSERT INTO sources(job_id, kind, path) VALUES (?1, ?2, ?3) ON CONFLICT(job_id, path) DO NOTHING");
    if (!ins) return fail(log_io_error(ins.error()));
    // The exact bytes: a lossy form would name another place.
    ins->bind(1, (*s)->job_id).bind_text(2, kind).bind_text(3, *canonical);
    if (auto r = ins->run(); !r) return fail(log_io_error(r.error()));
    if (onedrive_roots(*canonical)) {
      // Found by job and path, because the insert may have added no row. It sets the flag also on
      // a source added earlier, and nothing here clears it.
      auto up = (*db)->prepare("UPDATE sources SET read_only=1 WHERE job_id=?1 AND path=?2");
      if (!up) return fail(log_io_error(up.error()));
      up->bind(1, (*s)->job_id).bind_text(2, *canonical);
      if (auto r = up->run(); !r) return fail(log_io_error(r.error()));
    }
  }
  return entries_json(**s);
}

Result<Json> list_sources(Call& c) {
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  return entries_json(**s);
}

}  // namespace

Json source_entry_json(const SourceEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["path"] = e.path;
  j["kind"] = e.kind;
  j["read_only"] = e.read_only;
  j["placeholders"] = e.placeholders;
  j["packages"] = e.packages;
  j["files"] = e.files;
  return j;
}

Result<SourceEntry> source_entry_stats(db::JobDatabase& db, const Source& source) {
  SourceEntry e{source.id, text::lossy_utf8(source.path.native()), std::string(source_kind_text(source.kind)),
                source.read_only, 0, 0, 0};
  {
    auto st = db.prepare("SELECT read_only, placeholder_count, package_count FROM sources WHERE id=?1");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, source.id);
    auto row = st->query_one([&](const db::Statement& r) {
      // Either side is enough to make the source read-only. Negative counts are answered as 0.
      e.read_only = e.read_only || r.int64(0) != 0;
      e.placeholders = static_cast<std::uint64_t>(std::max<std::int64_t>(r.int64(1), 0));
      e.packages = static_cast<std::uint64_t>(std::max<std::int64_t>(r.int64(2), 0));
      return true;
    });
    if (!row) return fail(std::move(row.error()));
    // The source was loaded before this query, so a missing row means it has gone since; that is a
    // failure, not an entry of zeros.
    if (!*row) return fail(fmt::format("source {} no longer exists", source.id));
  }
  auto st = db.prepare("SELECT count(*) FROM files WHERE source_id=?1");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, source.id);
  auto files = st->query_one([](const db::Statement& r) { return r.int64(0); });
  if (!files) return fail(std::move(files.error()));
  if (*files) e.files = static_cast<std::uint64_t>(std::max<std::int64_t>(**files, 0));
  return e;
}

Result<std::vector<SourceEntry>> list_source_entries(AppState& s) {
  // Held across the whole loop, so the list and its counts see the same state as far as other
  // commands go. One source that fails makes the whole list fail.
  auto db = lock_db(s);
  if (!db) return fail(std::move(db.error()));
  auto sources = load_sources(**db, s.job_id);
  if (!sources) return fail(log_io_error(sources.error()));
  std::vector<SourceEntry> out;
  for (const auto& source : *sources) {
    auto e = source_entry_stats(**db, source);
    if (!e) return fail(log_io_error(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::optional<std::string>> source_kind_hint(std::string_view raw) {
  const std::string_view trimmed = text::trim_white_space(raw);
  if (trimmed.empty()) return std::optional<std::string>();
  std::string h;
  // Folds ASCII letters to lower case and turns spaces and hyphens into underscores: "Google
  // Takeout" becomes "google_takeout" and answers "takeout"; "i-cloud" becomes "i_cloud" and
  // answers "icloud".
  for (char ch : trimmed) {
    if (ch == ' ' || ch == '-') h.push_back('_');
    else if (ch >= 'A' && ch <= 'Z') h.push_back(static_cast<char>(ch - 'A' + 'a'));
    else h.push_back(ch);
  }
  // Even "takeout_zip" and "takeout_folder" shrink to the plain hint, so add_source looks at the
  // disk to tell them apart.
  if (h == "google_takeout" || h == "takeout" || h == "takeout_zip" || h == "takeout_folder")
    return std::optional<std::string>("takeout");
  if (h == "amazon_photos") return std::optional<std::string>("amazon");
  if (h == "icloud_photos" || h == "i_cloud") return std::optional<std::string>("icloud");
  if (h == "folder" || h == "disk" || h == "amazon" || h == "icloud") return std::optional<std::string>(h);
  return fail(fmt::format("Unknown source type: {}", trimmed));
}

void register_source_commands(CommandTable& table) {
  table.add("add_source", Mode::sync, add_source);
  table.add("list_sources", Mode::sync, list_sources);
}

}  // namespace pm::app
