// Effective dates: the date, zone, position, caption and title the library
// will use for every kept photo and video, rebuilt from the scan, the
// comparison's merge plans, accepted clock offsets and date decisions.
//
// The rebuild reads everything once, makes a date candidate per file from
// its own date, its merged copies and (for scanned prints) its names, lets
// the clock offsets be proposed again, then hands each file to the per-file
// rule, a pure function of what it is given, and writes one row per file in
// one transaction: a reader on another connection sees the old rows or the
// new ones, never a mix.
// Thread safety: the caller's connection and thread; the pure functions may
// be called from any thread.
#pragma once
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

namespace pm::repair {

// Rebuilds the job's date_effective rows: true when rebuilt, false when the
// library build has started and rows exist already. Fails with the database
// error; the job's date_effective and clock_offsets rows are then as before.
[[nodiscard]] Result<bool> build_effective_dates(db::JobDatabase& db, std::int64_t job_id);

struct Position {
  double lat = 0, lon = 0;
  std::optional<double> alt;
  bool operator==(const Position&) const = default;
};

// A position only when both coordinates are present, finite and not both
// exactly 0; the altitude is kept only then.
std::optional<Position> make_position(std::optional<double> lat, std::optional<double> lon,
                                      std::optional<double> alt);

// One kept photo or video as the rebuild reads it.
struct EffectiveInput {
  std::int64_t id = 0;
  std::string kind;  // "photo" or "video"
  std::int64_t source_id = 0;
  std::string rel_path;
  std::string zip_entry;  // empty for plain files
  std::optional<dates::DateTime> best_date;
  std::optional<std::string> date_source;
  bool date_is_utc = false;
  std::optional<std::int32_t> tz_offset_min;
  std::optional<dates::DateTime> exif_dto, qt_date;
  bool is_scan = false;
  std::optional<std::string> make, model, serial;
  std::optional<Position> gps, sidecar_gps;
  std::optional<std::string> sidecar_description;  // absent when blank
  std::optional<std::string> sidecar_title;
  std::optional<std::string> folder_name, album, collection;
  std::optional<std::int64_t> event_id;

  // The path every name rule reads: the zip entry, else the relative path.
  std::string_view path() const { return zip_entry.empty() ? std::string_view(rel_path) : zip_entry; }
};

// The stored best date of a merged date's source file.
struct SourceDate {
  std::string date_source;
  dates::DateTime best_date;
  bool date_is_utc = false;
  std::optional<std::int32_t> tz_offset_min;
};

// What a keeper's merge plan offers.
struct MergedFields {
  std::optional<SourceDate> date;
  std::optional<Position> gps;
  std::optional<std::string> caption, title;
};

// The date a file starts from before decisions and zones. Fix words are
// static texts.
struct DateCandidate {
  std::vector<std::string_view> fixes;
  std::optional<std::string> date_source;
  std::optional<dates::DateTime> date;
  bool date_is_utc = false;
  std::optional<std::int32_t> tz_offset_min;
  dates::Precision precision = dates::Precision::second;
};

// A decided year and month; the month is as stored (it may be invalid).
struct YearMonth {
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
};

// The decisions the per-file rule reads, loaded once per rebuild.
struct AcceptedDecisions {
  std::unordered_map<std::string, std::int64_t> clock_offsets;  // body key to seconds
  std::unordered_map<std::int64_t, YearMonth> suggestions;      // by file id
  std::unordered_map<std::int64_t, YearMonth> folder_dates;     // by file id
};

// The zone lookups the rules use; the defaults are the system's (repair/tz).
// Plain function pointers: the rules stay pure given these.
struct ZoneRules {
  std::optional<std::string> (*name_at)(double latitude, double longitude);
  std::optional<std::int64_t> (*offset_at_local)(std::string_view zone, std::int64_t local_seconds);
  std::optional<std::int64_t> (*offset_at_utc)(std::string_view zone, std::int64_t utc_seconds);
};
const ZoneRules& system_zone_rules();

// One file's row.
struct EffectiveDate {
  std::int64_t file_id = 0;
  std::optional<dates::DateTime> date;
  std::optional<std::int32_t> tz_offset_min;
  std::optional<std::string_view> tz_source;  // "exif", "quicktime", "gps", "utc"
  dates::Precision precision = dates::Precision::second;
  std::vector<std::string_view> fixes;
  std::optional<Position> gps;
  std::optional<std::string_view> gps_from;  // "exif", "takeout_json", "merged"
  std::optional<std::string> caption, title;
  std::optional<std::string> body_key;
};

// Rank of a date source, smaller is better; 9 for an unknown or absent one.
int date_source_order(const std::optional<std::string>& date_source);

// A scan for dating: flagged by the scan, or a photo without make, model
// and EXIF original date whose path holds a scan word.
bool is_scan_like(const EffectiveInput& file);

// The file's candidate: its own date or a better-ranked merged one, the
// source's fix word and precision, and for a scan-like file without a
// name-derived date, a date read from its names.
DateCandidate date_candidate(const EffectiveInput& file, const MergedFields* merged);

// A phone: the trimmed make matches the phone maker pattern, or the trimmed
// model the phone model pattern.
bool is_phone(const std::optional<std::string>& make, const std::optional<std::string>& model);

// "make|model" or "make|model|serial", each cleaned (trimmed, trailing NULs
// removed, lower-cased; empty counts as absent); none without make and model.
std::optional<std::string> body_key_of(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& serial);

// The file's row from its candidate: clock offset, decided date, zone,
// position, caption, title, scan word and body key. Never fails; `merged`
// may be null.
EffectiveDate effective_date_for_file(const EffectiveInput& file, const DateCandidate& candidate,
                                      const MergedFields* merged, const AcceptedDecisions& decisions,
                                      const ZoneRules& zones = system_zone_rules());

}  // namespace pm::repair
