/*
 * Turns the text of one JSON file into a verdict and, when it holds an object, into sidecar fields
 * on the scan record. The record first gets the "not a sidecar" verdict, which the early returns
 * leave in place and a parsed object replaces. The small readers are lenient: a missing member or
 * one of the wrong type leaves its field empty and does not reject the file.
 */
#include "core/takeout/sidecar.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/sources/names.hpp"

namespace pm::takeout {
namespace {

// Deeper sidecars are refused before they are parsed.
constexpr int kMaxDepth = 128;

// Accepts one optional sign and then digits to the end of the text; blanks, fractions and overflow
// give none.
std::optional<std::int64_t> parse_i64_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // The negative range reaches one further, to 2^63.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so `v` cannot wrap. With v = 922337203685477580 and the positive
    // limit, a next digit 7 passes, while 8 lowers the bound to 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 does not fit a signed value before negation, so the minimum is returned directly.
  if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

std::optional<std::int64_t> taken_time(const nlohmann::json& obj) {
  const auto t = obj.find("photoTakenTime");
  if (t == obj.end() || !t->is_object()) return std::nullopt;
  const auto ts = t->find("timestamp");
  if (ts == t->end()) return std::nullopt;
  if (ts->is_string()) return parse_i64_text(ts->get_ref<const std::string&>());
  // The library also reports unsigned numbers as integers, hence the second test; they are
  // range-checked below.
  if (ts->is_number_integer() && !ts->is_number_unsigned()) return ts->get<std::int64_t>();
  if (ts->is_number_unsigned()) {
    const auto u = ts->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;  // fractions, huge numbers, other types
}

std::optional<scan::GeoPosition> geo(const nlohmann::json& obj) {
  // The second key is tried whenever the first gives no usable place, including 0, 0. A single
  // zero, such as latitude 0 with longitude 10, is kept.
  for (const char* key : {"geoData", "geoDataExif"}) {
    const auto g = obj.find(key);
    if (g == obj.end() || !g->is_object()) continue;
    const auto lat = g->find("latitude"), lon = g->find("longitude");
    if (lat == g->end() || lon == g->end() || !lat->is_number() || !lon->is_number()) continue;
    scan::GeoPosition p{lat->get<double>(), lon->get<double>(), std::nullopt};
    if (p.lat == 0.0 && p.lon == 0.0) continue;  // 0, 0 stands for no place
    if (const auto alt = g->find("altitude"); alt != g->end() && alt->is_number()) p.alt = alt->get<double>();
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::string_view takeout_path(const scan::ScannedFile& r) {
  return r.zip_entry.empty() ? std::string_view(r.rel_path) : std::string_view(r.zip_entry);
}

bool is_album_metadata_name(std::string_view name) {
  const std::string lower = text::to_lower(name);
  for (std::string_view n : {"metadata.json", "metadati.json", "metadaten.json", "metadatos.json",
                             "meta veriler.json", "métadonnées.json", "meta-gegevens.json"})
    if (lower == n) return true;
  const std::string_view l(lower);
  // 15 is the length of "metadata(" plus ").json", so the two parts cannot overlap. What stands
  // between the brackets is not checked: "metadata(x).json" passes too.
  return l.size() >= 15 && l.substr(0, 9) == "metadata(" && l.substr(l.size() - 6) == ").json";
}

void read_takeout_json(std::string_view content, scan::ScannedFile& rec) {
  rec.verdict = scan::Verdict{scan::Outcome::skipped_non_media, "takeout json (not a sidecar)"};
  if (!json_nesting_within(content, kMaxDepth)) return;
  // Strict parse: only blanks may follow the value; invalid UTF-8 inside a
  // string is a parse error. Duplicate keys: the last one holds.
  const nlohmann::json doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return;

  scan::TakeoutSidecar s;
  if (const auto place = sources::is_google_photos_folder(takeout_path(rec))) {
    s.album_dir = place->album;
    s.json_name = place->last;
  }
  s.title = string_member(doc, "title");
  s.photo_taken_ts = taken_time(doc);
  s.geo = geo(doc);
  // Needs `json_name` from the folder step above. For a file outside a Google Photos folder that
  // name was not set, so its title is not taken for an album's.
  if (s.title && is_album_metadata_name(s.json_name)) s.album_title = s.title;
  s.description = string_member(doc, "description");
  rec.verdict = scan::Verdict{scan::Outcome::skipped_non_media, s.album_title
                                                                    ? "takeout album metadata, merged as metadata"
                                                                    : "takeout sidecar, merged as metadata"};
  rec.sidecar = std::move(s);
}

}  // namespace pm::takeout
