// The JPEG marker walk: from the start-of-image marker through every
// segment and entropy-coded scan to the end-of-image marker, reading only
// within the bytes given. Used to tell a whole JPEG from a cut one, to find
// what follows its end, and whether it carries a multi-picture (MPF) index.
// Thread safety: pure.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

namespace pm::jpeg {

struct JpegEnd {
  std::optional<std::uint64_t> eoi;  // position of the 0xFF of FF D9
  bool mpf_seen = false;             // an APP2 segment beginning "MPF\0" was passed
};

JpegEnd jpeg_marker_walk(std::span<const std::uint8_t> bytes);

}  // namespace pm::jpeg
