// The cheap fingerprints of a photo, made from one reduced decode during a
// scan: the decode check, the perceptual hash (a 256-bit difference hash of a
// 17 x 16 grey picture) and the content signature (upright size, JPEG
// quantisation measure and a 32 x 32 grey grid of the upright picture).
//
// The resampling is ours, not a library's: the stored hashes must stay
// bit-identical across machines, threads and library upgrades. The build
// forbids fused multiply-add contraction for the same reason.
// Thread safety: everything here is reentrant; decodes take their memory from
// the caller's budget.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/budget.hpp"
#include "core/image/image.hpp"

namespace pm {

using PerceptualHash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kSignatureBytes = 1035;

// Fits width x height within box x box keeping the aspect ratio; small
// pictures are enlarged. Each side at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t box);

// Area-averaging resize to exactly width x height, any colour type: every
// output sample is the rounded mean of the source samples its area covers;
// along an axis that is enlarged, the one or two nearest source samples are
// blended by position.
image::Image area_resize(const image::Image& src, std::uint32_t width, std::uint32_t height);

// 8-bit grey with the Rec. 709 weights on the stored values, alpha ignored.
image::Image to_grey8(const image::Image& src);

// Lanczos (support 3) resize of an 8-bit grey picture, vertical pass first.
image::Image lanczos3_grey(const image::Image& grey, std::uint32_t width, std::uint32_t height);

// Packs the difference bits of a 17 x 16 grey picture: bit 16y + x is set
// when pixel (x, y) is darker than pixel (x + 1, y).
PerceptualHash dhash_bits(const image::Image& grey17x16);

// The perceptual hash of a decoded picture, in its stored orientation.
PerceptualHash perceptual_hash(const image::Image& decoded);

// Sum of the first luminance quantisation table's entries / 4 (at most
// 65535); 0 when none is found.
std::uint16_t jpeg_quant_measure(std::span<const std::uint8_t> bytes);

// The 1035-byte signature. width/height are the recorded raw size (swapped
// for quarter-turn orientations); `orientation` turns the grid upright.
std::vector<std::uint8_t> content_signature(const image::Image& decoded, std::uint32_t width,
                                            std::uint32_t height,
                                            std::optional<std::uint32_t> orientation,
                                            std::uint16_t quant_measure);

// A stored signature read back: the upright size, the quantisation measure
// and the 32 x 32 grey cells, top row first.
struct ContentSignature {
  std::uint32_t width = 0, height = 0;
  std::uint16_t quant_measure = 0;
  std::array<std::uint8_t, 1024> cells{};
};

// None unless the blob is exactly kSignatureBytes long and of version 1.
std::optional<ContentSignature> parse_content_signature(std::span<const std::uint8_t> blob);

// The reduced decode.
struct ScaledDecode {
  std::optional<image::Image> image;
  // No image, and not because the file is damaged: too large for the limits
  // here, or a valid file beyond our decoders.
  bool too_large = false;
  bool jpeg = false;
};

// JPEG (bytes beginning FF D8): decoded at 1/8, 1/4 or 1/2 in the DCT, the
// smallest that keeps one side at least 256 pixels. width/height are filled
// from the frame header where absent.
ScaledDecode decode_jpeg_scaled(std::span<const std::uint8_t> bytes, DecodeBudget& budget,
                                std::optional<std::uint32_t>& width,
                                std::optional<std::uint32_t>& height);
// Any other built-in format, at full size.
ScaledDecode decode_other_scaled(std::span<const std::uint8_t> bytes, DecodeBudget& budget,
                                 std::optional<std::uint32_t>& width,
                                 std::optional<std::uint32_t>& height);

// The fields of a scanned photo this step reads and fills.
struct PhotoFingerprints {
  // In: as read from metadata; out: filled from the decoder where absent.
  std::optional<std::uint32_t> width, height;
  std::optional<std::uint32_t> orientation;  // in only
  std::optional<bool> ends_with_eoi;         // in only
  // Out.
  std::optional<bool> decode_ok;
  std::optional<PerceptualHash> phash;
  std::optional<std::vector<std::uint8_t>> signature;
};

// Decodes a whole-in-memory photo once and fills decode_ok, phash and
// signature. Never fails: what cannot be computed stays absent.
void fingerprint_photo(std::span<const std::uint8_t> bytes, DecodeBudget& budget,
                       PhotoFingerprints& fields);

}  // namespace pm
