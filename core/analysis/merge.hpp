// Merge plans: the metadata a kept photo takes over from the copies that are
// set aside without review (duplicate and same_photo groups), so that a date,
// a position, a caption, a title, albums or keywords only a copy carries are
// not lost with it. Each value names the file it came from and what it was
// read from. The comparison builds a keeper's plan from the records already
// loaded and the XMP sidecars it read, and stores it in its save.
// Thread safety: `build_merge_plan` is pure; the two patterns are compiled
// once, on first use, and shared by every thread; `insert_merge_plan` uses
// the caller's connection.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/media.hpp"
#include "core/base/pattern.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {

enum class MergeField : std::uint8_t { date, gps, caption, title, album, keyword };
enum class MergeSource : std::uint8_t { exif, quicktime, takeout_json, folder, filename, xmp };

// "date", "gps", "caption", "title", "album", "keyword".
std::string_view merge_field_word(MergeField field);
// "exif", "quicktime", "takeout_json", "folder", "filename", "xmp".
std::string_view merge_source_word(MergeSource source);

struct MergeItem {
  MergeField field = MergeField::date;
  std::string value;  // the value as compact JSON text, as stored
  std::int64_t source_file_id = 0;
  MergeSource source = MergeSource::exif;
  bool operator==(const MergeItem&) const = default;
};

// An XMP sidecar's text (invalid UTF-8 replaced) and its file position.
struct XmpText {
  std::uint32_t file = 0;
  std::string text;
};

// The keeper's plan from `copies` (file positions, the keeper first, then the
// other members of its duplicate and same_photo groups) and the XMP texts in
// the order they were read: date, gps, caption, title, albums, keywords.
std::vector<MergeItem> build_merge_plan(const MediaList& files, std::span<const std::uint32_t> copies,
                                        std::span<const XmpText> xmp);

// Writes one merge_plan row per item, in order; stops at the first error.
[[nodiscard]] Result<void> insert_merge_plan(db::JobDatabase& db, std::int64_t job_id, std::int64_t keeper_file_id,
                                             std::span<const MergeItem> items);

// "(?s)<dc:subject>(.*?)</dc:subject>" and "(?s)<rdf:li[^>]*>(.*?)</rdf:li>".
const Pattern& dc_subject_re();
const Pattern& rdf_li_re();

}  // namespace pm::analysis
