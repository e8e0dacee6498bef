// Text helpers shared by every name rule. Names on disk are bytes; these turn
// them into display text and apply the Unicode rules (NFC, full lower case,
// White_Space) through ICU, one library for all of them.
// Thread safety: every function is pure and may be called from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::text {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 for display, JSON and logs: each maximal invalid
// subsequence becomes U+FFFD. Never use the result as a path or a key.
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`; an
// invalid sequence gives U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and out-of-range).
void append_utf8(std::string& out, char32_t cp);

// Unicode Normalization Form C. Invalid UTF-8 is made lossy first.
std::string nfc(std::string_view utf8);

// Full Unicode lower-casing (one code point may become several, final sigma
// by context). Invalid UTF-8 is made lossy first.
std::string to_lower(std::string_view utf8);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// General category Cf (format): bidirectional controls, zero-width
// characters. Invisible, or reordering what is shown: a name holding one
// reads as another.
bool is_format_char(char32_t cp);

// A C0 or C1 control (U+0000-U+001F, U+007F-U+009F) or a format character.
bool is_control_or_format(char32_t cp);

// `utf8` without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view utf8);

// Index of the largest character boundary <= `max_bytes` in valid UTF-8.
std::size_t floor_char_boundary(std::string_view utf8, std::size_t max_bytes);

// Decimal digits with ',' between groups of three: 1234567 -> "1,234,567".
std::string format_thousands(std::uint64_t n);

// Standard Base64 (RFC 4648, "=" padding).
std::string base64_encode(std::string_view bytes);

}  // namespace pm::text
