// QuickTime and ISO-BMFF boxes read from bytes in memory: the movie-or-still
// brand test, the flat box list of one level, and what the `moov` box says
// about the capture (make, model, creation date and zone, Live Photo
// content identifier). Box sizes are checked in 64-bit against the range
// before use; a malformed size ends the walk of its level.
// Thread safety: pure functions.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/sources/record.hpp"

namespace pm::bmff {

using ByteSpan = std::span<const std::uint8_t>;

struct Box {
  std::uint32_t type = 0;  // four bytes, big-endian
  ByteSpan payload;
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint8_t(s[3]);
}

// True for an ISO-BMFF file that is a movie; false for a still image brand
// (avif, mif1, msf1, heic, heim, heis, heix) or no "ftyp" at bytes 4..8.
bool is_isobmff_brand(ByteSpan head);

// The consecutive boxes of `range`, in order; stops at the first malformed
// or overlong box.
std::vector<Box> list_boxes(ByteSpan range);

// Fills make and model (only when absent), qt_date (always written),
// qt_tz_min and live_photo_id of `record` from a `moov` payload.
void read_quicktime_meta(ByteSpan moov_payload, scan::ScannedFile& record);

// The payload of the first top-level `moov` box of a file of `size` bytes
// of which `head` (from offset 0) and `tail` (from `tail_offset`) are in
// memory; none when the walk cannot reach one that lies in memory.
std::optional<ByteSpan> find_moov(ByteSpan head, ByteSpan tail, std::uint64_t tail_offset,
                                  std::uint64_t size);

}  // namespace pm::bmff
