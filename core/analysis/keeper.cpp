#include "core/analysis/keeper.hpp"

#include <algorithm>
#include <compare>
#include <numeric>
#include <tuple>

#include "core/base/pattern.hpp"
#include "core/base/text.hpp"

namespace pm::analysis {
namespace {

const Pattern& edited_suffix_re() {
  // The first group is greedy: of several edit words, only the last one
  // (followed by at most one extension) is removed.
  static const Pattern re = Pattern::fixed(
      "(?i)^(.*)-(edited|bearbeitet|modifié|modifie|modificato|editado|editada|bewerkt|düzenlendi|"
      "düzenlenmiş|redigeret|redigerad|redigert|muokattu|edytowane|upraveno|szerkesztett|编辑|編集済み)"
      "(\\.[^.]+)?$",
      {.caseless = true});
  return re;
}

bool is_metadata_date_source(OptText source) {
  if (!source) return false;
  const std::string_view s = *source;
  return s == "quicktime" || s == "takeout_json" || s == "exif_original" || s == "exif_digitized";
}

// Scalar values of the path as it is shown: a valid sequence counts one,
// and each invalid stretch counts one, as the one U+FFFD that
// text::lossy_utf8 puts in its place, so a name that is not UTF-8 counts
// the characters a person sees.
std::uint64_t display_chars(std::string_view path) {
  std::uint64_t n = 0;
  for (std::size_t pos = 0; pos < path.size(); ++n) text::next_code_point(path, pos);
  return n;
}

// `name` with each byte of an invalid UTF-8 stretch replaced by "x", a
// letter of no edit word: the pattern then sees such a byte as one ordinary
// character (matching "." and "[^.]") instead of refusing the name, and
// every byte keeps its offset, so the groups still cut the original bytes.
std::string with_invalid_bytes_masked(std::string_view name) {
  std::string out(name);
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(name, pos);
    const bool encoded_replacement = name.substr(start, pos - start) == "\xEF\xBF\xBD";
    if (cp == 0xFFFD && !encoded_replacement) out.replace(start, pos - start, pos - start, 'x');
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

KeeperKey keeper_key(const Media& file, std::uint64_t asset_file_count, bool smaller_resave) {
  KeeperKey k;
  // A NULL in either column is no proof of damage: only a failed decode,
  // or a missing end marker on a file not known to have failed, counts.
  k.damaged = file.decode_ok == false || (file.decode_ok != false && file.ends_with_eoi == false);
  k.no_embedded_data = !file.payload || file.payload->empty();
  k.asset_file_count = asset_file_count;
  k.pixels = file.width && file.height ? std::uint64_t{*file.width} * *file.height : 0;
  k.smaller_resave = smaller_resave;
  k.metadata_score = static_cast<std::uint8_t>(is_metadata_date_source(file.date_source) +
                                               (file.gps.has_value() || file.sc_geo.has_value()));
  k.edited_name = is_edited_name(file);
  k.no_album_or_folder = !file.album && !file.folder_name && !file.collection;
  k.path_chars = display_chars(file.display);
  k.path = file.display;
  k.file_id = file.id;
  return k;
}

bool keeper_key_less(const KeeperKey& a, const KeeperKey& b) {
  // Fields preferred larger are compared with the operands swapped.
  const auto order = [&] {
    if (auto c = a.damaged <=> b.damaged; c != 0) return c;
    if (auto c = a.no_embedded_data <=> b.no_embedded_data; c != 0) return c;
    if (auto c = b.asset_file_count <=> a.asset_file_count; c != 0) return c;
    if (auto c = b.pixels <=> a.pixels; c != 0) return c;
    if (auto c = a.smaller_resave <=> b.smaller_resave; c != 0) return c;
    if (auto c = b.metadata_score <=> a.metadata_score; c != 0) return c;
    if (auto c = a.edited_name <=> b.edited_name; c != 0) return c;
    if (auto c = a.no_album_or_folder <=> b.no_album_or_folder; c != 0) return c;
    if (auto c = a.path_chars <=> b.path_chars; c != 0) return c;
    // string_view compares as unsigned bytes (char_traits<char>::compare).
    if (auto c = a.path.compare(b.path) <=> 0; c != 0) return c;
    return a.file_id <=> b.file_id;
  }();
  return order < 0;
}

bool keeper_order(const KeeperCandidate& a, const KeeperCandidate& b) {
  return keeper_key_less(keeper_key(*a.file, a.asset_file_count, a.smaller_resave),
                         keeper_key(*b.file, b.asset_file_count, b.smaller_resave));
}

std::string_view keeper_format(const Media& file) {
  const std::string_view ext = file.ext;
  if (ext == "jpeg" || ext == "jpe") return "jpg";
  if (ext == "tiff") return "tif";
  return ext;
}

std::vector<bool> smaller_resaves(std::span<const KeeperCandidate> candidates) {
  std::vector<bool> out(candidates.size(), false);
  if (candidates.size() < 2) return out;
  // Candidates alike in every field compared before the size, sorted
  // together with the largest file first; each one after a larger first
  // is a smaller re-save.
  std::vector<KeeperKey> keys;
  keys.reserve(candidates.size());
  for (const KeeperCandidate& c : candidates) keys.push_back(keeper_key(*c.file, c.asset_file_count));
  const auto bucket = [&](std::size_t i) {
    const KeeperKey& k = keys[i];
    return std::tuple(k.damaged, k.no_embedded_data, k.asset_file_count, k.pixels, keeper_format(*candidates[i].file));
  };
  std::vector<std::size_t> at(candidates.size());
  std::iota(at.begin(), at.end(), std::size_t{0});
  std::sort(at.begin(), at.end(), [&](std::size_t x, std::size_t y) {
    if (auto c = bucket(x) <=> bucket(y); c != 0) return c < 0;
    return candidates[x].file->size > candidates[y].file->size;
  });
  for (std::size_t i = 1, first = 0; i < at.size(); ++i) {
    if (bucket(at[i]) != bucket(at[first])) {
      first = i;
      continue;
    }
    // An unknown pixel count or format is no ground for comparing sizes.
    if (keys[at[i]].pixels == 0 || keeper_format(*candidates[at[i]].file).empty()) continue;
    out[at[i]] = candidates[at[i]].file->size < candidates[at[first]].file->size;
  }
  return out;
}

bool is_edited_name(const Media& file) {
  const std::string_view name = last_component(file.own_path());
  if (unedited_name(name)) return true;
  return text::to_lower(name).find("-edited") != std::string::npos;
}

std::optional<std::string> unedited_name(std::string_view name) {
  const std::optional<PatternMatch> m = text::is_valid_utf8(name)
                                          ? edited_suffix_re().full_match(name)
                                          : edited_suffix_re().full_match(with_invalid_bytes_masked(name));
  if (!m) return std::nullopt;
  std::string out(m->str(name, 1));
  out += m->str(name, 3);
  return out;
}

}  // namespace pm::analysis
