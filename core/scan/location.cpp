/*
 * Turns a file's row id into what a reader needs to open its bytes. load_file_location runs the
 * query, checks every column's type, and only then builds the path: base_of picks the folder the
 * row is relative to, and join_source_path appends the stored name to it.
 */
#include "core/scan/location.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace pm::files {

// The column order is fixed by the indexes 0 to 6 in load_file_location. In SQLite 'u' || NULL is
// NULL, so a row without either key yields a null fourth column rather than a bare "u".
const char* const kLocationQuery =
    "SELECT s.path, f.rel_path, f.zip_entry, coalesce(f.blake3, 'u' || f.light_key), f.ext, f.size, "
    "f.orientation FROM files f JOIN sources s ON s.id=f.source_id WHERE f.id=?1";

std::filesystem::path join_source_path(const std::filesystem::path& base, std::string_view rel_path) {
  std::filesystem::path out = base;
  std::size_t pos = 0;
  // The position ends at size + 1, so `<=` still stops. "a//./b" under "/src" gives "/src/a/b",
  // and an empty rel_path gives the base unchanged.
  while (pos <= rel_path.size()) {
    std::size_t end = rel_path.find('/', pos);
    if (end == std::string_view::npos) end = rel_path.size();
    const std::string_view seg = rel_path.substr(pos, end - pos);
    // operator/ would let a segment replace the whole path; append as a
    // plain name instead.
    if (!seg.empty() && seg != ".") {
      out += std::filesystem::path::preferred_separator;
      out += std::string(seg);
    }
    pos = end + 1;
  }
  return out;
}

namespace {

// The root of a Takeout zip source names the zip itself: its members' rows
// are relative to the folder that holds it.
std::filesystem::path base_of(const std::filesystem::path& root) {
  struct stat st {};
  // lstat does not follow links, so a root that is a symbolic link is kept as it is, as is one
  // that cannot be examined.
  if (::lstat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return root.parent_path();
  return root;
}

std::string type_error(const db::Statement& st, int col) {
  return fmt::format("Invalid column type at index: {}, name: {}", col, st.column_name(col));
}

}  // namespace

Result<std::optional<ThumbSource>> load_file_location(db::JobDatabase& db, std::int64_t file_id) {
  auto st = db.prepare(kLocationQuery);
  if (!st) return std::unexpected(st.error());
  st->bind(1, file_id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ThumbSource>();
  auto root = st->strict_text(0);
  if (!root) return std::unexpected(root.error());
  auto rel = st->strict_text(1);
  if (!rel) return std::unexpected(rel.error());
  auto entry = st->strict_text(2);
  if (!entry) return std::unexpected(entry.error());
  std::optional<std::string> cid;
  // A missing content id is only noted here: the later columns are still checked, so a wrong type
  // in them is reported as an error even for such a row.
  if (!st->is_null(3)) {
    auto t = st->strict_text(3);
    if (!t) return std::unexpected(t.error());
    cid = std::move(*t);
  }
  auto ext = st->strict_text(4);
  if (!ext) return std::unexpected(ext.error());
  auto size = st->strict_int64(5);
  if (!size) return std::unexpected(size.error());
  std::optional<std::uint32_t> orientation;
  if (!st->is_null(6)) {
    if (st->column_type(6) != SQLITE_INTEGER) return fail(type_error(*st, 6));
    const std::int64_t o = st->int64(6);
    // Checked before the cast, which would otherwise cut 4,294,967,296 down to 0.
    if (o < 0 || o > 0xFFFFFFFFll) return fail(fmt::format("orientation out of range: {}", o));
    orientation = static_cast<std::uint32_t>(o);
  }
  if (!cid) return std::optional<ThumbSource>();

  ThumbSource t;
  t.cid = std::move(*cid);
  t.source_path = join_source_path(base_of(*root), *rel);
  t.zip_entry = std::move(*entry);
  t.ext = std::move(*ext);
  for (char& c : t.ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  t.orientation = orientation;
  t.file_id = file_id;
  t.size = static_cast<std::uint64_t>(*size);
  return std::optional<ThumbSource>(std::move(t));
}

}  // namespace pm::files
