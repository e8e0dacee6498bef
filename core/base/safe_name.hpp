// Names for folders and files we create in a library, made from text we do
// not control (source folders, albums, event names, archive members). The
// results are valid on Windows file systems too (libraries and backups often
// live on exFAT or NTFS disks): no reserved characters, no device names, no
// trailing dots or blanks, and at most 240 bytes of UTF-8.
// Thread safety: pure functions.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace pm::organize {

// Longest name `safe_folder_name` gives (one more byte when a leading "_"
// had to be added after the cut).
inline constexpr std::size_t kMaxNameBytes = 240;

// A non-empty name usable as one path component: NFC; control characters
// and < > : " / \ | ? * become "_"; leading blanks and trailing dots and
// blanks go; a Windows device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// COM0-9, LPT0-9 and COM/LPT with a superscript 1-3) before the first dot
// gets "_" in front; cut to 240 bytes keeping a short extension. Invalid
// UTF-8 is made lossy first. Never fails: the empty text gives "_".
std::string safe_folder_name(std::string_view text);

// `name` cut to at most `max_bytes` at a character boundary, keeping its
// extension (the last "." on, when not at the start and at most 16 bytes)
// and dropping trailing dots and blanks of the cut stem. A result that is
// empty or starts with "." gets "_" in front.
std::string limit_name_length(std::string_view name, std::size_t max_bytes);

// The '/'-joined mirror path of a source file: the label, then each folder
// and the name of `rel_path`, then those of `archive_entry` (when not empty,
// a ".zip" ending of `rel_path` is dropped so the archive reads as a folder
// of its own name). Every part is made safe; empty and "." parts are
// skipped, so ".." becomes "_" and can never climb out.
std::string source_mirror_path(std::string_view label, std::string_view rel_path,
                               std::string_view archive_entry);

}  // namespace pm::organize
