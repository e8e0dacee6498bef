/*
 * Turns a photo's bytes into upright pixels under a memory budget, and those pixels into a blob
 * that can be stored and read back. decode_verdict probes the header, reserves memory and only
 * then decodes; the permit moves into the returned picture, so the reservation lasts as long as
 * the pixels do. encode_pixel_digest hashes that picture in bands, parse_pixel_digest undoes the
 * layout, and pixel_identity condenses a parsed digest into one hash. Writer and reader agree on
 * fixed byte offsets, so a change to one must be matched in the other.
 */
#include "core/image/verdict.hpp"

#include <cstring>

#include <blake3.h>

namespace pm {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Assembles the value byte by byte, so neither alignment nor the host's byte order matters. The
// top byte is widened to unsigned first because shifting a value of 0x80 or more by 24 would reach
// the sign bit of an int.
std::uint32_t get_u32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t get_u64(const std::uint8_t* p) {
  return get_u32(p) | (std::uint64_t{get_u32(p + 4)} << 32);
}

// The prefix goes in before any data, without its terminating zero, so equal data hashed for two
// purposes gives different digests.
class Hasher {
 public:
  explicit Hasher(const char* prefix) {
    blake3_hasher_init(&h_);
    update(prefix, std::strlen(prefix));
  }
  Hasher& update(const void* data, std::size_t n) {
    blake3_hasher_update(&h_, data, n);
    return *this;
  }
  Digest16 finish() {
    Digest16 d;
    blake3_hasher_finalize(&h_, d.data(), d.size());
    return d;
  }

 private:
  blake3_hasher h_;
};

// A kind that matches no case ends as kUndecodable, the one refusal that counts against the file.
Refused refuse(image::DecodeFailure kind) {
  switch (kind) {
    case image::DecodeFailure::kTooLarge: return {Refusal::kTooLarge};
    case image::DecodeFailure::kNotDecodableHere: return {Refusal::kNotDecodableHere};
    case image::DecodeFailure::kUndecodable: break;
  }
  return {Refusal::kUndecodable};
}

}  // namespace

DecodeVerdict decode_verdict(std::span<const std::uint8_t> content, DecodeBudget& budget,
                             std::uint64_t max_need) {
  auto info = image::probe(content, kVerdictOpenLimit);
  if (!info) return refuse(info.error().kind);
  // For 36,000,000 decoded bytes the need is 72,000,000 + 1,048,576 = 73,048,576.
  const std::uint64_t need =
      image::sat_add(image::sat_mul(2, info->decoded_bytes()), kMiB);
  // Never more than the whole budget: a clamped reservation would let one
  // decode hold memory the budget was made to bound.
  if (need > max_need || need > budget.capacity()) return Refused{Refusal::kTooLarge};

  // Taken before the decode, so the pixels are not allocated ahead of their reservation.
  DecodePermit permit = acquire_decode_permit(budget, need);
  image::DecodeOptions opts;
  opts.alloc_limit = image::sat_add(content.size(), need);
  opts.want_icc = true;
  opts.want_orientation = true;
  auto decoded = image::decode(content, opts);
  if (!decoded) return refuse(decoded.error().kind);  // the permit goes with it

  DecodedPicture pic;
  // A picture without a recorded orientation is treated as orientation 1, already upright.
  pic.image = image::orient(std::move(decoded->image), decoded->orientation.value_or(1));
  pic.icc = std::move(decoded->icc);
  pic.need = need;
  pic.permit = std::move(permit);
  // Other formats skip this block and keep clean_end true with an empty tail. A JPEG without an
  // end marker gets clean_end false, also with an empty tail.
  if (content.size() >= 2 && content[0] == 0xFF && content[1] == 0xD8) {
    const jpeg::JpegEnd end = jpeg::jpeg_marker_walk(content);
    pic.clean_end = end.eoi.has_value();
    // The marker itself is two bytes: with eoi at 1000 in a 1010-byte file, the tail is the 8
    // bytes from 1002 on.
    if (end.eoi) pic.tail.assign(content.begin() + static_cast<std::ptrdiff_t>(*end.eoi + 2), content.end());
  }
  return pic;
}

