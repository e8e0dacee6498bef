// Our own BMP decoder: palette (1, 4, 8 bits, RLE4, RLE8), 16-, 24- and 32-bit
// with or without bit fields. Every offset is checked against the data.
#pragma once
#include "core/image/image.hpp"

namespace pm::image {

[[nodiscard]] DecodeResult<ImageInfo> probe_bmp(std::span<const std::uint8_t> bytes);
// `max_bytes` bounds the output allocation.
[[nodiscard]] DecodeResult<Image> decode_bmp(std::span<const std::uint8_t> bytes,
                                             std::uint64_t max_bytes);

}  // namespace pm::image
