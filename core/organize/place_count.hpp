// Written by tools/gazetteer/build.mjs with places.bin; do not edit.
#pragma once
#include <cstdint>

namespace pm::organize {

// Records in the embedded place table: the loader decodes no more.
inline constexpr std::uint32_t kPlaceRecordCount = 26422;

}  // namespace pm::organize
