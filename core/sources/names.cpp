/*
 * Lowers a name once, cuts its extension out of the lowered text and compares both with fixed
 * tables; the first table that matches decides the class. The Google Photos test works on whole
 * paths instead: it splits them into components and looks for a Takeout folder directly followed
 * by one of the known folder names. Comparisons with the tables are exact, so what is looked up
 * must be lowered first.
 */
#include "core/sources/names.hpp"

#include <array>
#include <vector>

#include "core/base/text.hpp"

namespace pm::sources {
namespace {

bool is_ascii(std::string_view s) {
  // Read as unsigned because plain char may be signed, and then no byte would ever compare as 0x80
  // or more.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto item : list)
    if (s == item) return true;
  return false;
}

// Entries of the extension tables are lower case and have no dot; one written as "JPG" or ".jpg"
// would never match.
constexpr std::array<std::string_view, 7> kJunkExt{"db", "ini", "tmp", "lrprev", "lrfprev", "lrmprev", "ds_store"};
constexpr std::array<std::string_view, 24> kPhotoExt{
    "jpg", "jpe", "jpeg", "png", "tif", "tiff", "gif", "bmp", "heic", "heif", "webp", "avif",
    "jxl", "psd", "dng", "cr2", "cr3", "nef", "arw", "orf", "rw2", "raf", "srw", "pef"};
constexpr std::array<std::string_view, 19> kVideoExt{
    "mp4", "mov", "m4v", "avi", "mts", "m2ts", "3gp", "3g2", "mpg", "mpeg",
    "wmv", "vob", "mkv", "flv", "mod", "tod", "webm", "qt", "dv"};
constexpr std::array<std::string_view, 5> kSidecarExt{"xmp", "aae", "thm", "moi", "lrv"};
constexpr std::array<std::string_view, 5> kJunkNames{"icon\r", "thumbs.db", ".ds_store", ".localized", "desktop.ini"};
constexpr std::array<std::string_view, 6> kGooglePhotosNames{
    "google foto", "google fotos", "google photos", "google \xE7\x9B\xB8\xE5\x86\x8A",
    "google \xE3\x83\x95\xE3\x82\xA9\xE3\x83\x88", "google foto\xC4\x9F" "raflar"};

// Returns a view into `lower`, which must outlive it. ".jpg" has no extension by this rule,
// "a.tar.gz" has "gz".
std::string_view extension_of_lower(std::string_view lower) {
  const auto dot = lower.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower.substr(dot + 1);
}

}  // namespace

std::string lower_name(std::string_view text) {
  // The parameter does not hide the namespace here: a name before "::" is looked up among
  // namespaces and types, not variables.
  if (!is_ascii(text)) return text::to_lower(text);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string name_extension(std::string_view name) {
  // The lowered temporary lives until the end of this expression, long enough for the copy to be
  // made.
  return std::string(extension_of_lower(lower_name(name)));
}

EntryClass classify_name(std::string_view name, bool in_takeout) {
  const std::string lower = lower_name(name);
  const std::string_view ext = extension_of_lower(lower);
  // Junk names come before the extensions: "._IMG_1.JPG" is skipped although "jpg" is a photo
  // extension.
  if (lower.size() >= 2 && (lower.starts_with("._") || one_of(lower, kJunkNames)))
    return EntryClass::skip(std::string(kJunkReason));
  if (one_of(ext, kJunkExt)) return EntryClass::skip(std::string(kJunkReason));
  if (one_of(ext, kPhotoExt)) return EntryClass::of_media(MediaKind::photo);
  if (one_of(ext, kVideoExt)) return EntryClass::of_media(MediaKind::video);
  if (one_of(ext, kSidecarExt) || (in_takeout && ext == "json")) return EntryClass::of(EntryTag::sidecar);
  // "Takeout-001.zip" is an archive; "photos.zip" falls through and is skipped as "not media
  // (.zip)".
  if (ext == "zip" && lower.size() >= 8 && lower.starts_with("takeout-")) return EntryClass::of(EntryTag::archive);
  return EntryClass::skip("not media (." + (ext.empty() ? std::string("no ext") : std::string(ext)) + ")");
}

std::optional<GooglePhotosPlace> is_google_photos_folder(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final component, which has no separator
  // after it, is stored too.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 2) return std::nullopt;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!ascii_iequals(parts[k], "takeout")) continue;
    // Needs the full Unicode lowering, since localised names contain letters beyond ASCII;
    // "takeout" itself does not.
    if (!one_of(std::string_view(lower_name(parts[k + 1])), kGooglePhotosNames)) continue;
    // Nothing follows the Google Photos component, so the path is that folder and not something in
    // it.
    if (k + 1 == parts.size() - 1) return std::nullopt;
    GooglePhotosPlace place;
    place.last = std::string(text::lossy_utf8(parts.back()));
    // An album needs a component between the folder and the last one. "Takeout/Google
    // Photos/Trip/a.jpg" has 4 parts and k = 0, so 3 < 4 and the album is "Trip"; without "Trip"
    // there are 3 parts and it stays empty. Deeper folders do not change the album.
    if (k + 3 < parts.size()) place.album = text::lossy_utf8(parts[k + 2]);
    return place;
  }
  return std::nullopt;
}

}  // namespace pm::sources
