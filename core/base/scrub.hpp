// The privacy scrub: text bound for the log or the diagnostics report loses
// the user's home folder, file and folder names. The home folder becomes "~",
// an absolute path keeps only its start and its file's extension ("/…/*.jpg"),
// and a bare file name keeps only its extension ("*.heic"). Web addresses,
// version numbers and source locations of the program's own ".rs" files are
// left alone. Scrubbed text scrubs to itself.
// Thread safety: pure functions.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pm {

// Scrubs every line of `text` (split at line feeds; a carriage return before
// a line feed is dropped). A final line feed is kept. Invalid UTF-8 is made
// lossy first: the result is always valid UTF-8.
std::string scrub_text(std::string_view text, std::optional<std::string_view> home);

// Scrubs one line (no line break in it). `home` is used only when it is at
// least two bytes long.
std::string scrub_line(std::string_view line, std::optional<std::string_view> home);

// Scrubs one word holding no blank.
std::string scrub_token(std::string_view word);

// The extension of a file name in ASCII lower case: 1 to 5 ASCII letters or
// digits with at least one letter after the last '.', which must not be the
// first character. "none" when there is no such extension.
std::string extension_of(std::string_view name);

}  // namespace pm
