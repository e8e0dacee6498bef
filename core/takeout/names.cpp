/*
 * Decides which JSON of an album folder belongs to a media name, using map lookups in place of a
 * comparison with every entry. The index is built first, with names and titles in lower case;
 * lookup keys must be folded the same way. A media name is tried whole, then with a bracketed
 * number split off, and last without its edit word. Lookups over the possible cuts of the name
 * only gather entries; the ranking function decides whether one counts and which is best.
 */
#include "core/takeout/names.hpp"

#include "core/dates/date_time.hpp"
#include "core/base/pattern.hpp"
#include "core/takeout/sidecar.hpp"
#include "core/base/text.hpp"

namespace pm::takeout {
namespace {

constexpr std::string_view kSupplemental = "supplemental-metadata";  // 21 characters

// Both branches are anchored at both ends, so "Photos from 2019 Rome" and "20190" are ordinary
// album names.
const Pattern& year_folder_re() {
  static const Pattern p = Pattern::fixed(
      "(?i)^(photos from|fotos von|photos de|fotos de|foto del|foto's uit|fotoğraflar|zdjęcia z|фото за)"
      "\\s*\\d{4}$|^\\d{4}$");
  return p;
}
// The edit word must stand at the end or right before the extension. The first group is greedy, so
// "a-edited-edited.jpg" loses only the last word.
const Pattern& edited_suffix_re() {
  static const Pattern p = Pattern::fixed(
      "(?i)^(.*)-(edited|bearbeitet|modifié|modifie|modificato|editado|editada|bewerkt|düzenlendi|"
      "düzenlenmiş|redigeret|redigerad|redigert|muokattu|edytowane|upraveno|szerkesztett|编辑|編集済み)"
      "(\\.[^.]+)?$");
  return p;
}
const Pattern& numbered_name_re() {
  static const Pattern p = Pattern::fixed(R"(^(.*)\((\d+)\)$)");
  return p;
}
// Takes the number before the extension, where media names carry it; the pattern above takes it at
// the very end, as in a JSON stem. "img(2).jpg" and "img.jpg(2)" thus both become "img.jpg" with
// number 2.
const Pattern& numbered_file_re() {
  static const Pattern p = Pattern::fixed(R"(^(.*)\((\d+)\)(\.[^.]+)$)");
  return p;
}

std::optional<std::uint32_t> parse_number(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') return std::nullopt;
  return dates::read_ascii_u32(digits);
}

// Counts code points, not bytes, so "ü" counts once although it takes two bytes in UTF-8.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    text::next_code_point(s, i);
    ++n;
  }
  return n;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

struct Candidate {
  std::string name;
  std::optional<std::uint32_t> number;
  std::string supplemental;
  std::string stem, ext;
  std::string_view prefix;
};

struct Best {
  std::size_t position = 0;
  // One worse than the weakest real rank, 3, so the first hit replaces it and a final rank of 3 or
  // less means something was found.
  int rank = 4;
  std::string_view rule;
};

void rank_sidecar_match(const JsonEntry& entry, std::size_t position, const Candidate& c, Best& best) {
  // The numbers must agree, and none equals only none: the JSON of "img(1).jpg" cannot go to
  // "img.jpg".
  if (!entry.base || entry.number != c.number) return;
  const std::string& j = *entry.base;
  int rank = -1;
  std::string_view rule;
  if (j == c.name) {
    rank = 0;
    rule = "exact";
  } else if (j.size() > c.name.size() + 1 && starts_with(j, c.name) && j[c.name.size()] == '.' &&
             j.size() - c.name.size() - 1 <= kSupplemental.size() &&
             starts_with(kSupplemental, std::string_view(j).substr(c.name.size() + 1))) {
    // The length of what follows the dot. For "a.jpg" and "a.jpg.supplemental-meta" it is 23 - 5 -
    // 1 = 17, short of 21, so the entry gets rank 1.
    const std::size_t r = j.size() - c.name.size() - 1;
    rank = r == kSupplemental.size() ? 0 : 1;
    rule = r == kSupplemental.size() ? "supplemental" : "supplemental_truncated";
  } else if (j.size() >= 30 && starts_with(c.supplemental, j) && entry.title && *entry.title == c.name) {
    // Long names may share their first 30 bytes, so a cut JSON name is accepted only when its
    // title equals the media name.
    rank = 2;
    rule = "truncated_name";
  } else if (entry.title && char_count(c.stem) >= 30 && starts_with(*entry.title, c.stem) &&
             ends_with(*entry.title, "." + c.ext) &&
             starts_with(*entry.title + "." + std::string(kSupplemental), j)) {
    // Here the media name was cut as well: the title goes on past its stem, and the JSON name is a
    // beginning of the title's longer form.
    rank = 3;
    rule = "truncated_name";
  }
  if (rank < 0) return;
  // Equal ranks go to the earlier entry, so neither the order of lookups nor seeing an entry twice
  // changes the result.
  if (rank < best.rank || (rank == best.rank && position < best.position)) best = {position, rank, rule};
}

// "IMG(2).JPG" gives number 2, name "img.jpg", stem "img" and extension "jpg". `prefix` is kept as
// a view, so its text must outlive the candidate.
Candidate make_candidate(std::string_view media_name, std::string_view prefix) {
  Candidate c;
  c.prefix = prefix;
  std::string name(media_name);
  if (const auto m = numbered_file_re().find(media_name)) {
    c.number = parse_number(m->str(media_name, 2));
    name = std::string(m->str(media_name, 1)) + std::string(m->str(media_name, 3));
  }
  c.name = text::to_lower(name);
  c.supplemental = c.name + "." + std::string(kSupplemental);
  const auto dot = c.name.rfind('.');
  if (dot == std::string::npos) {
    c.stem = c.name;
  } else {
    c.stem = c.name.substr(0, dot);
    c.ext = c.name.substr(dot + 1);
  }
  return c;
}

}  // namespace

