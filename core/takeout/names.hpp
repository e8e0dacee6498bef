// Takeout name rules: which JSON file of an album folder belongs to a media
// file. The export names a JSON after its media file, but may add
// ".supplemental-metadata", cut long names at a fixed length, move a
// duplicate's "(1)" behind the extension, and give edited copies no JSON of
// their own. The index of one album is built once and answers each media
// name with a bounded number of lookups.
// Thread safety: an index is immutable once built; the patterns are
// compiled once.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::takeout {

// The first 30 characters of `text`, or none when it has fewer.
std::optional<std::string> takeout_name_stem(std::string_view text);

// True for a year folder of a Google Photos export ("Photos from 2019",
// localised, or four digits alone).
bool is_takeout_year_folder(std::string_view name);

// A file name without its edit word ("IMG_1-edited.jpg" -> "IMG_1.jpg");
// none when it carries none.
std::optional<std::string> unedited_name(std::string_view name);

struct JsonEntry {
  std::optional<std::string> base;  // none: not indexed
  std::optional<std::uint32_t> number;
  std::optional<std::string> title;  // lower case
};

struct AlbumIndex {
  std::vector<JsonEntry> entries;  // album order
  std::map<std::pair<std::string, std::optional<std::uint32_t>>, std::vector<std::size_t>> names;
  // Lower-case JSON name without ".json", whole: no number taken off.
  std::map<std::string, std::vector<std::size_t>> whole_names;
  std::map<std::string, std::vector<std::size_t>> titles;  // first 30 characters
};

// Builds the index of one album folder from its (JSON file name, title)
// rows in album order.
AlbumIndex takeout_json_names(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows);

struct SidecarMatch {
  std::size_t position = 0;
  std::string rule;  // e.g. "exact", "edited+supplemental", "exact+dup_index"
  bool operator==(const SidecarMatch&) const = default;
};

// The JSON entry that belongs to `media_name`, with the rule that matched.
// A JSON named after the media file's whole name plus ".json" or
// ".supplemental-metadata.json" is taken first ("exact" or "supplemental"):
// a name of its own that ends in a number in brackets ("Party (2).jpg") is
// not a duplicate's, and that JSON is better evidence than one of the
// duplicate form ("Party.jpg(2).json").
std::optional<SidecarMatch> sidecar_name_rules(const AlbumIndex& index, std::string_view media_name);

}  // namespace pm::takeout
