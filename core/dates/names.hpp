// Dates and hints read from names: the date in a file name, years and scan
// words in any name, the date of a scanned print from its names, the phone
// camera patterns, and the folder-name rules (collections, event names,
// folder dates) with the name tidying they share with the library
// organisation. No date or year read here lies after the current UTC year.
// Thread safety: pure functions; the shared patterns are compiled once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/pattern.hpp"
#include "core/dates/date_time.hpp"

namespace pm::dates {

// The date-time in a file name's stem (IMG_20190704_153012.jpg), from 1900
// to the current UTC year; 00:00:00 when the name has no usable time.
// Takes a path or a name ("/" and "\" separate). None when there is none.
std::optional<DateTime> date_from_file_name(std::string_view path_or_name);

// How much of a date is meaningful. A `day` date is at 00:00:00, a `month`
// date on the first at 00:00:00, a `year` date on January 1.
enum class Precision : std::uint8_t { second, day, month, year };
// "second", "day", "month" or "year", as stored.
std::string_view precision_word(Precision p);

struct NameDate {
  DateTime date;
  Precision precision = Precision::second;
  bool operator==(const NameDate&) const = default;
};

// The pieces between "/" and "\" separators, in order, empty pieces kept
// (a leading, trailing or doubled separator gives one). Views into `text`.
std::vector<std::string_view> split_path_pieces(std::string_view text);

// The first year of 1800..2099 in the text that is not part of a longer
// digit run, counted only from 1826 to the current year: a first match
// outside that range gives none, later ones are not tried.
std::optional<std::int32_t> year_in_text(std::string_view text);

// Whether a piece of the path holds a scan, film, slide, negative or
// photo-album word standing between non-letters.
bool has_scan_word(std::string_view text);

// The date of a scanned print: a folder date, else the file name's date,
// else a year from the stem, the path pieces (last to first), the album and
// the collection, in that order.
std::optional<NameDate> scan_date_from_names(std::string_view path, const std::optional<std::string>& album,
                                             const std::optional<std::string>& collection);

// Shared patterns, each compiled on first use.
const Pattern& year_in_text_re();
const Pattern& scan_words_re();
// A phone maker at the start of a (trimmed) camera make.
const Pattern& phone_maker_re();
// A phone model word anywhere in a (trimmed) camera model.
const Pattern& phone_model_re();

struct FolderDate {
  std::int32_t year = 0;
  std::uint8_t month = 0;           // 1..12
  std::optional<std::uint8_t> day;  // 1..31, not checked against the month
  bool operator==(const FolderDate&) const = default;
};

struct FolderHints {
  std::optional<std::string> collection;  // when present, the others are absent
  std::optional<std::string> event_name;
  std::optional<FolderDate> date;
  bool operator==(const FolderHints&) const = default;
};

// Reads the folders of a relative path ("/" or "\" separated; the last part
// is the file name) for a collection, an event name and a date.
FolderHints parse_folder_name(std::string_view rel_path);

// Tidies a folder name: "_" and "-" become blanks, blanks and dots trimmed
// from both ends, white-space runs become one blank, the nine reserved
// characters removed, at most 80 characters. May be empty.
std::string safe_file_name(std::string_view text);

// The first character in its full upper-case form (ß becomes SS).
std::string capitalize_first(std::string_view text);

}  // namespace pm::dates
