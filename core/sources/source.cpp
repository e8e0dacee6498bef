/*
 * Reads rows of the sources table into Source values, derives a display label for each source, and
 * answers questions about path texts. load_sources runs the query and hands each row to
 * read_source_row, which relies on the column order of that query; source_labels starts from
 * load_sources and relies on its order by id. Labels and the whole-disk test compare paths by
 * components, while the OneDrive test compares lower-cased text with backslashes. No results are
 * kept between calls, so labels are worked out afresh each time.
 */
#include "core/sources/source.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <set>

#include "core/base/safe_name.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace pm {
namespace {

// Indexed by the numeric value of SourceKind: the order must match the enum, and a new kind needs
// its word at the same position.
constexpr std::array<std::string_view, 6> kKindTexts = {
    "folder", "disk", "takeout_zip", "takeout_folder", "amazon", "icloud",
};

// A path as its components: repeated and trailing '/' and "." parts make no
// difference, letter case and every other byte do.
struct PathParts {
  // Kept apart from the parts, which alone could not tell "/a" from "a".
  bool absolute = false;
  std::vector<std::string> parts;
  bool operator==(const PathParts&) const = default;
};

PathParts split_path(std::string_view p) {
  return PathParts{!p.empty() && p.front() == '/', path_key_components(p)};
}

// The folder a source is named after: for a regular file (a zip) its
// parent, for anything else, an unreadable path included, the path itself.
PathParts naming_folder(const std::filesystem::path& path) {
  PathParts parts = split_path(path.native());
  struct stat st {};
  // stat follows links, so a link to a zip counts as a regular file, yet it is named after the
  // folder holding the link, because the parts come from the path's text.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (parts.parts.empty()) return PathParts{};
    parts.parts.pop_back();
  }
  return parts;
}

}  // namespace

std::string_view source_kind_text(SourceKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value outside the enum reads as "folder" instead of indexing past the table.
  return i < kKindTexts.size() ? kKindTexts[i] : kKindTexts[0];
}

std::optional<SourceKind> parse_source_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i)
    if (kKindTexts[i] == text) return static_cast<SourceKind>(i);
  return std::nullopt;
}

Result<Source> read_source_row(const db::Statement& row) {
  Source s;
  auto id = row.strict_int64(0);
  if (!id) return fail(std::move(id.error()));
  auto kind = row.strict_text(1);
  if (!kind) return fail(std::move(kind.error()));
  auto path = row.strict_text(2);
  if (!path) return fail(std::move(path.error()));
  auto read_only = row.strict_int64(3);
  if (!read_only) return fail(std::move(read_only.error()));
  s.id = *id;
  s.kind = parse_source_kind(*kind).value_or(SourceKind::folder);
  s.path = std::filesystem::path(std::move(*path));
  s.read_only = *read_only != 0;
  return s;
}

Result<std::vector<Source>> load_sources(db::JobDatabase& db, std::int64_t job_id) {
  auto stmt = db.prepare("SELECT id, kind, path, read_only FROM sources WHERE job_id=?1 ORDER BY id");
  if (!stmt) return fail(std::move(stmt.error()));
  stmt->bind(1, job_id);
  std::vector<Source> out;
  auto read = stmt->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto source = read_source_row(r);
    if (!source) return fail(std::move(source.error()));
    out.push_back(std::move(*source));
    return {};
  });
  // Rows gathered before the error are dropped: the caller gets the whole list or none of it.
  if (!read) return fail(std::move(read.error()));
  return out;
}

Result<std::map<std::int64_t, std::string>> source_labels(db::JobDatabase& db, std::int64_t job_id) {
  auto sources = load_sources(db, job_id);
  if (!sources) return fail(std::move(sources.error()));
  std::vector<std::pair<PathParts, std::string>> by_folder;  // few sources: a scan is enough
  std::set<std::string> taken;                                // lower-cased labels
  std::map<std::int64_t, std::string> out;
  for (const Source& s : *sources) {
    PathParts folder = naming_folder(s.path);
    bool shared = false;
    for (const auto& [f, label] : by_folder) {
      if (f == folder) {
        // Zips /photos/a.zip and /photos/b.zip both have the naming folder /photos and so share
        // "photos"; a later folder /backup/photos then gets "photos (2)".
        out[s.id] = label;
        shared = true;
        break;
      }
    }
    if (shared) continue;
    std::string base;
    // "/" has no parts and ".." names no folder by itself, so both end up as "source".
    if (!folder.parts.empty() && folder.parts.back() != "..")
      base = organize::safe_folder_name(text::lossy_utf8(folder.parts.back()));
    if (base.empty()) base = "source";
    std::string candidate = base;
    // The number is always added to the plain base, so a third clash gives "photos (3)" and not
    // "photos (2) (3)".
    for (int n = 2; taken.contains(text::to_lower(candidate)); ++n)
      candidate = base + " (" + std::to_string(n) + ")";
    taken.insert(text::to_lower(candidate));
    by_folder.emplace_back(std::move(folder), candidate);
    out[s.id] = std::move(candidate);
  }
  return out;
}

std::string normalise_separators(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  // The longer prefix is tested first, since the shorter one matches it too: "\\?\UNC\srv\share\"
  // becomes "\\srv\share".
  if (s.starts_with("\\\\?\\UNC\\"))
    s.replace(0, 8, "\\\\");
  else if (s.starts_with("\\\\?\\"))
    s.erase(0, 4);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return text::to_lower(s);
}

bool onedrive_roots(const std::filesystem::path& path) {
  std::vector<std::string> roots;  // values as given, untrimmed
  std::vector<std::string> seen;   // their normalised forms
  for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string_view v(value);
    if (!text::is_valid_utf8(v) || text::trim_white_space(v).empty()) continue;
    std::string norm = normalise_separators(v);
    bool repeat = false;
    for (const auto& s : seen) repeat = repeat || s == norm;
    if (repeat) continue;
    seen.push_back(std::move(norm));
    roots.emplace_back(v);
  }
  if (roots.empty()) return false;
  const std::string p = normalise_separators(text::lossy_utf8(path.native()));
  for (const auto& root : roots) {
    const std::string r = normalise_separators(root);
    // A root of "/" normalises to nothing; without this skip, every absolute path would pass the
    // prefix test below.
    if (r.empty()) continue;
    if (p == r) return true;
    // The separator check keeps "\home\a\onedrive2" from counting as inside "\home\a\onedrive".
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '\\') return true;
  }
  return false;
}

bool is_whole_disk_path(const std::filesystem::path& path) {
  const PathParts p = split_path(path.native());
  if (!p.absolute) return false;
  const auto& c = p.parts;
  if (c.empty()) return true;
  // The number of parts decides: /mnt/usb has two and is a disk, /mnt/usb/photos has three and is
  // not.
  if (c.size() == 2 && (c[0] == "mnt" || c[0] == "media")) return true;
  if (c.size() == 3 && c[0] == "media") return true;
  if (c.size() == 4 && c[0] == "run" && c[1] == "media") return true;
  return false;
}

}  // namespace pm
