#include "core/analysis/merge.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace pm::analysis {
namespace {

constexpr std::string_view kInsertSql =
    "INSERT INTO merge_plan(job_id, keeper_file_id, field, value, source_file_id, source) "
    "VALUES (?1,?2,?3,?4,?5,?6)";

// Where a best date came from, most trusted first; a date of any other
// origin is not offered to the keeper.
struct DateRank {
  std::string_view date_source;
  MergeSource source;
};
constexpr DateRank kDateRanks[] = {
    {"exif_original", MergeSource::exif},      {"exif_digitized", MergeSource::exif},
    {"quicktime", MergeSource::quicktime},     {"takeout_json", MergeSource::takeout_json},
    {"file_name", MergeSource::filename},      {"folder_name", MergeSource::folder},
};

std::string json_text(std::string_view value) { return dump_json(Json(std::string(value))); }

std::string json_point(const GeoPoint& p) {
  return fmt::format("[{},{},{}]", json_real(p.lat), json_real(p.lon), p.alt ? json_real(*p.alt) : "null");
}

std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool equal_ascii_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The five predefined XML references, each replaced once in one pass, so
// "&amp;lt;" stays "&lt;"; numeric and other references are left as they
// are.
std::string decode_xml_entities(std::string_view s) {
  static constexpr struct {
    std::string_view ref;
    char ch;
  } kRefs[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& r : kRefs) {
        if (s.substr(i, r.ref.size()) == r.ref) {
          out += r.ch;
          i += r.ref.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

// Every match of `pattern` in `subject`, in order, each handed to `on_match`
// as its first group. A subject that hits the match limit ends the walk.
template <typename OnMatch>
void each_group(const Pattern& pattern, std::string_view subject, OnMatch&& on_match) {
  std::size_t at = 0;
  while (at <= subject.size()) {
    auto m = pattern.find(subject, at);
    if (!m) return;
    on_match(m->str(subject, 1));
    // Neither pattern matches the empty text; stepping past an empty match
    // all the same keeps the walk finite whatever the pattern.
    at = m->groups[0].end > m->groups[0].begin ? m->groups[0].end : m->groups[0].end + 1;
  }
}

// The keywords of one XMP text, decoded, in order of position.
std::vector<std::string> xmp_keywords(std::string_view xmp) {
  std::vector<std::string> out;
  each_group(dc_subject_re(), xmp, [&](std::string_view subject_list) {
    each_group(rdf_li_re(), subject_list, [&](std::string_view item) {
      std::string keyword = decode_xml_entities(text::trim_white_space(item));
      if (!keyword.empty()) out.push_back(std::move(keyword));
    });
  });
  return out;
}

}  // namespace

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

std::vector<MergeItem> build_merge_plan(const MediaList& files, std::span<const std::uint32_t> copies,
                                        std::span<const XmpText> xmp) {
  std::vector<MergeItem> plan;
  // Every search below takes the first copy that qualifies, so the keeper,
  // listed first, wins ties.

  const Media* dated = nullptr;
  std::size_t best_rank = std::size(kDateRanks);
  for (const std::uint32_t c : copies) {
    const Media& m = files[c];
    if (!m.best_date || !m.date_source) continue;
    for (std::size_t rank = 0; rank < best_rank; ++rank) {
      if (kDateRanks[rank].date_source == *m.date_source) {
        dated = &m;
        best_rank = rank;
        break;
      }
    }
  }
  if (dated)
    plan.push_back({MergeField::date, json_text(*dated->best_date), dated->id, kDateRanks[best_rank].source});

  // A position the camera wrote beats any Takeout one, whichever copy holds
  // it.
  const Media* placed = nullptr;
  for (const std::uint32_t c : copies) {
    if (!files[c].gps) continue;
    placed = &files[c];
    break;
  }
  if (placed) {
    plan.push_back({MergeField::gps, json_point(*placed->gps), placed->id, MergeSource::exif});
  } else {
    for (const std::uint32_t c : copies) {
      const Media& m = files[c];
      if (!m.sc_geo) continue;
      plan.push_back({MergeField::gps, json_point(*m.sc_geo), m.id, MergeSource::takeout_json});
      break;
    }
  }

  for (const std::uint32_t c : copies) {
    const Media& m = files[c];
    if (!m.sc_description) continue;
    plan.push_back({MergeField::caption, json_text(*m.sc_description), m.id, MergeSource::takeout_json});
    break;
  }

  // Takeout fills a missing title with the file's name: that is no title.
  for (const std::uint32_t c : copies) {
    const Media& m = files[c];
    if (!m.sc_title || text::trim_white_space(*m.sc_title).empty()) continue;
    if (equal_ascii_caseless(*m.sc_title, last_component(m.own_path()))) continue;
    plan.push_back({MergeField::title, json_text(*m.sc_title), m.id, MergeSource::takeout_json});
    break;
  }

  // One set over albums, old folder names and collections: "Summer" as an
  // album and "summer" as a folder are one album.
  std::unordered_set<std::string> albums;
  auto add_album = [&](const Media& m, OptText name, MergeSource source) {
    if (name && albums.insert(text::to_lower(*name)).second)
      plan.push_back({MergeField::album, json_text(*name), m.id, source});
  };
  for (const std::uint32_t c : copies) {
    const Media& m = files[c];
    add_album(m, m.album, m.takeout_album ? MergeSource::takeout_json : MergeSource::folder);
    add_album(m, m.folder_name, MergeSource::folder);
    add_album(m, m.collection, MergeSource::folder);
  }

  std::unordered_set<std::string> keywords;
  for (const XmpText& x : xmp) {
    for (std::string& k : xmp_keywords(x.text))
      if (keywords.insert(text::to_lower(k)).second)
        plan.push_back({MergeField::keyword, json_text(k), files[x.file].id, MergeSource::xmp});
  }
  return plan;
}

Result<void> insert_merge_plan(db::JobDatabase& db, std::int64_t job_id, std::int64_t keeper_file_id,
                               std::span<const MergeItem> items) {
  if (items.empty()) return {};
  auto insert = db.cached(kInsertSql);
  if (!insert) return fail(std::move(insert.error()));
  for (const MergeItem& item : items) {
    insert->reset();
    insert->bind(1, job_id)
        .bind(2, keeper_file_id)
        .bind_text(3, merge_field_word(item.field))
        .bind_text(4, item.value)
        .bind(5, item.source_file_id)
        .bind_text(6, merge_source_word(item.source));
    if (auto done = insert->run(); !done) return fail(std::move(done.error()));
  }
  return {};
}

const Pattern& dc_subject_re() {
  static const Pattern p = Pattern::fixed("(?s)<dc:subject>(.*?)</dc:subject>");
  return p;
}

const Pattern& rdf_li_re() {
  static const Pattern p = Pattern::fixed("(?s)<rdf:li[^>]*>(.*?)</rdf:li>");
  return p;
}

}  // namespace pm::analysis
