// JPEG encoding through TurboJPEG.
#pragma once
#include <cstdint>
#include <vector>

#include "core/image/image.hpp"
#include "core/base/result.hpp"

namespace pm::image {

// Encodes an 8-bit grey or RGB picture (other types are refused) at
// `quality` (1..100) with 4:2:0 chroma.
[[nodiscard]] Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality);

// Drops alpha and reduces deeper samples to 8 bits: the form a JPEG takes.
Image to_rgb8(const Image& image);

}  // namespace pm::image
