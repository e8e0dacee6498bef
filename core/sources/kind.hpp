// Guessing what a source is from its path alone: a Takeout zip or a folder
// of them, an unpacked Takeout folder, an Amazon Photos or iCloud Photos
// download, a whole disk, or an ordinary folder. Only the path's metadata
// and the names directly inside it are read; nothing below the first
// level, no file content. Never fails: a question the file system cannot
// answer simply does not match.
#pragma once
#include <string_view>

#include "core/sources/source.hpp"

namespace pm::sources {

SourceKind detect_source_kind(std::string_view path);

}  // namespace pm::sources
