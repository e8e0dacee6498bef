// What a file is, judged by its name alone: photo, video, sidecar, Takeout
// archive, system or editor junk, or not media. Also the test that tells
// whether a path lies in the Google Photos folder of a Takeout export, which
// decides whether JSON files are sidecars.
// Thread safety: every function is pure and may be called from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::sources {

enum class MediaKind : std::uint8_t { photo, video };

// The class of one walked entry. Order of the tags is fixed.
enum class EntryTag : std::uint8_t { skip, placeholder, package, media, sidecar, archive, failed };

struct EntryClass {
  EntryTag tag = EntryTag::skip;
  MediaKind media = MediaKind::photo;  // meaningful only for `media`
  std::string text;                    // the reason of `skip`, the message of `failed`

  static EntryClass skip(std::string reason) { return {EntryTag::skip, MediaKind::photo, std::move(reason)}; }
  static EntryClass failed(std::string message) { return {EntryTag::failed, MediaKind::photo, std::move(message)}; }
  static EntryClass of(EntryTag tag) { return {tag, MediaKind::photo, {}}; }
  static EntryClass of_media(MediaKind kind) { return {EntryTag::media, kind, {}}; }
  bool operator==(const EntryClass&) const = default;
};

inline constexpr std::string_view kJunkReason = "junk (os/lightroom)";

// Full Unicode lower case; ASCII-only text takes a fast path with the same
// answer. Invalid UTF-8 is made lossy first.
std::string lower_name(std::string_view text);

// The lower-case extension of `name`: the text after its last dot, unless
// that dot is the first character. Empty when there is none (also for a
// name ending in a dot).
std::string name_extension(std::string_view name);

// Class of a file name: `skip` (junk or not media, with the reason),
// `media`, `sidecar` or `archive`. `in_takeout` says the file lies in a
// Takeout Google Photos folder; it only makes JSON files sidecars.
EntryClass classify_name(std::string_view name, bool in_takeout);

struct GooglePhotosPlace {
  std::string album;  // folder right below Google Photos; empty for a file lying in it
  std::string last;   // last component of the path
  bool operator==(const GooglePhotosPlace&) const = default;
};

// Whether `path` (separators "/" or "\", empty pieces ignored) lies below a
// Takeout/Google Photos folder (localised names included). None when it does
// not, or when it names that folder itself.
std::optional<GooglePhotosPlace> is_google_photos_folder(std::string_view path);

}  // namespace pm::sources