std::vector<std::uint8_t> encode_pixel_digest(const DecodedPicture& pic) {
  const image::Image& img = pic.image;
  const std::uint8_t code = image::color_code(img.type);
  // Zero bytes are left out of the count, so zero padding of any length does not set flag 4.
  std::size_t nonzero = 0;
  for (std::uint8_t c : pic.tail) nonzero += c != 0;

  std::vector<std::uint8_t> out;
  // Rounds up: 600 rows give (600 + 255) / 256 = 3 bands, the last holding rows 512 to 599.
  const std::uint32_t bands = (img.height + 255) / 256;
  out.reserve(kPixelDigestHeader + 16 * std::size_t{bands});
  out.push_back(1);
  out.push_back(static_cast<std::uint8_t>((pic.clean_end ? 1 : 0) | (pic.icc ? 2 : 0) |
                                          (nonzero >= 17 ? 4 : 0)));
  out.push_back(code);
  put_u32(out, img.width);
  put_u32(out, img.height);
  put_u64(out, pic.need);
  // Stays all zeros without a profile, which keeps the later fields at their fixed offsets.
  Digest16 icc{};
  if (pic.icc) icc = Hasher("pm-icc").update(pic.icc->data(), pic.icc->size()).finish();
  out.insert(out.end(), icc.begin(), icc.end());
  const Digest16 tail = Hasher("pm-tail").update(pic.tail.data(), pic.tail.size()).finish();
  out.insert(out.end(), tail.begin(), tail.end());

  // Hashed into every band, so equal rows in pictures of different size or colour type do not
  // match.
  std::vector<std::uint8_t> header{1, code};
  put_u32(header, img.width);
  put_u32(header, img.height);
  const std::string& id = image::decoder_identification();
  const std::size_t stride = img.stride();
  for (std::uint32_t i = 0; i < bands; ++i) {
    const std::uint32_t first = 256 * i, last = std::min(first + 256, img.height);
    // The band's position is hashed too, so two identical bands in one picture still get different
    // digests.
    std::uint8_t index[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                             static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 24)};
    const Digest16 d = Hasher("pm-tiles")
                           .update(id.data(), id.size())
                           .update(header.data(), header.size())
                           .update(index, 4)
                           .update(img.data.get() + stride * first, stride * (last - first))
                           .finish();
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::optional<PixelDigest> parse_pixel_digest(std::span<const std::uint8_t> b) {
  if (b.size() < kPixelDigestHeader || b[0] != 1 || b[2] == 0) return std::nullopt;
  if ((b.size() - kPixelDigestHeader) % 16 != 0) return std::nullopt;
  PixelDigest d;
  d.flags = b[1];
  d.color_code = b[2];
  d.width = get_u32(&b[3]);
  d.height = get_u32(&b[7]);
  d.need = get_u64(&b[11]);
  // Computed in 64 bits so that a height near the 32-bit limit cannot wrap to a small count.
  const std::uint64_t bands = (std::uint64_t{d.height} + 255) / 256;
  // The band count must fit the height before anything is allocated for it: height 600 needs 3
  // bands, so a blob of 51 + 48 = 99 bytes.
  if ((b.size() - kPixelDigestHeader) / 16 != bands) return std::nullopt;
  if (d.has_icc()) std::memcpy(d.icc.data(), &b[19], 16);
  std::memcpy(d.tail.data(), &b[35], 16);
  d.bands.resize(bands);
  for (std::uint64_t i = 0; i < bands; ++i) std::memcpy(d.bands[i].data(), &b[kPixelDigestHeader + 16 * i], 16);
  return d;
}

Digest16 pixel_identity(const PixelDigest& d) {
  std::vector<std::uint8_t> head{d.color_code};
  put_u32(head, d.width);
  put_u32(head, d.height);
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, head.data(), head.size());
  for (const Digest16& band : d.bands) blake3_hasher_update(&h, band.data(), band.size());
  Digest16 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace pm
