#include "core/analysis/merge.hpp"

namespace pm::analysis {

std::string_view merge_field_word(MergeField field) {
  switch (field) {
    case MergeField::date: return "date";
    case MergeField::gps: return "gps";
    case MergeField::caption: return "caption";
    case MergeField::title: return "title";
    case MergeField::album: return "album";
    case MergeField::keyword: return "keyword";
  }
  return "date";
}

std::string_view merge_source_word(MergeSource source) {
  switch (source) {
    case MergeSource::exif: return "exif";
    case MergeSource::quicktime: return "quicktime";
    case MergeSource::takeout_json: return "takeout_json";
    case MergeSource::folder: return "folder";
    case MergeSource::filename: return "filename";
    case MergeSource::xmp: return "xmp";
  }
  return "exif";
}

std::vector<MergeItem> build_merge_plan(const MediaList&, std::span<const std::uint32_t>, std::span<const XmpText>) {
  return {};
}

Result<void> insert_merge_plan(db::JobDatabase&, std::int64_t, std::int64_t, std::span<const MergeItem>) { return {}; }

const Pattern& dc_subject_re() {
  static const Pattern p = Pattern::fixed("(?s)<dc:subject>(.*?)</dc:subject>");
  return p;
}

const Pattern& rdf_li_re() {
  static const Pattern p = Pattern::fixed("(?s)<rdf:li[^>]*>(.*?)</rdf:li>");
  return p;
}

}  // namespace pm::analysis