std::optional<std::string> takeout_name_stem(std::string_view t) {
  std::size_t pos = 0, n = 0;
  while (pos < t.size() && n < 30) {
    text::next_code_point(t, pos);
    ++n;
  }
  // `pos` now stands behind the last code point read, so the cut cannot split a multi-byte
  // character.
  if (n < 30) return std::nullopt;
  return std::string(t.substr(0, pos));
}

bool is_takeout_year_folder(std::string_view name) { return year_folder_re().matches(name); }

std::optional<std::string> unedited_name(std::string_view name) {
  const auto m = edited_suffix_re().find(name);
  if (!m) return std::nullopt;
  return std::string(m->str(name, 1)) + std::string(m->str(name, 3));
}

AlbumIndex takeout_json_names(const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  AlbumIndex index;
  // Sized before the loop so that entry i stays row i. Skipped rows keep an empty `base`, and the
  // positions remain valid in the caller's own list.
  index.entries.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [json_name, title] = rows[i];
    JsonEntry& e = index.entries[i];
    if (is_album_metadata_name(json_name)) continue;
    const std::string lower = text::to_lower(json_name);
    if (!ends_with(lower, ".json")) continue;
    const std::string stem = lower.substr(0, lower.size() - 5);
    if (const auto m = numbered_name_re().find(stem)) {
      e.base = std::string(m->str(stem, 1));
      e.number = parse_number(m->str(stem, 2));
    } else {
      e.base = stem;
    }
    index.names[{*e.base, e.number}].push_back(i);
    index.whole_names[stem].push_back(i);
    if (title) {
      e.title = text::to_lower(*title);
      // Shorter titles need no key, as the title rule asks for a stem of at least 30 characters.
      if (auto key = takeout_name_stem(*e.title)) index.titles[*key].push_back(i);
    }
  }
  return index;
}

std::optional<SidecarMatch> sidecar_name_rules(const AlbumIndex& index, std::string_view media_name) {
  // The whole name first, before the number rule can read a "(2)" of the
  // name itself as a duplicate's index. Both forms rank alike; the entry
  // earlier in album order wins.
  {
    const std::string whole = text::to_lower(media_name);
    std::optional<SidecarMatch> found;
    auto look_whole = [&](const std::string& key, std::string_view rule) {
      const auto it = index.whole_names.find(key);
      if (it == index.whole_names.end() || it->second.empty()) return;
      // Positions were added in rising order, so the front is the earliest.
      const std::size_t pos = it->second.front();
      if (!found || pos < found->position) found = SidecarMatch{pos, std::string(rule)};
    };
    look_whole(whole, "exact");
    look_whole(whole + "." + std::string(kSupplemental), "supplemental");
    if (found) return found;
  }
  std::vector<Candidate> candidates;
  candidates.push_back(make_candidate(media_name, ""));
  // The unedited form comes second, so a JSON for the edited name itself wins over the original's.
  if (auto unedited = unedited_name(media_name)) candidates.push_back(make_candidate(*unedited, "edited+"));
  for (const Candidate& c : candidates) {
    Best best;
    auto look = [&](const std::string& key) {
      const auto it = index.names.find({key, c.number});
      if (it == index.names.end()) return;
      for (std::size_t pos : it->second) rank_sidecar_match(index.entries[pos], pos, c, best);
    };
    look(c.name);
    // Starts at one letter because the ranking refuses a name that ends in the bare dot.
    for (std::size_t r = 1; r <= kSupplemental.size(); ++r)
      look(c.name + "." + std::string(kSupplemental.substr(0, r)));
    // Tries the cut lengths from 30 bytes up to the full form: a 40-byte name gives 40 + 1 + 21 =
    // 62, so 30 to 62.
    for (std::size_t len = 30; len <= c.supplemental.size(); ++len) {
      // Only cuts at a character boundary.
      if (len < c.supplemental.size() && (static_cast<unsigned char>(c.supplemental[len]) & 0xC0) == 0x80)
        continue;
      look(c.supplemental.substr(0, len));
    }
    if (auto key = takeout_name_stem(c.stem)) {
      if (const auto it = index.titles.find(*key); it != index.titles.end())
        for (std::size_t pos : it->second) rank_sidecar_match(index.entries[pos], pos, c, best);
    }
    if (best.rank <= 3) {
      std::string rule = std::string(c.prefix) + std::string(best.rule);
      // Parts are joined as prefix, rule, suffix, for example "edited+exact+dup_index". The
      // matching pass tests for the leading "edited+", so the prefix must stay first.
      if (c.number) rule += "+dup_index";
      return SidecarMatch{best.position, std::move(rule)};
    }
  }
  return std::nullopt;
}

}  // namespace pm::takeout
