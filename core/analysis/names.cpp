/*
 * Derives the keys by which files are matched: a pairing stem from the path and a sorted tag list
 * from the payload text. The extension tests are exact lookups in lower-case tables, so an
 * extension must arrive lower-cased to be found. Sidecars go through the stem cut twice, other
 * files once.
 */
#include "core/analysis/names.hpp"

#include <algorithm>
#include <array>

#include "core/base/text.hpp"

namespace pm::analysis {
namespace {

constexpr std::array<std::string_view, 5> kSidecarExts = {"xmp", "aae", "thm", "moi", "lrv"};

// Extensions a sidecar's name may carry inside it (IMG_0001.JPG.xmp): the
// media file it describes. Anything else (notes.txt.xmp) is part of the name.
constexpr std::array<std::string_view, 43> kMediaExts = {
    "qt",   "dv",   "jpg",  "jpe",  "png",  "tif",  "gif",  "bmp",  "dng",  "cr2",  "cr3",
    "nef",  "arw",  "orf",  "rw2",  "raf",  "srw",  "pef",  "psd",  "jxl",  "mp4",  "mov",
    "m4v",  "avi",  "mts",  "3gp",  "3g2",  "mpg",  "wmv",  "vob",  "mkv",  "flv",  "mod",
    "tod",  "jpeg", "heic", "heif", "tiff", "webp", "avif", "m2ts", "mpeg", "webm"};

constexpr std::array<std::string_view, 10> kRawExts = {"dng", "cr2", "cr3", "nef", "arw",
                                                       "orf", "rw2", "raf", "srw", "pef"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_sidecar(const Media& file) { return file.kind == "sidecar" || one_of(kSidecarExts, file.ext); }

}  // namespace

// Expects a bare name: with a directory in front, a dot in that directory could be taken for the
// extension's.
std::string_view file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string pairing_stem(const Media& file) {
  std::string_view name = file.own_path();
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string lower = text::to_lower(name);
  // Measured on the lower-cased text, since case mapping can change the byte length. The cut
  // itself waits until the end, because the views below point into this string.
  std::size_t keep = file_stem(lower).size();
  if (is_sidecar(file)) {
    // Only one inner extension goes: img_1.jpg.mov.xmp is still img_1.jpg,
    // so a sidecar never pairs with a file it does not name.
    const std::string_view stem(lower.data(), keep);
    const std::string_view inner_stem = file_stem(stem);
    // Equal sizes mean there is no inner extension, and the substr below would then start past the
    // end and throw. For img_0001.jpg.xmp the stem has 12 bytes and the inner stem 8, so jpg is
    // looked up and 8 bytes are kept.
    if (inner_stem.size() < stem.size()) {
      const std::string_view inner_ext = stem.substr(inner_stem.size() + 1);
      if (!inner_ext.empty() && one_of(kMediaExts, inner_ext)) keep = inner_stem.size();
    }
  }
  lower.resize(keep);
  return lower;
}

bool is_raw_ext(std::string_view ext) { return one_of(kRawExts, ext); }

// The returned views point into the file's payload text and are valid only as long as it is.
std::vector<std::string_view> embedded_tags(const Media& file) {
  std::vector<std::string_view> tags;
  if (!file.payload || file.payload->empty()) return tags;
  std::string_view rest = *file.payload;
  for (;;) {
    const auto comma = rest.find(',');
    // Without a comma this takes all that is left. An empty piece, as after a trailing comma,
    // still adds an empty tag.
    std::string_view piece = rest.substr(0, comma);
    tags.push_back(piece.substr(0, piece.find(':')));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Sorting comes first because unique drops only neighbours: "b:12,a,b" gives b, a, b and ends as
  // a, b.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

}  // namespace pm::analysis
