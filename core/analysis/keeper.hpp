// Which copy of a photo is kept. Of several copies (files with one content,
// or the assets of one cluster of near duplicates) exactly one becomes the
// keeper; the others are set aside. The keeper order is total: every field
// of the key is compared in turn and the file id, unique per file, settles
// what the others leave equal, so any correct sort, or taking the minimum,
// picks the same keeper whatever order the copies were collected in.
//
// The name tests are shared with the Takeout matching and the review
// lists: `unedited_name` strips one trailing edit word ("-edited",
// "-bearbeitet", ... in fourteen languages) with the extension kept.
// Thread safety: pure functions; the shared pattern is compiled once, on
// first use, and may be used by every thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/analysis/media.hpp"

namespace pm::analysis {

// The fields compared, in order of comparison. The key borrows the
// record's display path: it lives no longer than the MediaList.
struct KeeperKey {
  std::uint8_t damaged = 0;             // 0 first
  std::uint8_t no_embedded_data = 0;    // 0 first
  std::uint64_t asset_file_count = 0;   // larger first
  std::uint64_t pixels = 0;             // larger first
  std::uint8_t smaller_resave = 0;      // 0 first
  std::uint8_t metadata_score = 0;      // larger first
  std::uint8_t edited_name = 0;         // 0 first
  std::uint8_t no_album_or_folder = 0;  // 0 first
  std::uint64_t path_chars = 0;         // smaller first
  std::string_view path;                // byte-wise smaller first
  std::int64_t file_id = 0;             // smaller first
};

// `asset_file_count`: the number of files of the asset holding `file`;
// `smaller_resave`: see `smaller_resaves`.
KeeperKey keeper_key(const Media& file, std::uint64_t asset_file_count, bool smaller_resave = false);

// True when `a` goes before `b` in the keeper order (a strict weak order,
// total over distinct file ids).
bool keeper_key_less(const KeeperKey& a, const KeeperKey& b);

// A file competing to be kept, with the size of its asset. For an asset
// competing as a whole, its primary file and its own file count.
struct KeeperCandidate {
  const Media* file = nullptr;  // borrowed from the MediaList
  std::uint64_t asset_file_count = 0;
  bool smaller_resave = false;  // from `smaller_resaves` over the candidates ranked together
};

// The encoding format as far as the keeper order compares files by size:
// the extension with its spellings of one format made one ("jpeg" and
// "jpe" are "jpg", "tiff" is "tif"); "" when there is none.
std::string_view keeper_format(const Media& file);

// Per candidate, whether another candidate with the same damage, embedded
// data, asset file count and (known) pixel count is in the same format and
// encoded in more bytes: the candidate is then a more compressed re-save
// (a mailed, downloaded or exported copy) and goes after every candidate
// that is not. Judged over the whole set rather than pair by pair, because
// a size test that holds only within one format would not be transitive.
std::vector<bool> smaller_resaves(std::span<const KeeperCandidate> candidates);

// True when `a` is the better keeper; the first after sorting is kept.
bool keeper_order(const KeeperCandidate& a, const KeeperCandidate& b);

// Whether the file's own name (the last component of its zip entry, or of
// its relative path outside a zip; "/" and "\" both separate) carries an
// edit word, or contains "-edited" in any case.
bool is_edited_name(const Media& file);

// `name` without its trailing edit word: "IMG_1-edited.jpg" gives
// "IMG_1.jpg", "a-edited-edited.jpg" gives "a-edited.jpg". None when the
// name ends in no edit word followed by at most one extension. Bytes other
// than the edit word are kept exactly.
std::optional<std::string> unedited_name(std::string_view name);

}  // namespace pm::analysis
