// Metadata values for library copies: what a copy should carry that the file
// itself lacks (effective date and zone, position, caption, title), decided
// per file against what the file already holds, and the XMP packet that
// carries them in a sidecar or embedded in a JPEG copy.
//
// The library build loads the inputs once (load_enrichment_inputs), plans
// its JPEG copies with plan_file_enrichment, and asks metadata_values with
// facts read from a JPEG's own bytes whether a copy has anything to write.
// Every text handed on (EXIF or XMP) is valid UTF-8: invalid sequences in a
// stored caption or title become U+FFFD here, so neither a copy's EXIF nor a
// packet ever carries broken text.
// Thread safety: the inputs are built on one thread and only read afterwards;
// the other functions keep no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/result.hpp"
#include "core/dates/date_time.hpp"
#include "core/dates/names.hpp"
#include "core/db/connection.hpp"
#include "core/repair/effective.hpp"

namespace pm::repair {

// A packet never exceeds what one standard XMP segment holds.
inline constexpr std::size_t kMaxXmpPacketBytes = 65'504;

// One date_effective row as enrichment reads it back (owned texts).
struct StoredEffectiveDate {
  std::optional<dates::DateTime> date;
  std::optional<std::int32_t> tz_offset_min;  // minutes east of UTC
  std::optional<std::string> tz_source;
  dates::Precision precision = dates::Precision::second;
  std::vector<std::string> fixes;  // split at every comma, pieces as they are
  std::optional<Position> gps;
  std::optional<std::string> gps_from;
  std::optional<std::string> caption, title, body_key;
};

// What a file already carries: from the scan's columns at planning time, or
// from a JPEG's own EXIF and XMP at copy time.
struct FileFacts {
  std::string ext;
  std::optional<std::string> exif_dto;        // "%Y:%m:%d %H:%M:%S" as found
  std::optional<std::string> exif_digitized;  // copy time only
  std::optional<std::string> exif_offset;     // "+02:00"
  std::optional<std::string> exif_caption;    // copy time only
  std::optional<dates::DateTime> qt_date;     // a UTC time
  bool has_gps = false;
  bool has_xmp = false;
  bool is_video = false;
};

// What a sidecar or an embedded packet holds. Texts are valid UTF-8.
struct XmpValues {
  std::optional<std::string> date;     // the XMP date text, precision-shaped
  std::optional<std::string> caption;  // trimmed
  std::optional<std::string> title;    // as stored
  std::optional<Position> gps;
  bool operator==(const XmpValues&) const = default;
};

// The values to write into one file. Texts are valid UTF-8.
struct MetadataValues {
  // Names of the values written, each at most once, in the order date,
  // timezone, gps, caption, title.
  std::vector<std::string> fields;
  std::optional<std::string> exif_date;       // DateTimeOriginal, "%Y:%m:%d %H:%M:%S"
  std::optional<std::string> exif_digitized;  // DateTimeDigitized, the same text
  std::optional<std::string> exif_offset;     // OffsetTimeOriginal, "+02:00"
  std::optional<std::string> caption;         // ImageDescription, trimmed
  std::optional<std::string> xmp_packet;      // to embed into a JPEG copy
  std::optional<Position> gps;                // the position for EXIF
  XmpValues xmp;
  bool operator==(const MetadataValues&) const = default;
};

// Built once per library build run; read-only afterwards.
struct EnrichmentInputs {
  std::unordered_map<std::int64_t, StoredEffectiveDate> effective;  // by file id
  std::unordered_map<std::int64_t, FileFacts> facts;                // by file id
};

// Every date_effective row of the job and the planning facts of each file
// that has one. Fails with the database's error text; nothing partial.
[[nodiscard]] Result<EnrichmentInputs> load_enrichment_inputs(db::JobDatabase& db, std::int64_t job_id);

// The values `effective` asks for that `facts` does not already hold.
MetadataValues metadata_values(const StoredEffectiveDate& effective, const FileFacts& facts);

// metadata_values of the file's two entries; none when either is missing.
std::optional<MetadataValues> enrichment_values_for_file(const EnrichmentInputs& inputs, std::int64_t file_id);

// Whether a JPEG copy of the file goes through enrichment: false when an
// entry is missing; else true when it has a value to write or is a JPEG.
bool plan_file_enrichment(const EnrichmentInputs& inputs, std::int64_t file_id);

// "jpg", "jpe" or "jpeg" with ASCII letters in any case (no dot).
bool is_jpeg_ext(std::string_view ext);

// "+02:00" / "-03:30": sign, hours and minutes of |minutes|, two digits each.
std::string offset_text(std::int64_t minutes);

// The XMP packet text of `values`: LF line ends, nothing after the last LF.
std::string build_xmp_packet(const XmpValues& values);

// `text` escaped for a packet attribute or element: the five XML entities,
// tab and LF kept, other controls, U+FFFE and U+FFFF dropped, invalid UTF-8
// as U+FFFD.
std::string xml_escape(std::string_view text);

}  // namespace pm::repair
