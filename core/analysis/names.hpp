// Name rules of the comparison: the stem by which files of one photo are
// paired, RAW extensions, and the kinds of data embedded in a file.
// Names are bytes; lower-casing uses full Unicode case mapping on the name
// made valid UTF-8, so a name that is not UTF-8 still gets a stable key.
// Thread safety: pure functions.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/analysis/media.hpp"

namespace pm::analysis {

// The text before the last "."; the whole name when it has none or when
// that "." is its first character.
std::string_view file_stem(std::string_view name);

// The lower-case stem that pairs a file with the other files of its photo
// (IMG_0001.HEIC, IMG_0001.MOV and IMG_0001.HEIC.xmp all give img_0001): the
// last component of the file's own path, lower-cased, without its
// extension; for a sidecar (kind "sidecar" or extension xmp, aae, thm, moi,
// lrv) also without one inner media extension.
std::string pairing_stem(const Media& file);

// True for exactly dng, cr2, cr3, nef, arw, orf, rw2, raf, srw, pef.
bool is_raw_ext(std::string_view ext);

// The distinct kinds of embedded data the file carries, sorted byte-wise:
// its payload split at ",", each piece cut before its first ":". Empty
// when it carries none.
std::vector<std::string_view> embedded_tags(const Media& file);

}  // namespace pm::analysis
