// Where a stored file's bytes are: turns a `files` row id into the path of
// the file (or of the zip archive holding it, with the member's name), its
// content id (the key of everything cached about its content) and the
// stored orientation. Reading is left to the caller; the side store is
// tried first by callers that have one.
// Thread safety: each call runs on the caller's own connection.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/db/connection.hpp"

namespace pm::files {

struct ThumbSource {
  std::string cid;                      // coalesce(blake3, 'u' || light_key)
  std::filesystem::path source_path;    // the file, or the zip holding it
  std::string zip_entry;                // member name; empty for a plain file
  std::string ext;                      // ASCII letters lower-cased
  std::optional<std::uint32_t> orientation;
  std::int64_t file_id = 0;
  std::uint64_t size = 0;
};

// The query, fixed text (the file id is ?1).
extern const char* const kLocationQuery;

// `base` joined with each non-empty segment of the "/"-separated `rel_path`
// other than ".". Nothing else is interpreted: a ".." stays a name the
// walk stored, and no segment can make the path absolute.
std::filesystem::path join_source_path(const std::filesystem::path& base, std::string_view rel_path);

// The row's location; nothing when there is no such row or it has neither
// a BLAKE3 nor a light key. Fails with the database's text, also for a
// column of the wrong type or an orientation outside 0..2^32-1.
[[nodiscard]] Result<std::optional<ThumbSource>> load_file_location(db::JobDatabase& db, std::int64_t file_id);

}  // namespace pm::files
