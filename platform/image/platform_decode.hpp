// Pictures the built-in decoders cannot read: HEIF, HEIC and AVIF through
// libheif, camera RAW through LibRaw's embedded preview. The result is the
// same JPEG the thumbnail path makes: decoded, fitted within px, turned
// upright, quality 82.
//
// libheif applies the container's rotation and mirror boxes itself, so it
// reports orientation 1 and the stored EXIF orientation is not applied again.
// For a RAW file, LibRaw's own orientation wins over the stored one.
// Thread safety: reentrant; every library object lives within one call.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pm::platform {

// Which codecs this computer has. Tests pass a reduced set to act out a
// computer without them.
struct PlatformCodecs {
  bool hevc = false;  // HEIC
  bool av1 = false;   // AVIF
  bool raw = true;    // LibRaw
  static PlatformCodecs installed();
};

struct PlatformDecodeError {
  // No codec for this picture on this computer (as opposed to a damaged
  // picture).
  bool codec_missing = false;
  std::string text;
};

inline constexpr const char* kHeicCodecMissingText = "no HEVC decoder is installed for HEIC pictures";
inline constexpr const char* kCodecMissingText = "no codec for this format on this computer";

// Decodes the first picture of `bytes`, fits it within px x px (never
// enlarging), turns it upright and encodes a JPEG of quality 82.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, PlatformDecodeError> platform_decode(
    std::span<const std::uint8_t> bytes, std::optional<std::uint32_t> stored_orientation,
    std::uint32_t px, const PlatformCodecs& codecs = PlatformCodecs::installed());

// The target size of a w x h picture fitted within px: rounded half up, each
// side at least 1, never enlarged.
std::pair<std::uint32_t, std::uint32_t> platform_target_size(std::uint32_t w, std::uint32_t h,
                                                             std::uint32_t px);

}  // namespace pm::platform
