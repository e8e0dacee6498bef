#include "core/repair/effective.hpp"

#include <cmath>
#include <limits>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/repair/clock.hpp"
#include "core/repair/tz.hpp"

namespace pm::repair {
namespace {

using dates::DateTime;
using dates::Precision;

std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_midnight(const DateTime& d) { return d.hour == 0 && d.minute == 0 && d.second == 0; }

// Trimmed, trailing NULs removed, trimmed again, lower-cased; none when empty.
std::optional<std::string> clean_identity(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = text::trim_white_space(*text);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  s = text::trim_white_space(s);
  if (s.empty()) return std::nullopt;
  return text::to_lower(s);
}

std::optional<DateTime> shift_seconds(const DateTime& d, std::int64_t seconds) {
  return dates::from_unix(dates::to_unix(d) + seconds);
}

// Whole minutes of an offset in seconds, truncated toward zero.
std::int32_t whole_minutes(std::int64_t seconds) { return static_cast<std::int32_t>(seconds / 60); }

bool is_camera_date_source(const std::optional<std::string>& s) {
  return s && (*s == "quicktime" || *s == "takeout_json" || *s == "exif_original" || *s == "exif_digitized");
}

// The first day of the decided month (January without one); none for a
// month above 12 or a date the calendar does not have.
std::optional<std::pair<DateTime, Precision>> decided_date(const YearMonth& ym) {
  if (ym.month && *ym.month > 12) return std::nullopt;
  auto d = dates::make_date_time(ym.year, ym.month.value_or(1), 1);
  if (!d) return std::nullopt;
  return std::pair{*d, ym.month ? Precision::month : Precision::year};
}

}  // namespace

const ZoneRules& system_zone_rules() {
  static const ZoneRules rules{&zone_name_at, &zone_offset_at_local, &zone_offset_at_utc};
  return rules;
}

std::optional<Position> make_position(std::optional<double> lat, std::optional<double> lon,
                                      std::optional<double> alt) {
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  if (*lat == 0 && *lon == 0) return std::nullopt;
  return Position{*lat, *lon, alt};
}

int date_source_order(const std::optional<std::string>& s) {
  if (!s) return 9;
  if (*s == "exif_original") return 0;
  if (*s == "exif_digitized") return 1;
  if (*s == "quicktime") return 2;
  if (*s == "takeout_json") return 3;
  if (*s == "file_name") return 4;
  if (*s == "folder_name") return 5;
  return 9;
}

bool is_scan_like(const EffectiveInput& f) {
  if (f.is_scan) return true;
  return f.kind == "photo" && !f.make && !f.model && !f.exif_dto && dates::has_scan_word(f.path());
}

DateCandidate date_candidate(const EffectiveInput& f, const MergedFields* merged) {
  DateCandidate c;
  c.date_source = f.date_source;
  c.date = f.best_date;
  c.date_is_utc = f.date_is_utc;
  c.tz_offset_min = f.tz_offset_min;
  const bool scan_like = is_scan_like(f);

  if (merged && merged->date) {
    const SourceDate& m = *merged->date;
    const int rank = date_source_order(m.date_source);
    // A scan's own camera dates are the scanning day: only dates its copies
    // took from the print's names or Takeout may replace them.
    if (rank < date_source_order(f.date_source) && (!scan_like || rank >= 3)) {
      c.date_source = m.date_source;
      c.date = m.best_date;
      c.date_is_utc = m.date_is_utc;
      c.tz_offset_min = m.tz_offset_min;
      c.fixes.push_back("merged_date");
    }
  }

  const std::string_view source = c.date_source ? std::string_view(*c.date_source) : std::string_view{};
  if (source == "file_name") {
    c.fixes.push_back("filename_date");
    c.precision = c.date && is_midnight(*c.date) ? Precision::day : Precision::second;
  } else if (source == "folder_name") {
    c.fixes.push_back("foldername_date");
    const auto folder = dates::parse_folder_name(f.path()).date;
    c.precision = folder && !folder->day ? Precision::month : Precision::day;
  } else if (source == "takeout_json") {
    if ((!f.exif_dto && !f.qt_date) || f.is_scan) c.fixes.push_back("takeout_date");
  }

  if (scan_like && source != "file_name" && source != "folder_name" && source != "takeout_json") {
    if (const auto found = dates::scan_date_from_names(f.path(), f.album, f.collection)) {
      c.date = found->date;
      c.date_source = "scan_name";
      c.tz_offset_min.reset();
      c.date_is_utc = false;
      c.precision = found->precision;
    }
  }
  return c;
}

bool is_phone(const std::optional<std::string>& make, const std::optional<std::string>& model) {
  if (make && dates::phone_maker_re().matches(text::trim_white_space(*make))) return true;
  return model && dates::phone_model_re().matches(text::trim_white_space(*model));
}

std::optional<std::string> body_key_of(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& serial) {
  const auto mk = clean_identity(make);
  const auto md = clean_identity(model);
  if (!mk && !md) return std::nullopt;
  std::string key = mk.value_or("");
  key += '|';
  key += md.value_or("");
  if (const auto sn = clean_identity(serial)) {
    key += '|';
    key += *sn;
  }
  return key;
}

EffectiveDate effective_date_for_file(const EffectiveInput& f, const DateCandidate& c, const MergedFields* merged,
                                      const AcceptedDecisions& decisions, const ZoneRules& zones) {
  EffectiveDate out;
  out.file_id = f.id;

  if (f.gps) {
    out.gps = f.gps;
    out.gps_from = "exif";
  } else if (f.sidecar_gps) {
    out.gps = f.sidecar_gps;
    out.gps_from = "takeout_json";
  } else if (merged && merged->gps) {
    out.gps = merged->gps;
    out.gps_from = "merged";
  }

  bool scan = false;
  if (f.is_scan) {
    scan = true;
  } else if (f.kind == "photo" && !f.make && !f.model && !f.exif_dto && dates::has_scan_word(f.path())) {
    scan = true;
  } else if (!is_phone(f.make, f.model)) {
    out.body_key = body_key_of(f.make, f.model, f.serial);
  }

  if (merged && merged->caption) {
    out.caption = merged->caption;
  } else {
    out.caption = f.sidecar_description;
  }

  if (merged && merged->title) {
    out.title = merged->title;
  } else if (f.sidecar_title && !text::trim_white_space(*f.sidecar_title).empty() &&
             !ascii_iequal(*f.sidecar_title, last_component(f.path()))) {
    out.title = f.sidecar_title;
  }

  out.date = c.date;
  out.precision = c.precision;
  out.fixes = c.fixes;

  // Before the zone: every later step sees the corrected wall clock. Dates
  // from names or decisions carry no camera clock and are never moved.
  if (out.body_key && out.date && is_camera_date_source(c.date_source)) {
    if (const auto it = decisions.clock_offsets.find(*out.body_key); it != decisions.clock_offsets.end()) {
      if (const auto moved = shift_seconds(*out.date, it->second)) {
        out.date = moved;
        out.fixes.push_back("clock_offset");
      }
    }
  }

  if (!out.date) {
    // An accepted suggestion that gives no date does not make way for the
    // folder date.
    if (const auto s = decisions.suggestions.find(f.id); s != decisions.suggestions.end()) {
      if (const auto d = decided_date(s->second)) {
        out.date = d->first;
        out.precision = d->second;
        out.fixes.push_back("suggestion");
      }
    } else if (const auto fd = decisions.folder_dates.find(f.id); fd != decisions.folder_dates.end()) {
      if (const auto d = decided_date(fd->second)) {
        out.date = d->first;
        out.precision = d->second;
        out.fixes.push_back("folder_date");
      }
    }
  }

  if (out.date) {
    const std::string_view own_source = c.date_source == "quicktime" ? "quicktime" : "exif";
    if (!c.date_is_utc) {
      if (c.tz_offset_min) {
        out.tz_offset_min = c.tz_offset_min;
        out.tz_source = own_source;
      } else if (out.precision == Precision::second && out.gps) {
        if (const auto zone = zones.name_at(out.gps->lat, out.gps->lon)) {
          if (const auto secs = zones.offset_at_local(*zone, dates::to_unix(*out.date))) {
            out.tz_offset_min = whole_minutes(*secs);
            out.tz_source = "gps";
            out.fixes.push_back("tz_gps");
          }
        }
      }
    } else {
      bool zoned = false;
      if (c.tz_offset_min && *c.tz_offset_min != 0) {
        if (const auto local = dates::add_minutes(*out.date, *c.tz_offset_min)) {
          out.date = local;
          out.tz_offset_min = c.tz_offset_min;
          out.tz_source = own_source;
          zoned = true;
        }
      } else if (out.gps) {
        if (const auto zone = zones.name_at(out.gps->lat, out.gps->lon)) {
          if (const auto secs = zones.offset_at_utc(*zone, dates::to_unix(*out.date))) {
            const std::int32_t minutes = whole_minutes(*secs);
            if (const auto local = dates::add_minutes(*out.date, minutes)) {
              out.date = local;
              out.tz_offset_min = minutes;
              out.tz_source = "gps";
              out.fixes.push_back("tz_gps");
              zoned = true;
            }
          }
        }
      }
      if (!zoned) {
        out.tz_offset_min = 0;
        out.tz_source = "utc";
        out.fixes.push_back("tz_utc");
      }
    }
  }

  if (scan && out.date && (!f.exif_dto || *out.date != *f.exif_dto)) out.fixes.push_back("scan_date");
  return out;
}

}  // namespace pm::repair

namespace pm::repair {
Result<bool> build_effective_dates(db::JobDatabase&, std::int64_t) { return fail("effective dates are not built yet"); }
}  // namespace pm::repair
