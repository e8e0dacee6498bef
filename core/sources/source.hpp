// Sources: the places the user asked us to read photos from, as rows of the
// `sources` table. This module loads a job's sources, names them for people
// (labels, computed on demand and never stored) and answers whether a path
// lies in a OneDrive folder. Source paths are bytes, kept exactly as stored.
// Thread safety: plain functions on the caller's thread and connection.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/connection.hpp"
#include "core/base/result.hpp"

namespace pm {

enum class SourceKind : std::uint8_t {
  folder = 0,
  disk = 1,
  takeout_zip = 2,
  takeout_folder = 3,
  amazon = 4,
  icloud = 5,
};

// The stored word: "folder", "disk", "takeout_zip", "takeout_folder",
// "amazon", "icloud".
std::string_view source_kind_text(SourceKind kind);

// The kind whose word equals `text` byte for byte (no case folding, no
// trimming); none for anything else. Commands refuse none; stored rows
// read it as folder.
std::optional<SourceKind> parse_source_kind(std::string_view text);

struct Source {
  std::int64_t id = 0;
  SourceKind kind = SourceKind::folder;
  std::filesystem::path path;  // root as stored (a Takeout zip: the zip itself)
  bool read_only = false;
};

// Maps a row (id, kind, path, read_only, in this order) to a Source. A NULL
// or a value of another storage class fails with the column-type error; an
// unknown kind reads as folder.
[[nodiscard]] Result<Source> read_source_row(const db::Statement& row);

// The job's sources in ascending id order (empty when it has none), or the
// first database error.
[[nodiscard]] Result<std::vector<Source>> load_sources(db::JobDatabase& db, std::int64_t job_id);

// A label for every source of the job, by source id. Sources whose naming
// folder (the parent of a source that is a regular file, such as a zip,
// else the source path itself) is the same share a label; otherwise the
// folder's last name made safe, with " (2)", " (3)" ... added when the label
// is already taken without regard to case. Older sources (lower ids) keep
// the plain names. A path that cannot be read names itself.
[[nodiscard]] Result<std::map<std::int64_t, std::string>> source_labels(db::JobDatabase& db,
                                                                        std::int64_t job_id);

// Whether `path` is one of the user's OneDrive folders or lies below one, as
// named by the variables "OneDrive", "OneDriveConsumer" and
// "OneDriveCommercial" (read on every call; normally unset on Linux, and
// then the answer is no). Never fails.
bool onedrive_roots(const std::filesystem::path& path);

// Comparison form of a path text for the OneDrive test: '/' becomes '\',
// a leading "\\?\UNC\" becomes "\\" and a leading "\\?\" goes, trailing
// '\' go, and the whole text is lower-cased (full Unicode).
std::string normalise_separators(std::string_view path);

// Whether `path` names a whole disk, judged on the text alone: it is "/",
// or its parent is /mnt, /media, /media/USER or /run/media/USER.
bool is_whole_disk_path(const std::filesystem::path& path);

}  // namespace pm
