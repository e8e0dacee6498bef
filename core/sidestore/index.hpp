// The side store's index text: one line per blob, "{key} {offset} {length}\n"
// with the key as 64 lower-case hex digits of the blob's BLAKE3. Parsing is
// lenient by line: a damaged line is skipped and the others still count.
// Kept free of other modules so it can be fuzzed on its own.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::sidestore {

struct IndexLine {
  std::string_view key;  // exactly 64 characters (not otherwise checked)
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// An unsigned decimal with an optional leading "+"; nothing for an empty
// text, a lone sign, "-", any other character or a value above 2^64-1.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// Every valid line of `text`, in order. Lines end at "\n" (a "\r" before it
// is dropped; a last line without "\n" counts); fields are split at single
// spaces and text after a fourth field's space is ignored. The views point
// into `text`.
std::vector<IndexLine> parse_side_index(std::string_view text);

// One index line, with its line feed.
std::string format_index_line(std::string_view key_hex, std::uint64_t offset, std::uint64_t length);

}  // namespace pm::sidestore
