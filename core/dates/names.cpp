/*
 * Reads dates, years, event names and collections out of file and folder names. A path is cut down
 * to a component, a stem or single folders, a pattern is run on that piece, and the captured
 * digits are then read and range-checked, so a pattern hit alone is not yet a date.
 * parse_folder_name looks at the folders only and date_from_file_name at the last component only;
 * scan_date_from_names combines both and falls back to a bare year. The pieces are views into the
 * caller's text, which must outlive them.
 */
#include "core/dates/names.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/text.hpp"

namespace pm::dates {
namespace {

// Both separators count on every platform. A path that ends in one gives an empty name.
std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The text before the last dot; a name whose only dot is its first
// character, and "..", are their own stem.
std::string_view stem_of(std::string_view name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

const Pattern& year_only_re() {
  static const Pattern p = Pattern::fixed(R"(^(19|20)\d{2}$)");
  return p;
}
// Group 4 is what follows the date: a separator, or nothing at the end. Callers cut the folder
// name at its start, so "2019-07 Trip" gives year 2019, month 07, no day and the rest " Trip".
const Pattern& date_prefix_re() {
  static const Pattern p = Pattern::fixed(R"(^((?:19|20)\d{2})[-_. ]?(\d{2})(?:[-_. ]?(\d{2}))?($|[-_ .(]))");
  return p;
}
// Written in lower case without a case flag, so it has to be given the lowered name.
const Pattern& generic_folder_re() {
  static const Pattern p = Pattern::fixed(
      "^(photos from \\d{4}|google photos|google fotoğraflar|google fotos|takeout|amazon photos downloads|"
      "backup|mek_pc|photo booth|untitled( \\d+)?|archive|arşiv|failed videos|locked folder|bin|trash|"
      "takeout-\\d{8}t\\d{6}z(-\\d+)*|.*['’]s photos|google photos .*|amazon photos.*)$");
  return p;
}
// Describes names that are one word with at least two digits in a row, optionally after a maker:
// "iphone 12" and "trip2019" match, "summer 2019" does not, because the word part cannot cross the
// blank.
const Pattern& camera_roll_re() {
  static const Pattern p = Pattern::fixed(R"(^(canon|nikon|sony|samsung|iphone|ipad|dcim)?\s*\w*\d{2,}\w*$)");
  return p;
}
const Pattern& whitespace_re() {
  static const Pattern p = Pattern::fixed(R"(\s+)");
  return p;
}

constexpr std::array<std::string_view, 30> kSkippedFolders = {
    "00", "pictures", "picture", "photos", "photo", "videos", "video", "dcim", "camera", "images",
    "img", "resimler", "fotograflar", "new folder", "yeni klasör", "misc", "other", "_other", "trash",
    "_organized", "_tum-fotograflar", "_video_srcs", "photo_video_archive", "backup", "100canon",
    "100apple", "101apple", "100media", "dorvel_hd_transfer", "_old_lr_catalogs"};

// `lower` must be the lower-case form of `name`, as the table holds lower-case entries. A bare
// year such as "2019" is skipped as well, so it never becomes an event name or a folder date; the
// year search in scan_date_from_names can still find it.
bool is_skipped_folder(std::string_view name, std::string_view lower) {
  if (year_only_re().matches(name)) return true;
  for (auto s : kSkippedFolders)
    if (lower == s) return true;
  return (!lower.empty() && lower[0] == '_') || generic_folder_re().matches(lower);
}

// The last piece's stem as the year search reads it: the piece itself
// when it has no name to take a stem of.
std::string_view stem_for_year(std::string_view piece) {
  if (piece.empty() || (piece.size() >= 2 && piece.substr(piece.size() - 2) == "..")) return piece;
  return stem_of(piece);
}

// Drops empty parts, unlike split_path_pieces: "a//b" has two parts here and three pieces there.
// The loop runs one step past the end to add the last part.
std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::optional<DateTime> date_from_file_name(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty() || (name.size() >= 2 && name.substr(name.size() - 2) == "..")) return std::nullopt;
  const std::string_view stem = stem_of(name);
  // A date needs its year, month and day in ASCII digits: a stem with fewer
  // than eight (IMG_1234) is answered without the pattern.
  if (std::count_if(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }) < 8) return std::nullopt;
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  const auto m = filename_datetime_re().find(stem);
  if (!m) return std::nullopt;
  std::uint32_t v[6] = {0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) {
    // The time groups are optional; when they are absent their values stay 0, which leaves the
    // date at midnight.
    if (!m->has(i + 1)) continue;
    const auto n = read_ascii_u32(m->str(stem, i + 1));
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  if (v[0] < 1900 || static_cast<std::int64_t>(v[0]) > current_year()) return std::nullopt;
  auto date = make_date_time(v[0], v[1], v[2]);
  if (!date) return std::nullopt;
  // An impossible time is dropped as a whole while the date is kept: "20190704_256199" gives
  // 2019-07-04 00:00:00.
  if (v[3] < 24 && v[4] < 60 && v[5] < 60) {
    date->hour = static_cast<std::uint8_t>(v[3]);
    date->minute = static_cast<std::uint8_t>(v[4]);
    date->second = static_cast<std::uint8_t>(v[5]);
  }
  return date;
}

std::string_view precision_word(Precision p) {
  switch (p) {
    case Precision::second: return "second";
    case Precision::day: return "day";
    case Precision::month: return "month";
    case Precision::year: return "year";
  }
  return "second";
}

std::vector<std::string_view> split_path_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// A year needs a non-digit or an edge on both sides: "Summer 1998" has one, "IMG_20190704" has
// none.
const Pattern& year_in_text_re() {
  static const Pattern p = Pattern::fixed(R"((?:^|\D)(1[89]\d\d|20\d\d)(?:\D|$))");
  return p;
}

// Only letters join a word to its neighbours, so digits and underscores are borders: "scan_001"
// and "scan2" match, "scandal" does not.
const Pattern& scan_words_re() {
  static const Pattern p = Pattern::fixed(
      "(?i)(^|[^\\p{L}])(scans?|scanned|scanner|tarama|taranm[iı][sş]|negati[vf]\\w*|slides?|dia|dias|"
      "diapositi\\w*|film|old photos?|eski foto\\w*|photo ?albums?|alb[uü]m)([^\\p{L}]|$)");
  return p;
}

const Pattern& phone_maker_re() {
  static const Pattern p = Pattern::fixed(
      "(?i)^(apple|samsung|google|huawei|honor|xiaomi|redmi|oneplus|oppo|vivo|realme|motorola|nokia|htc|"
      "lg electronics|sony mobile|asus|zte|meizu|tecno|infinix|fairphone|nothing)");
  return p;
}

const Pattern& phone_model_re() {
  static const Pattern p = Pattern::fixed("(?i)iphone|ipad|pixel|galaxy|^sm-|nexus|redmi|xperia|moto ");
  return p;
}

std::optional<std::int32_t> year_in_text(std::string_view text) {
  const auto m = year_in_text_re().find(text);
  if (!m) return std::nullopt;
  // Other scripts' digits match \d but are no year.
  const auto year = read_ascii_u32(m->str(text, 1));
  if (!year || *year < 1826 || static_cast<std::int64_t>(*year) > current_year()) return std::nullopt;
  return static_cast<std::int32_t>(*year);
}

bool has_scan_word(std::string_view text) {
  for (auto piece : split_path_pieces(text))
    if (!piece.empty() && scan_words_re().matches(piece)) return true;
  return false;
}

std::optional<NameDate> scan_date_from_names(std::string_view path, const std::optional<std::string>& album,
                                             const std::optional<std::string>& collection) {
  // A usable folder date wins even over a file name that has a time.
  if (const auto folder = parse_folder_name(path).date) {
    const auto day = folder->day.value_or(1);
    auto date = make_date_time(folder->year, folder->month, day);
    // Folder days are not checked against their month, so "2019-02-31" yields no date here and the
    // search goes on with the file name, as it does for a folder year after the current one.
    if (date && folder->month <= 12 && day <= 31 && date->year <= current_year())
      return NameDate{*date, folder->day ? Precision::day : Precision::month};
  }
  const auto pieces = split_path_pieces(path);
  // The split gives at least one piece even for an empty path, so back() has something to return.
  const std::string_view last = pieces.back();
  if (const auto named = date_from_file_name(last)) {
    // A name without a time, one with an unusable time and one that really says 000000 all arrive
    // as midnight, so all three count as day precision.
    const bool midnight = named->hour == 0 && named->minute == 0 && named->second == 0;
    return NameDate{*named, midnight ? Precision::day : Precision::second};
  }
  auto year = year_in_text(stem_for_year(last));
  // Starts again with the whole last piece, then moves outward, so the nearest folder wins:
  // "1995/Summer 1998/scan1.jpg" gives 1998.
  for (auto it = pieces.rbegin(); !year && it != pieces.rend(); ++it) year = year_in_text(*it);
  if (!year && album) year = year_in_text(*album);
  if (!year && collection) year = year_in_text(*collection);
  if (!year) return std::nullopt;
  // Needs no check: year_in_text only returns years from 1826 to the current one, and January 1
  // exists in each.
  return NameDate{*make_date_time(*year, 1, 1), Precision::year};
}

std::string safe_file_name(std::string_view in) {
  std::string s(in);
  // Works on bytes, which is sound in UTF-8 because these ASCII values never occur inside a
  // multi-byte character.
  for (char& c : s)
    if (c == '_' || c == '-') c = ' ';
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '.')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '.')) --e;
  const std::string trimmed = s.substr(b, e - b);
  std::string spaced;
  std::size_t pos = 0;
  // Copies the text between white-space runs and adds one blank per run: for "a  b" it appends
  // "a", a blank, and then the remainder "b" once no further run is found.
  while (pos <= trimmed.size()) {
    const auto m = whitespace_re().find(trimmed, pos);
    if (!m) {
      spaced.append(trimmed, pos, std::string::npos);
      break;
    }
    spaced.append(trimmed, pos, m->groups[0].begin - pos);
    spaced.push_back(' ');
    pos = m->groups[0].end;
    if (m->groups[0].end == m->groups[0].begin) break;  // \s+ never matches empty
  }
  std::string out;
  out.reserve(spaced.size());
  std::size_t chars = 0;
  for (std::size_t i = 0; i < spaced.size();) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(spaced, i);
    // The continue belongs to the loop and drops the character, since next_code_point has already
    // moved `i` on; the break under default leaves only the switch.
    switch (cp) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        continue;
      default: break;
    }
    // Counts kept code points, not bytes, so the cut never splits a character and removed ones do
    // not use up the limit.
    if (chars == 80) break;
    ++chars;
    out.append(spaced, start, i - start);
  }
  return text::is_valid_utf8(out) ? out : text::lossy_utf8(out);
}

