// The addresses of the interface's pictures, as the thumb and card handlers
// read them. Pure text work with no other dependency, so the parsers can be
// fuzzed on their own.
//
// Thumbnails: /{file id}?s=…&v=… with query keys in any order. "s" above 320
// asks for 1600 pixels. "v" is the content version the page took from the
// file's content id: it plays no part in the lookup, but only a versioned
// address may be cached for good.
// Cards: /card-{digits and dashes}.png, a bare file name of the cards folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pm::app {

inline constexpr std::uint32_t kThumbSmall = 320;
inline constexpr std::uint32_t kThumbLarge = 1600;

// The file id of a thumb path: every leading and trailing "/" removed, then
// a signed 64-bit decimal ("+" or "-" allowed, nothing else). None otherwise.
std::optional<std::int64_t> parse_thumb_file_id(std::string_view path);
// The size asked by a query: the first piece starting "s=" decides; a
// number above 320 gives 1600, anything else 320.
std::uint32_t parse_thumb_size(std::string_view query);
// Whether the query carries a non-empty "v=" piece.
bool has_content_version(std::string_view query);

// The file name a card path asks for, leading "/" removed: "card-", then
// only digits and "-", then ".png", 10 to 128 bytes in all. None for
// anything else, so no separator, dot segment or hidden name can reach the
// folder. The answer borrows from `path`.
std::optional<std::string_view> parse_card_name(std::string_view path);

}  // namespace pm::app
