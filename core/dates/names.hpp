// Dates and hints read from names: the date in a file name, and the
// folder-name rules (collections, event names, folder dates) with the name
// tidying they share with the library organisation.
// Thread safety: pure functions; the shared patterns are compiled once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dates/date_time.hpp"

namespace pm::dates {

// The date-time in a file name's stem (IMG_20190704_153012.jpg), from 1900
// to the current UTC year; 00:00:00 when the name has no usable time.
// Takes a path or a name ("/" and "\" separate). None when there is none.
std::optional<DateTime> date_from_file_name(std::string_view path_or_name);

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
