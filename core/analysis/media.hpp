// The comparison's input: every file of a job that the comparison takes
// into account, read by one statement in one pass, in the order of source
// path, then relative path, then zip member (byte order). A file's position
// in the list is its identity for every later step of the comparison, so
// the order is part of the contract.
//
// A million records must fit in well under a gigabyte, so a record holds no
// text of its own: every text is a view into the list's pool, and texts that
// repeat (source paths and kinds, extensions, makes, models, albums, date
// sources) are held once. Names keep their exact bytes; make them valid
// UTF-8 (text::lossy_utf8) only to show them.
// Thread safety: a loaded MediaList is immutable and may be read by many
// threads at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/text_pool.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::analysis {

// A position: latitude and longitude in degrees, altitude in metres.
struct GeoPoint {
  double lat = 0;
  double lon = 0;
  std::optional<double> alt;
  bool operator==(const GeoPoint&) const = default;
};

// One loaded file. Views point into the MediaList that holds the record.
struct Media {
  std::int64_t id = 0;
  std::int64_t source_id = 0;
  std::string_view source_kind;  // sources.kind
  // The folder the file is read from: the source path, or for a source
  // that is a file (a Takeout zip) the folder holding it ("" without one).
  std::string_view root;
  std::string_view rel;    // path inside the source; for a zip member the zip file
  std::string_view entry;  // member path inside the zip, "" for a plain file
  // Source path, "/", rel, and "!" with entry for a zip member; the parts
  // as stored, no separator normalised.
  std::string_view display;
  std::int64_t size = 0;
  // Content id: the BLAKE3 hex digest, or "u" and the light key when only
  // that is stored. Equal ids are exact copies.
  std::string_view blake3;
  std::string_view kind;  // "photo", "video" or "sidecar"
  std::string_view ext;   // lower case, without the dot
  std::optional<std::uint32_t> width, height, orientation;
  std::optional<bool> decode_ok, ends_with_eoi;
  OptText payload;  // embedded data: "tag[:detail],..."
  OptText phash;    // bytes
  OptText make, model;
  OptText best_date;  // "YYYY-MM-DD HH:MM:SS" as the scan wrote it
  OptText date_source;
  OptText exif_dto;
  std::optional<GeoPoint> gps;
  OptText burst_id;
  OptText live_id;
  OptText takeout_album;
  OptText album;
  OptText folder_name;
  OptText collection;
  std::optional<std::int64_t> dev, inode;
  OptText sc_title;
  OptText sc_description;
  std::optional<GeoPoint> sc_geo;
  std::optional<bool> has_exif, camera_exposure;
  OptText user_comment;
  OptText capture_id;

  // The file's own path: entry for a zip member, else rel.
  std::string_view own_path() const { return entry.empty() ? rel : entry; }
};

// Width and height as the picture is shown.
struct PixelSize {
  std::uint32_t w = 0, h = 0;
  bool operator==(const PixelSize&) const = default;
};

// The recorded size turned by the orientation: quarter turns (5 to 8) swap
// width and height. None unless both are recorded.
std::optional<PixelSize> oriented_size(const Media& file);

// The loaded records and the texts they point into. Move-only: records are
// addressed by index and never copied.
struct MediaList {
  std::vector<Media> items;
  TextPool texts;

  MediaList() = default;
  MediaList(MediaList&&) noexcept = default;
  MediaList& operator=(MediaList&&) noexcept = default;

  std::size_t size() const { return items.size(); }
  const Media& operator[](std::size_t i) const { return items[i]; }
};

// Every file of job `job_id` that has a content id, is a photo, video or
// sidecar, is neither a placeholder nor a package, and has no ledger
// outcome or one of kept, duplicate_of, merged_into. Any database error,
// or a column of a type the field does not take (text for a number, an
// integer outside 0..2^32-1 for width, height or orientation), fails the
// whole load; no partial list is returned.
[[nodiscard]] Result<MediaList> load_analysis_input(db::JobDatabase& db, std::int64_t job_id);

// The load statement itself, for tools that time the same query.
std::string_view analysis_input_sql();

// The path of one file as text: the source path joined with the relative
// path, with "!" and the member for a zip member; invalid UTF-8 shown as
// U+FFFD. A file id with no row fails with "Query returned no rows".
[[nodiscard]] Result<std::string> file_display_path(db::JobDatabase& db, std::int64_t file_id);

}  // namespace pm::analysis
