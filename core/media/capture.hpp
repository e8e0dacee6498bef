// The capture identity: one exposure of one camera, the same for every copy
// that keeps the camera, the date-time to the second and at least one of
// the sub-second, unique-id or content-identifier values.
// Thread safety: pure.
#pragma once
#include <optional>
#include <string>

#include "core/media/exif.hpp"
#include "core/sources/record.hpp"

namespace pm::read {

// 32 lower-case hex digits, or none when the identity fields are too few.
// Reads make, model, exif_tz_min, serial and live_photo_id from `record`
// (as EXIF and the maker note set them) and the rest from `exif`.
std::optional<std::string> capture_id(const exif::Exif& exif, const scan::ScannedFile& record);

}  // namespace pm::read
