// The records a scan passes from reading to fingerprinting to the writer.
// One `ScannedFile` becomes one `files` row (and, for a Takeout JSON file,
// one `sidecars` row); a `FileRead` carries the bytes read from that file.
// Plain data: no invariants beyond the field comments, no thread rules.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/ledger_outcome.hpp"

namespace pm {
class DecodeBudget;
}
namespace pm::read {
struct ReadContext;
}

namespace pm::scan {

using Bytes = std::vector<std::uint8_t>;

// The words of the `kind` column.
enum class FileKind { photo, video, sidecar, other };
std::string_view kind_word(FileKind kind);

// A source file's outcome: the ledger's own type under the scan's name.
using Outcome = db::LedgerOutcome;

struct Verdict {
  Outcome outcome = Outcome::skipped;
  std::string reason;
  bool operator==(const Verdict&) const = default;
};

// A position as stored: latitude and longitude always together. Values are
// kept as the metadata gave them; `in_range` is the check every later user
// (zones, places, the map) applies before trusting them.
struct GeoPosition {
  double lat = 0;
  double lon = 0;
  std::optional<double> alt;
  bool in_range() const;
};
// Finite, |lat| <= 90 and |lon| <= 180.
bool geo_in_range(double lat, double lon);

// What a Takeout JSON file said (stored as its `sidecars` row).
struct TakeoutSidecar {
  std::string album_dir;  // may be empty
  std::string json_name;  // may be empty
  std::optional<std::string> title;
  std::optional<std::int64_t> photo_taken_ts;  // UTC seconds
  std::optional<GeoPosition> geo;
  std::optional<std::string> album_title;
  std::optional<std::string> description;
};

// One scanned file, in the order of the `files` columns it fills.
struct ScannedFile {
  std::int64_t source_id = 0;
  std::string rel_path;   // for a zip member: the zip's own rel_path
  std::string zip_entry;  // member name; empty for plain files
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::string> blake3;
  FileKind kind = FileKind::other;
  std::string ext;  // lower case, no dot
  std::optional<std::string> exif_dto;
  std::optional<std::string> exif_digitized;
  std::optional<std::int32_t> exif_tz_min;
  std::optional<std::string> qt_date;  // always UTC
  std::optional<std::int32_t> qt_tz_min;
  bool is_scan = false;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::optional<GeoPosition> gps;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> orientation;
  std::optional<std::string> burst_id;
  std::optional<std::string> live_photo_id;
  std::optional<bool> decode_ok;
  std::optional<bool> ends_with_eoi;
  std::optional<std::string> embedded_payload;
  std::optional<Bytes> phash;
  bool is_placeholder = false;
  bool is_package = false;
  std::optional<std::string> takeout_album;
  std::optional<std::string> album;
  std::optional<std::string> folder_name;
  std::optional<std::string> collection;
  std::optional<std::string> error;
  std::optional<std::int64_t> dev;
  std::optional<std::int64_t> inode;
  std::optional<bool> has_exif;
  std::optional<bool> camera_exposure;
  std::optional<std::string> user_comment;
  std::optional<std::string> light_key;
  std::optional<Bytes> pixel_digest;
  std::optional<Bytes> signature;
  std::optional<std::string> capture_id;

  std::optional<Verdict> verdict;
  std::optional<TakeoutSidecar> sidecar;
};

// The bytes read from one file and their identity.
struct FileRead {
  Bytes head;                        // first bytes; everything when read whole
  Bytes tail;                        // last bytes when only parts are held
  std::uint64_t tail_offset = 0;     // file offset of tail[0] (the size when empty)
  std::uint64_t size = 0;            // bytes hashed, or the listed size for a light key
  std::uint64_t bytes_read = 0;      // bytes actually read, for statistics
  std::optional<std::string> blake3;     // 64 lower-case hex digits after a full read
  std::optional<std::string> light_key;  // after a sampled read
  std::optional<Bytes> moov;             // payload of the top-level moov box, when sampled

  bool whole() const { return tail.empty() && head.size() == size; }
};

// The queue element from the reading step to the fingerprint job: a plain
// file still to be read (`path` set; the job reads and hashes it first) or
// the bytes already read from a zip member.
struct ReadItem {
  ScannedFile record;  // kind already set
  FileRead read;
  std::uint64_t reserved = 0;  // read-budget bytes to give back when done
  bool is_json = false;
  std::string path;                         // a plain file to read; empty once read
  const read::ReadContext* reads = nullptr;  // how its group reads; with `path`
  std::uint64_t turn = 0;                   // its place in its group's walk order
  bool read_ahead = false;                  // `path` read whole into read.head already, not yet hashed
};

}  // namespace pm::scan
