// Decoded pictures and the built-in decoders: JPEG (libjpeg-turbo, with DCT
// scaling and CMYK), PNG, GIF (first frame), WebP, TIFF and our own BMP.
//
// Every decode is two steps so that memory can be reserved in between:
// probe() reads only the headers and says what the pixels will cost;
// decode() allocates exactly that and fills it. Sizes read from a file are
// multiplied saturating in 64 bits and checked against the caller's limit
// before any allocation, so a header that declares 65,535 x 65,535 costs
// nothing.
//
// Failures say whether the file is damaged (kUndecodable), too large for the
// given limit (kTooLarge), or a valid file beyond these decoders
// (kNotDecodableHere: 12-bit or lossless JPEG, a TIFF compression not built
// in, a progressive JPEG past the scan limit). Only the first means the file
// is broken.
// Thread safety: every function here is reentrant; an Image belongs to its
// owner.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pm::image {

enum class ColorType : std::uint8_t {
  kGrey8 = 1,
  kGreyAlpha8 = 2,
  kRgb8 = 3,
  kRgba8 = 4,
  kGrey16 = 5,
  kGreyAlpha16 = 6,
  kRgb16 = 7,
  kRgba16 = 8,
  kRgbF32 = 9,
  kRgbaF32 = 10,
};

// The stored colour code (1..10) is the enumeration's value.
inline std::uint8_t color_code(ColorType t) { return static_cast<std::uint8_t>(t); }
unsigned bytes_per_pixel(ColorType t);
unsigned channels(ColorType t);
// Bytes per sample: 1, 2 or 4.
unsigned sample_bytes(ColorType t);
bool has_alpha(ColorType t);

// a * b, or the largest u64 when that overflows.
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Frees pixel memory the way Image::make took it.
struct PixelFree {
  void* mapping = nullptr;  // set when the pixels live in their own mapping
  std::size_t length = 0;
  void operator()(std::uint8_t* p) const;
};
using PixelBuffer = std::unique_ptr<std::uint8_t[], PixelFree>;

// Pixels, rows top to bottom, channels interleaved, 16-bit and float samples
// little-endian. The buffer is not zeroed on allocation: decoders write every
// byte.
struct Image {
  ColorType type = ColorType::kRgb8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer data;

  std::size_t stride() const { return std::size_t{width} * bytes_per_pixel(type); }
  std::size_t size_bytes() const { return stride() * height; }
  std::uint8_t* row(std::uint32_t y) { return data.get() + y * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return data.get() + y * stride(); }
  std::span<const std::uint8_t> bytes() const { return {data.get(), size_bytes()}; }

  // Allocates width x height of `type`; the caller has checked the size.
  static Image make(ColorType type, std::uint32_t width, std::uint32_t height);
};

enum class Format { kUnknown, kJpeg, kPng, kGif, kWebp, kTiff, kBmp, kHeif, kAvif };
const char* format_name(Format f);

// Recognises a format from the leading bytes alone. HEIF and AVIF are
// recognised (for the platform decoders) but have no built-in decoder.
Format detect_format(std::span<const std::uint8_t> bytes);
bool has_builtin_decoder(Format f);

enum class DecodeFailure { kUndecodable, kTooLarge, kNotDecodableHere };
struct DecodeError {
  DecodeFailure kind = DecodeFailure::kUndecodable;
  std::string text;
};
template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

// What a decode will give, from the headers.
struct ImageInfo {
  Format format = Format::kUnknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ColorType type = ColorType::kRgb8;
  bool progressive = false;  // JPEG: coefficients are held at full size
  // width x height x bytes per pixel, saturating.
  std::uint64_t decoded_bytes() const;
};

// Reads the headers. `alloc_limit` bounds what the decoder may allocate for
// headers and metadata (chunks, tag arrays).
[[nodiscard]] DecodeResult<ImageInfo> probe(std::span<const std::uint8_t> bytes,
                                            std::uint64_t alloc_limit);

struct DecodeOptions {
  // Most bytes the decoder may allocate besides the output pixels.
  std::uint64_t alloc_limit = 512ull << 20;
  // JPEG only: decode at 1/jpeg_scale in the DCT (1, 2, 4 or 8).
  unsigned jpeg_scale = 1;
  bool want_icc = false;
  bool want_orientation = false;
};

struct Decoded {
  Image image;
  std::optional<std::vector<std::uint8_t>> icc;
  // EXIF orientation as stored (any value), when the picture carries one.
  std::optional<std::uint32_t> orientation;
};

// Decodes the first picture of `bytes` as probe() described it (JPEG at the
// chosen scale). The pixel buffer is allocated only after the headers were
// checked again.
[[nodiscard]] DecodeResult<Decoded> decode(std::span<const std::uint8_t> bytes,
                                           const DecodeOptions& options);

// JPEG output size at 1/scale: each side rounded up.
inline std::uint32_t jpeg_scaled(std::uint32_t side, unsigned scale) {
  return static_cast<std::uint32_t>((std::uint64_t{side} + scale - 1) / scale);
}

// The JPEG frame header, read by our own walk (libjpeg refuses what it cannot
// decode without saying why).
struct JpegFrame {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  int precision = 0;
  std::uint8_t sof = 0;  // the SOFn marker byte
  bool progressive = false;
  bool lossless = false;
  bool hierarchical = false;
};
[[nodiscard]] std::optional<JpegFrame> read_jpeg_frame(std::span<const std::uint8_t> bytes);

// The orientation value (tag 274 of the first IFD) of a TIFF-structured EXIF
// block (starting "II" or "MM"), if present and of an integer type.
std::optional<std::uint32_t> exif_block_orientation(std::span<const std::uint8_t> tiff);

// Applies an EXIF orientation (2..8; anything else leaves the picture as it
// is) so that the result is upright. Works for any colour type.
Image orient(Image image, std::uint32_t orientation);

// The identification of the decoders and their versions, exactly 86 bytes.
const std::string& decoder_identification();

}  // namespace pm::image
