/*
 * Decides which dates, offsets, positions, captions and titles a file's copy still needs, and
 * formats them as EXIF and XMP text. Loading fills two maps keyed by file id, one with the wanted
 * values and one with what the file already has. A lookup joins the two and `metadata_values`
 * compares them field by field, building the XMP packet last from what it collected. The load
 * leaves `exif_digitized`, `exif_caption` and `has_xmp` unset, so comparisons made on loaded facts
 * alone see them at their defaults.
 */
#include "core/repair/metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/repair/row_reader.hpp"

namespace pm::repair {
namespace {

using dates::DateTime;
using dates::Precision;

// An unknown or empty word counts as `second`, the full precision.
Precision precision_of(std::string_view word) {
  if (word == "day") return Precision::day;
  if (word == "month") return Precision::month;
  if (word == "year") return Precision::year;
  return Precision::second;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty string rather
// than an empty list.
std::vector<std::string> split_fixes(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool has_fix(const StoredEffectiveDate& e, std::initializer_list<std::string_view> words) {
  return std::any_of(e.fixes.begin(), e.fixes.end(), [&](const std::string& f) {
    return std::find(words.begin(), words.end(), f) != words.end();
  });
}

// `metadata_values` compares this text with the file's own, so a change of format would make equal
// dates look different.
std::string exif_date_text(const DateTime& d) {
  return fmt::format("{:04}:{:02}:{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
}

// The offset appears only at second precision, as in "2019-07-04T15:30:00+02:00"; month precision
// gives just "2019-07".
std::string xmp_date_text(const DateTime& d, Precision precision, std::optional<std::int32_t> offset) {
  switch (precision) {
    case Precision::day: return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
    case Precision::month: return fmt::format("{:04}-{:02}", d.year, d.month);
    case Precision::year: return fmt::format("{:04}", d.year);
    case Precision::second: break;
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute, d.second);
  if (offset) out += offset_text(*offset);
  return out;
}

// Caption text for EXIF and XMP: valid UTF-8, no surrounding white space.
std::string clean_caption(std::string_view caption) {
  return std::string(text::trim_white_space(text::lossy_utf8(caption)));
}

bool contains(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// "48,51.396000N": whole degrees (saturating), minutes with six decimals.
std::string xmp_coordinate(double value, char positive, char negative) {
  // 48.8566 splits into 48 and 0.8566 × 60 = 51.396, giving "48,51.396000N". The sign survives
  // only in the letter, and zero takes the positive one. Degrees saturate because converting an
  // out-of-range double to an integer is undefined.
  const double a = std::fabs(value);
  const double whole = std::trunc(a);
  const std::uint32_t degrees =
      whole >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(whole);
  return fmt::format("{},{:.6f}{}", degrees, (a - whole) * 60.0, value < 0 ? negative : positive);
}

// |altitude| x 100 to the nearest integer, halves away from zero, saturating.
std::uint64_t altitude_hundredths(double altitude) {
  // 35.127 becomes 3512.7 and rounds to 3513. The limit below is 2^64 once stored as a double, so
  // every finite value under it fits the cast.
  const double r = std::round(std::fabs(altitude) * 100.0);
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// `escaped` goes in as it is, so the caller must have escaped it; `append_alt_element` escapes its
// own text.
void append_attribute(std::string& out, std::string_view name, std::string_view escaped) {
  out += "\n    ";
  out += name;
  out += "=\"";
  out += escaped;
  out += '"';
}

void append_alt_element(std::string& out, std::string_view name, std::string_view text) {
  out += fmt::format(
      "\n   <dc:{0}>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">{1}</rdf:li>\n    </rdf:Alt>\n   </dc:{0}>",
      name, xml_escape(text));
}

}  // namespace

Result<EnrichmentInputs> load_enrichment_inputs(db::JobDatabase& db, std::int64_t job_id) {
  EnrichmentInputs in;
  auto rows = db.prepare(
      "SELECT file_id, date, tz_offset_min, tz_source, precision, fixes, gps_lat, gps_lon, gps_alt, gps_from, "
      "caption, title, body_key FROM date_effective WHERE job_id=?1");
  if (!rows) return fail(rows.error());
  rows->bind(1, job_id);
  auto walked = rows->for_each_row([&](db::Statement& row) -> Result<void> {
    RowReader r(row);
    StoredEffectiveDate e;
    const std::int64_t id = r.int64(0);
    e.date = r.opt_date(1);
    // An offset outside 32 bits is treated as absent and does not fail the load.
    if (const auto tz = r.opt_int64(2);
        tz && *tz >= std::numeric_limits<std::int32_t>::min() && *tz <= std::numeric_limits<std::int32_t>::max()) {
      e.tz_offset_min = static_cast<std::int32_t>(*tz);
    }
    e.tz_source = r.opt_text(3);
    e.precision = precision_of(r.text(4));
    e.fixes = split_fixes(r.text(5));
    const auto lat = r.opt_real(6), lon = r.opt_real(7), alt = r.opt_real(8);
    e.gps = make_position(lat, lon, alt);
    e.gps_from = r.opt_text(9);
    e.caption = r.opt_text(10);
    e.title = r.opt_text(11);
    e.body_key = r.opt_text(12);
    // Checked before the insert, so a row that fails to read never reaches the map.
    if (auto ok = r.done(); !ok) return ok;
    in.effective.insert_or_assign(id, std::move(e));
    return {};
  });
  if (!walked) return fail(walked.error());

  // The join limits facts to files that also have a row in `date_effective`. A position counts as
  // present only when both latitude and longitude are set.
  auto files = db.prepare(
      "SELECT f.id, f.ext, f.kind, f.exif_dto, f.exif_tz_min, f.qt_date, "
      "f.gps_lat IS NOT NULL AND f.gps_lon IS NOT NULL "
      "FROM files f JOIN date_effective d ON d.file_id=f.id WHERE f.job_id=?1 AND d.job_id=?1");
  if (!files) return fail(files.error());
  files->bind(1, job_id);
  walked = files->for_each_row([&](db::Statement& row) -> Result<void> {
    RowReader r(row);
    FileFacts f;
    const std::int64_t id = r.int64(0);
    f.ext = r.text(1);
    f.is_video = r.text(2) == "video";
    // Stored in the same text form as the wanted date, so the two can be compared as strings.
    if (const auto dto = r.opt_date(3)) f.exif_dto = exif_date_text(*dto);
    if (const auto tz = r.opt_int64(4)) f.exif_offset = offset_text(*tz);
    f.qt_date = r.opt_date(5);
    f.has_gps = r.int64(6) != 0;
    if (auto ok = r.done(); !ok) return ok;
    in.facts.insert_or_assign(id, std::move(f));
    return {};
  });
  if (!walked) return fail(walked.error());
  return in;
}

// `fields` names what is to be written. A value the file already holds is left out, except a
// title, which is not compared with anything.
MetadataValues metadata_values(const StoredEffectiveDate& e, const FileFacts& facts) {
  MetadataValues v;
  if (e.date) {
    const std::string d = exif_date_text(*e.date);
    bool write_date = true;
    if (facts.is_video) {
      if (e.tz_offset_min) {
        // Local time less its offset gives UTC: 15:30 at +120 minutes is 13:30. A video date
        // within one second of that counts as already right.
        const std::int64_t utc = dates::to_unix(*e.date) - std::int64_t{*e.tz_offset_min} * 60;
        if (facts.qt_date && std::llabs(utc - dates::to_unix(*facts.qt_date)) <= 1) write_date = false;
      } else if (facts.qt_date) {
        // Without an offset the local time cannot be turned into UTC and compared, so an existing
        // video date is replaced only when one of these fixes was applied.
        write_date = has_fix(e, {"clock_offset", "suggestion", "folder_date"});
      }
    } else if (facts.exif_dto && *facts.exif_dto == d) {
      write_date = false;
    }
    if (write_date) {
      v.fields.emplace_back("date");
      v.exif_date = d;
      // The digitized time follows a clock correction only where it equalled the original time
      // before. One that differed is left alone.
      if (has_fix(e, {"clock_offset"}) && facts.exif_digitized && facts.exif_dto &&
          *facts.exif_digitized == *facts.exif_dto) {
        v.exif_digitized = d;
      }
    }
    if (e.tz_offset_min && e.precision == Precision::second) {
      std::string z = offset_text(*e.tz_offset_min);
      const bool from_file = e.tz_source && (*e.tz_source == "exif" || *e.tz_source == "quicktime");
      // An offset that came from the file itself is not written back. An absent `exif_offset`
      // compares unequal, so it leads to a write.
      if (!from_file && facts.exif_offset != z) {
        v.fields.emplace_back("timezone");
        v.exif_offset = std::move(z);
      }
    }
  }
  // An absent `gps_from` also compares unequal to "exif", so such a position is written if the
  // file has none.
  if (e.gps && e.gps_from != "exif" && !facts.has_gps) {
    v.fields.emplace_back("gps");
    v.gps = e.gps;
    v.xmp.gps = e.gps;
  }
  if (e.caption) {
    std::string c = clean_caption(*e.caption);
    if (facts.exif_caption != c) {
      v.fields.emplace_back("caption");
      v.caption = c;
      v.xmp.caption = std::move(c);
    }
  }
  if (e.title) {
    v.fields.emplace_back("title");
    v.xmp.title = text::lossy_utf8(*e.title);
  }
  // A new offset alone also sets the XMP date, since there the offset is part of the date text.
  const bool has_date = contains(v.fields, "date");
  if (e.date && (has_date || contains(v.fields, "timezone"))) {
    v.xmp.date = xmp_date_text(*e.date, e.precision, e.tz_offset_min);
  }
  // A packet is called for by a title or by a written date of reduced precision, because the EXIF
  // date text always spells out a full date and time. A position, a caption or an exact date does
  // not call for one, but is included when one is built.
  const bool want_packet =
      has_date ? (e.precision != Precision::second || v.xmp.title.has_value()) : v.xmp.title.has_value();
  if (want_packet && !facts.has_xmp) v.xmp_packet = build_xmp_packet(v.xmp);
  return v;
}

std::optional<MetadataValues> enrichment_values_for_file(const EnrichmentInputs& inputs, std::int64_t file_id) {
  const auto e = inputs.effective.find(file_id);
  const auto f = inputs.facts.find(file_id);
  if (e == inputs.effective.end() || f == inputs.facts.end()) return std::nullopt;
  return metadata_values(e->second, f->second);
}

// A JPEG is planned even when no field differs. `f` may be the end iterator, but then `values` is
// empty and the function returns before using it.
bool plan_file_enrichment(const EnrichmentInputs& inputs, std::int64_t file_id) {
  const auto f = inputs.facts.find(file_id);
  const auto values = enrichment_values_for_file(inputs, file_id);
  if (!values) return false;
  return !values->fields.empty() || is_jpeg_ext(f->second.ext);
}

// Expects the extension without its dot: "JPG" matches, ".jpg" does not. Only ASCII letters are
// lowered, so the locale plays no part.
bool is_jpeg_ext(std::string_view ext) {
  if (ext.size() < 3 || ext.size() > 4) return false;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "jpg" || lower == "jpe" || lower == "jpeg";
}

std::string offset_text(std::int64_t minutes) {
  // Negating in unsigned arithmetic keeps the smallest 64-bit value defined. The sign is taken
  // from the whole number of minutes, so -30 gives "-00:30" and -330 gives "-05:30".
  const std::uint64_t a = minutes < 0 ? 0 - static_cast<std::uint64_t>(minutes) : static_cast<std::uint64_t>(minutes);
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
}

std::string build_xmp_packet(const XmpValues& values) {
  // The text ends inside the open `rdf:Description` tag. Attributes must therefore all be appended
  // before the '>' below, and the title and caption elements after it.
  std::string out =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Photo Marmix\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n"
      "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  if (values.date) {
    const std::string date = xml_escape(*values.date);
    // Takes a date of any precision, such as "2019" or "2019-07"; a full day has ten characters
    // and passes the length test below.
    append_attribute(out, "photoshop:DateCreated", date);
    // Month and year texts are not full dates for these two.
    if (date.size() > 9) {
      append_attribute(out, "exif:DateTimeOriginal", date);
      append_attribute(out, "xmp:CreateDate", date);
    }
  }
  if (values.gps) {
    append_attribute(out, "exif:GPSLatitude", xmp_coordinate(values.gps->lat, 'N', 'S'));
    append_attribute(out, "exif:GPSLongitude", xmp_coordinate(values.gps->lon, 'E', 'W'));
    // An infinite or NaN altitude is left out. The number itself is unsigned, so -12.5 is written
    // as "1250/100" with reference "1", below sea level.
    if (values.gps->alt && std::isfinite(*values.gps->alt)) {
      append_attribute(out, "exif:GPSAltitude", fmt::format("{}/100", altitude_hundredths(*values.gps->alt)));
      append_attribute(out, "exif:GPSAltitudeRef", *values.gps->alt < 0 ? "1" : "0");
    }
  }
  out += '>';
  if (values.title) append_alt_element(out, "title", *values.title);
  if (values.caption) append_alt_element(out, "description", *values.caption);
  out += "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>\n";
  return out;
}

std::string xml_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t pos = 0; pos < in.size();) {
    // Moves `pos` past the character it reads, which is why the loop header has no increment.
    const char32_t cp = text::next_code_point(in, pos);
    // `continue` here goes on with the `for` loop, so handled characters skip the filter below.
    // Tab and newline are kept that way, while a carriage return falls through and is dropped.
    switch (cp) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '\'': out += "&apos;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t':
      case '\n': out.push_back(static_cast<char>(cp)); continue;
      default: break;
    }
    // XML forbids these characters even as references.
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) continue;
    text::append_utf8(out, cp);
  }
  return out;
}

}  // namespace pm::repair