std::string capitalize_first(std::string_view in) {
  if (in.empty()) return {};
  const std::string valid = text::is_valid_utf8(in) ? std::string(in) : text::lossy_utf8(in);
  std::size_t pos = 0;
  const char32_t cp = text::next_code_point(valid, pos);
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  // One character can become several, as ß does, hence the larger buffer and the loop over the
  // result. If the mapping fails, the character is kept as it was.
  const int32_t n = u_strToUpper(dst, 16, src, src_len, "", &err);
  std::string out;
  if (U_FAILURE(err)) {
    out = valid.substr(0, pos);
  } else {
    for (int32_t i = 0; i < n;) {
      UChar32 c;
      U16_NEXT(dst, i, n, c);
      text::append_utf8(out, static_cast<char32_t>(c));
    }
  }
  out.append(valid, pos, std::string::npos);
  return out;
}

// Makes three passes in a fixed order: a "0000_" folder at any depth, then the three special
// underscore folders, then the ordinary folders. Either of the first two returns at once, so a
// collection hides every event name and date in the path.
FolderHints parse_folder_name(std::string_view rel_path) {
  FolderHints hints;
  auto parts = split_parts(rel_path);
  if (parts.size() < 2) return hints;
  parts.pop_back();  // the file name
  for (auto f : parts) {
    if (f.size() > 4 && f.substr(0, 5) == "0000_") {
      std::string name = safe_file_name(f.substr(5));
      // "0000_Family-Trip" gives "Family Trip"; "0000_" with nothing usable behind it gives
      // "Misc".
      hints.collection = name.empty() ? "Misc" : name;
      return hints;
    }
  }
  for (auto f : parts) {
    const std::string lower = text::to_lower(f);
    if (lower == "_print" || lower == "_screenshot" || lower == "_edited") {
      hints.collection = capitalize_first(safe_file_name(std::string_view(lower).substr(1)));
      return hints;
    }
  }
  // Goes from the innermost folder outward, and name and date may come from different folders:
  // "2019-07 Italy/Beach/a.jpg" gives the event "Beach" with the date 2019-07.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string_view f = *it;
    const std::string lower = text::to_lower(f);
    if (is_skipped_folder(f, lower)) continue;
    std::string_view rest = f;
    if (const auto m = date_prefix_re().find(f)) {
      // The prefix is cut off even when it is no valid date or a date is already known, so
      // "2019-13 Trip" still gives the event "Trip".
      rest = f.substr(m->groups[4].begin);
      if (!hints.date) {
        const auto y = read_ascii_u32(m->str(f, 1));
        const auto mo = read_ascii_u32(m->str(f, 2));
        const bool with_day = m->has(3);
        // A missing day is set to 1 only to pass the range test and stays absent in the result. A
        // day that cannot be read becomes 0, which fails the test and drops the whole date.
        const std::uint32_t d = with_day ? read_ascii_u32(m->str(f, 3)).value_or(0) : 1;
        if (y && mo && *mo >= 1 && *mo <= 12 && d >= 1 && d <= 31) {
          FolderDate date{static_cast<std::int32_t>(*y), static_cast<std::uint8_t>(*mo), std::nullopt};
          if (with_day) date.day = static_cast<std::uint8_t>(d);
          hints.date = date;
        }
      }
    }
    std::string candidate = safe_file_name(rest);
    // A folder holding only a date, such as "2019-07-04", leaves an empty candidate, so the search
    // for a name goes on outward.
    if (!candidate.empty() && !hints.event_name && !camera_roll_re().matches(text::to_lower(candidate)))
      hints.event_name = std::move(candidate);
    if (hints.event_name && hints.date) break;
  }
  return hints;
}

}  // namespace pm::dates
