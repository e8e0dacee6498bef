// HEIC files made in code with libheif's own encoder (x265), for tests that
// need properties the command-line encoder cannot set.
#pragma once
#include <cstdint>
#include <string>

#include "core/image/image.hpp"
#include "core/base/result.hpp"
#include "tests/support/images.hpp"

namespace pm::test {

// `stored` (RGB8) as the primary item of a HEIC file. `orientation` (EXIF
// numbering, 1..8) is written as the item's `irot`/`imir` properties: a
// reader that honours them shows `stored` turned by that orientation.
[[nodiscard]] Result<Bytes> heic_with_orientation(const image::Image& stored, int orientation);

}  // namespace pm::test
