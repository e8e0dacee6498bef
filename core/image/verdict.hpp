// The full decode of a photo and the digest of its decoded pixels: two files
// showing the same pixels get equal band digests, whatever their bytes,
// metadata or trailing data. The digest also records how the file ends (did
// a JPEG reach its end marker, what follows it) and its colour profile, so
// the comparison can tell a clean copy from a damaged or padded one without
// decoding again.
//
// Stored digest blob (little-endian): version 1, flags (bit 0 clean end,
// bit 1 ICC present, bit 2 tail holds at least 17 non-zero bytes), colour
// code, width, height (upright), decode need u64, ICC digest, tail digest,
// then one 16-byte digest per band of 256 rows. Every digest is the first 16
// bytes of BLAKE3 over an ASCII prefix naming its use followed by the data;
// band digests also cover the decoder identification, so digests made by
// different decoder builds never compare equal.
// Thread safety: decode_verdict may block in the budget; everything else is
// pure.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/base/budget.hpp"
#include "core/image/image.hpp"
#include "core/media/jpeg_markers.hpp"

namespace pm {

using Digest16 = std::array<std::uint8_t, 16>;

// Why a full decode was refused. kNotDecodableHere (a valid file beyond our
// decoders) counts like a size refusal, never as damage.
enum class Refusal { kTooLarge, kNotDecodableHere, kUndecodable };

struct Refused {
  Refusal why = Refusal::kUndecodable;
  // True for a refusal that says nothing against the file itself.
  bool too_large() const { return why != Refusal::kUndecodable; }
};

struct DecodedPicture {
  image::Image image;  // upright
  std::optional<std::vector<std::uint8_t>> icc;
  std::vector<std::uint8_t> tail;  // bytes after a JPEG's end marker
  bool clean_end = true;
  std::uint64_t need = 0;
  DecodePermit permit;  // released when the picture is dropped
};

using DecodeVerdict = std::variant<Refused, DecodedPicture>;

// The allocation limit of the decoders while reading headers.
inline constexpr std::uint64_t kVerdictOpenLimit = 512ull << 20;

// Decodes the whole picture within `budget`, refusing it when its need (twice
// the decoded size plus 1 MiB) exceeds max_need or the budget's capacity. Never reports a text: the
// refusal kind is all a caller counts.
[[nodiscard]] DecodeVerdict decode_verdict(std::span<const std::uint8_t> content,
                                           DecodeBudget& budget, std::uint64_t max_need);

struct PixelDigest {
  std::uint8_t flags = 0;
  std::uint8_t color_code = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t need = 0;
  Digest16 icc{};  // zeros without a profile
  Digest16 tail{};
  std::vector<Digest16> bands;

  bool clean_end() const { return flags & 1; }
  bool has_icc() const { return flags & 2; }
  bool tail_has_data() const { return flags & 4; }
};

inline constexpr std::size_t kPixelDigestHeader = 51;

// The blob of a decoded picture. The caller drops the picture afterwards.
std::vector<std::uint8_t> encode_pixel_digest(const DecodedPicture& picture);
// None for a blob that is not a valid digest.
std::optional<PixelDigest> parse_pixel_digest(std::span<const std::uint8_t> blob);
// Colour code, size and band digests only: equal for equal pixels whatever
// the profile or trailing bytes.
Digest16 pixel_identity(const PixelDigest& digest);

}  // namespace pm
