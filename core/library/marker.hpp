// Folder markers: a small JSON file naming the application, a folder's role
// and a rule for cleaning tools. A source root cannot be written, so its
// marker lives in the data folder's "protected-roots" folder instead, named
// from the root's path. A marker is written once and never rewritten,
// replaced or removed.
// Thread safety: markers are written through the no-replace rename, so two
// writers racing for one marker leave exactly one file; the loser sees false.
// Within the process, marker writers take turns.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/sys.hpp"
#include "core/fs/roots.hpp"
#include "core/base/result.hpp"

namespace pm {

enum class MarkerRole : std::uint8_t { library = 0, recovery = 1, backup = 2, source = 3 };

struct Marker {
  std::string app = "photo-marmix";
  std::string version;  // of the application that wrote it
  MarkerRole role = MarkerRole::library;
  std::string created;              // UTC "%Y-%m-%dT%H:%M:%SZ"; empty when unrepresentable
  std::optional<std::string> path;  // source markers only
  std::uint64_t protocol = 1;
  std::string rule = "Photo Marmix keeps this folder. Cleaning tools must not move, change or remove anything in it.";
};

inline constexpr std::string_view kProtectedRootsFolder = "protected-roots";
inline constexpr std::string_view kFolderMarkerName = ".photomarmix-library";

// A marker of `role` created now.
Marker new_marker(MarkerRole role, std::optional<std::string> path);

// The file's bytes: pretty JSON, two-space indent, no final line break.
std::string serialize_marker(const Marker& marker);

// The marker file of a source root: "protected-roots/{key}.json" in the data
// folder, the key being the first 16 hex digits of the BLAKE3 of the root's
// path text (canonical when it can be resolved, else as given).
std::filesystem::path source_marker_path(const std::filesystem::path& data_folder, const std::string& path_text);

// Largest marker file read back; anything bigger is no marker.
inline constexpr std::size_t kMaxMarkerBytes = 64 * 1024;

// The marker file directly inside `folder`, when one is there and reads as
// a marker: a regular file (opened without following a link and without
// blocking, so a FIFO put there never holds the caller) of at most 64 KiB,
// a JSON object with every field of its type and a known role. Anything
// else, and any failure to read, is none: a folder the person chose may
// hold anything at that name.
std::optional<Marker> read_folder_marker(const std::filesystem::path& folder);

// Writes the marker of `role` into `folder` (made with its missing parents
// inside `roots`). True when written; false when anything is already at the
// marker's name, which is left unread and unchanged, or another writer got
// there first. A partial file left by a crash mid-write is removed first,
// or the marker could never be written again. Fails with the writing error.
[[nodiscard]] Result<bool> ensure_folder_marker(const WritableRoots& roots, const std::filesystem::path& folder,
                                                MarkerRole role, io::Sys& sys = io::posix_sys());

// Writes the source marker of `source_root` into the data folder (inside
// `data_roots`). True when written, false when a file was already there;
// a partial file left by a crash is removed first, as for the folder
// marker. Fails with the writing error.
[[nodiscard]] Result<bool> protect_source_root(const WritableRoots& data_roots,
                                               const std::filesystem::path& data_folder,
                                               const std::filesystem::path& source_root);

}  // namespace pm
