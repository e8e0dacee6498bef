/*
 * Reads BMP files held in memory into RGB or RGBA images with the top row first. Both entry points
 * go through parse, which reduces the header variants to one Header with size, row order, channel
 * masks, palette and pixel offset. probe_bmp stops there, while decode_bmp checks the output size
 * against the limit, allocates the image and fills it from RLE codes, palette indices, swapped
 * bytes or masked pixels. The later steps rely on what parse has established, above all a
 * non-empty size and a pixel offset inside the data.
 */
#include "core/image/bmp.hpp"

#include <array>
#include <cstring>

namespace pm::image {
namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before the shift, so a value of 0x80 or more does not land
  // in the sign bit of an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

DecodeError damaged(std::string text) {
  return {DecodeFailure::kUndecodable, "BMP: " + std::move(text)};
}

// Values as stored in the header. The order matters too: parse refuses anything above kRle4 for
// the OS/2 headers.
enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };

// One colour channel of a 16- or 32-bit pixel. get scales the masked value to 0..255 with
// rounding: mask 0x7C00 gives shift 10 and max 31, so a stored 16 becomes (16 * 255 + 15) / 31 =
// 132. The sums are 64-bit because a wide mask times 255 does not fit in 32. A zero mask leaves
// max at 0 and reads as 0.
struct Channel {
  std::uint32_t mask = 0;
  unsigned shift = 0;
  std::uint64_t max = 0;  // mask >> shift
  std::uint8_t get(std::uint32_t px) const {
    if (max == 0) return 0;
    const std::uint64_t v = (px & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

Channel channel(std::uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  // Counting trailing zeros is undefined for 0, hence the early return above.
  c.shift = static_cast<unsigned>(__builtin_ctz(mask));
  c.max = mask >> c.shift;
  return c;
}

struct Header {
  std::uint32_t width = 0, height = 0;
  bool top_down = false;
  unsigned bpp = 0;
  std::uint32_t compression = kRgb;
  std::uint64_t pixel_offset = 0;
  std::array<Channel, 4> masks{};  // r, g, b, a
  bool alpha = false;
  std::vector<std::array<std::uint8_t, 3>> palette;  // rgb
};

// The smallest accepted input is 26 bytes: the 14-byte file header and the 12-byte info header.
// That covers the fixed reads up to the info size and keeps b.size() - 14 from wrapping.
DecodeResult<Header> parse(std::span<const std::uint8_t> b) {
  if (b.size() < 26 || b[0] != 'B' || b[1] != 'M') return std::unexpected(damaged("no header"));
  Header h;
  h.pixel_offset = le32(&b[10]);
  const std::uint32_t info = le32(&b[14]);
  if (info < 12 || info > b.size() - 14) return std::unexpected(damaged("header cut short"));
  const std::uint8_t* p = &b[14];
  std::int64_t w = 0, hgt = 0;
  unsigned entry = 4;
  // The 12-byte header has 16-bit sizes, no compression field and palette entries of three bytes
  // instead of four.
  if (info == 12) {
    w = le16(p + 4);
    hgt = static_cast<std::int16_t>(le16(p + 6));
    h.bpp = le16(p + 10);
    entry = 3;
  } else {
    // The bit depth ends at byte 16 of the info header, so sizes 13 to 15 cannot hold it.
    if (info < 16) return std::unexpected(damaged("header cut short"));
    w = static_cast<std::int32_t>(le32(p + 4));
    hgt = static_cast<std::int32_t>(le32(p + 8));
    h.bpp = le16(p + 14);
    if (info >= 20) h.compression = le32(p + 16);
    if (info == 16 || info == 64) {
      // OS/2 version 2 numbers its compressions differently beyond RLE.
      if (h.compression > kRle4)
        return std::unexpected(DecodeError{DecodeFailure::kNotDecodableHere,
                                           "BMP: OS/2 compression not supported"});
    }
  }
  if (w <= 0 || hgt == 0) return std::unexpected(damaged("empty picture"));
  h.top_down = hgt < 0;
  // The height is held in 64 bits, so negating the lowest 32-bit value gives 2147483648 instead of
  // overflowing.
  if (hgt < 0) hgt = -hgt;
  if (w > UINT32_MAX || hgt > UINT32_MAX) return std::unexpected(damaged("size out of range"));
  h.width = static_cast<std::uint32_t>(w);
  h.height = static_cast<std::uint32_t>(hgt);

  // Where the data behind the info header starts. Masks stored there move it on, so that the
  // palette position computed below stays right.
  std::size_t after = 14 + std::size_t{info};
  switch (h.compression) {
    case kRgb: break;
    case kRle8:
      // Top-down RLE is refused here because decode_rle counts its lines from the bottom only.
      if (h.bpp != 8 || h.top_down) return std::unexpected(damaged("bad RLE8 header"));
      break;
    case kRle4:
      if (h.bpp != 4 || h.top_down) return std::unexpected(damaged("bad RLE4 header"));
      break;
    case kBitfields:
    case kAlphaBitfields: {
      if (h.bpp != 16 && h.bpp != 32) return std::unexpected(damaged("bit fields need 16 or 32 bits"));
      const unsigned n = h.compression == kAlphaBitfields ? 4 : 3;
      const std::uint8_t* m = nullptr;
      // Masks inside the header need 40 + 4 * n bytes: 52 for three, 56 for four. A 40-byte header
      // has them directly behind it, where their presence in the data must be checked separately.
      if (info >= 40 + 4 * n) {
        m = p + 40;
      } else if (info == 40) {
        if (b.size() < after + 4 * n) return std::unexpected(damaged("masks cut short"));
        m = &b[after];
        after += 4 * n;
      } else {
        return std::unexpected(damaged("masks missing"));
      }
      for (unsigned i = 0; i < n; ++i) h.masks[i] = channel(le32(m + 4 * i));
      if (n == 3 && info >= 56) h.masks[3] = channel(le32(p + 52));
      break;
    }
    default:
      return std::unexpected(DecodeError{DecodeFailure::kNotDecodableHere,
                                         "BMP: embedded JPEG/PNG or unknown compression"});
  }
  if (h.compression == kRgb) {
    if (h.bpp == 16) {
      // Without bit fields, 16-bit pixels hold five bits per channel, with red highest and the top
      // bit unused.
      h.masks = {channel(0x7C00), channel(0x03E0), channel(0x001F), channel(0)};
    } else if (h.bpp == 32) {
      h.masks = {channel(0xFF0000), channel(0xFF00), channel(0xFF), channel(0)};
      // A version 3 or later header may name an alpha mask for plain 32 bits.
      if (info >= 56) h.masks[3] = channel(le32(p + 52));
    }
  }
  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32)
    return std::unexpected(damaged("unsupported bit depth"));
  h.alpha = h.masks[3].mask != 0 && (h.bpp == 16 || h.bpp == 32);

  if (h.bpp <= 8) {
    // A count of zero, or one above what the depth can index, means the full table: 16 entries for
    // 4 bits.
    std::uint64_t count = info >= 36 ? le32(p + 32) : 0;
    if (count == 0 || count > (1u << h.bpp)) count = 1u << h.bpp;
    // Some writers declare fewer entries than they store, some more than fit:
    // take what lies before the pixels and within the data.
    const std::uint64_t room_end = std::min<std::uint64_t>(h.pixel_offset, b.size());
    // With the palette at 54, pixels at 1078 and four bytes per entry, there is room for (1078 -
    // 54) / 4 = 256 entries. A pixel offset before the palette gives no room and an empty palette.
    const std::uint64_t room = room_end > after ? (room_end - after) / entry : 0;
    count = std::min(count, room);
    h.palette.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* e = &b[after + i * entry];
      // Entries are stored blue, green, red.
      h.palette[i] = {e[2], e[1], e[0]};
    }
  }
  // decode_bmp subtracts this offset from the data size, which would wrap if it lay beyond the
  // end.
  if (h.pixel_offset >= b.size()) return std::unexpected(damaged("no pixel data"));
  return h;
}

ColorType type_of(const Header& h) { return h.alpha ? ColorType::kRgba8 : ColorType::kRgb8; }

// Writes three bytes, which fits because palette pictures have no alpha and so decode to RGB. An
// index beyond the palette gives black.
void put_index(const Header& h, std::uint8_t* out, unsigned index) {
  if (index < h.palette.size()) {
    std::memcpy(out, h.palette[index].data(), 3);
  } else {
    out[0] = out[1] = out[2] = 0;
  }
}

// RLE: runs and literal stretches, bottom-up; pixels never written stay
// black.
bool decode_rle(const Header& h, std::span<const std::uint8_t> b, Image& img) {
  std::memset(img.data.get(), 0, img.size_bytes());
  const bool four = h.compression == kRle4;
  std::size_t pos = h.pixel_offset;
  std::uint64_t x = 0, line = 0;  // line counts from the bottom
  // x moves on even when the pixel falls outside the picture. This test is what keeps overlong
  // runs and deltas from writing out of bounds.
  auto put = [&](unsigned index) {
    if (x < h.width && line < h.height)
      put_index(h, img.row(static_cast<std::uint32_t>(h.height - 1 - line)) + 3 * x, index);
    ++x;
  };
  while (pos + 2 <= b.size()) {
    const unsigned count = b[pos], value = b[pos + 1];
    pos += 2;
    if (count > 0) {
      // An RLE4 run alternates between the two halves of the byte, high half first: count 5 with
      // 0x3A gives 3, A, 3, A, 3.
      for (unsigned i = 0; i < count; ++i)
        put(four ? ((i & 1) ? (value & 0x0F) : (value >> 4)) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++line;
    } else if (value == 1) {  // end of bitmap
      return true;
    } else if (value == 2) {  // delta
      if (pos + 2 > b.size()) return false;
      x += b[pos];
      line += b[pos + 1];
      pos += 2;
    } else {  // literal stretch of `value` pixels, padded to 16 bits
      // In RLE4 five literal pixels take three bytes, and the padding below then moves pos by
      // four.
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      if (pos + bytes > b.size()) return false;
      for (unsigned i = 0; i < value; ++i)
        put(four ? ((i & 1) ? (b[pos + i / 2] & 0x0F) : (b[pos + i / 2] >> 4)) : b[pos + i]);
      pos += bytes + (bytes & 1);
    }
    if (line >= h.height) return true;
  }
  // Many writers omit the end-of-bitmap mark; what was there is kept.
  return true;
}

}  // namespace

// Reads the header alone, so missing pixel data beyond the offset shows up only in decode_bmp.
DecodeResult<ImageInfo> probe_bmp(std::span<const std::uint8_t> bytes) {
  auto h = parse(bytes);
  if (!h) return std::unexpected(std::move(h.error()));
  ImageInfo info;
  info.format = Format::kBmp;
  info.width = h->width;
  info.height = h->height;
  info.type = type_of(*h);
  return info;
}

DecodeResult<Image> decode_bmp(std::span<const std::uint8_t> b, std::uint64_t max_bytes) {
  auto parsed = parse(b);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Header& h = *parsed;
  const ColorType type = type_of(h);
  const std::uint64_t out_bytes = sat_mul(sat_mul(h.width, h.height), bytes_per_pixel(type));
  if (out_bytes > max_bytes)
    return std::unexpected(DecodeError{DecodeFailure::kTooLarge, "BMP: too large"});
  if (h.compression == kRle4 || h.compression == kRle8) {
    Image img = Image::make(type, h.width, h.height);
    if (!decode_rle(h, b, img)) return std::unexpected(damaged("RLE data cut short"));
    return img;
  }
  // Rows are padded to four bytes: three pixels of 24 bits are 72 bits, (72 + 31) / 32 * 4 = 12
  // bytes.
  const std::uint64_t stride = (sat_mul(h.width, h.bpp) + 31) / 32 * 4;
  const std::uint64_t need = sat_mul(stride, h.height);
  // This one test covers each row read below, the padding of the last row included.
  if (need > b.size() - h.pixel_offset) return std::unexpected(damaged("pixel data cut short"));
  Image img = Image::make(type, h.width, h.height);
  const unsigned bpp_out = bytes_per_pixel(type);
  for (std::uint32_t y = 0; y < h.height; ++y) {
    const std::uint8_t* src = &b[h.pixel_offset + stride * y];
    // Stored rows run from the bottom up unless the height was negative.
    std::uint8_t* out = img.row(h.top_down ? y : h.height - 1 - y);
    switch (h.bpp) {
      case 1:
      case 4:
      case 8: {
        const unsigned per_byte = 8 / h.bpp, mask = (1u << h.bpp) - 1;
        for (std::uint32_t x = 0; x < h.width; ++x) {
          // The leftmost pixel sits in the highest bits: with 4 bits, x = 0 shifts by 4 and x = 1
          // by 0.
          const unsigned shift = 8 - h.bpp * (x % per_byte + 1);
          put_index(h, out + 3 * std::size_t{x}, (src[x / per_byte] >> shift) & mask);
        }
        break;
      }
      case 24:
        for (std::uint32_t x = 0; x < h.width; ++x) {
          out[3 * std::size_t{x}] = src[3 * std::size_t{x} + 2];
          out[3 * std::size_t{x} + 1] = src[3 * std::size_t{x} + 1];
          out[3 * std::size_t{x} + 2] = src[3 * std::size_t{x}];
        }
        break;
      default: {  // 16 or 32 bits through masks
        const unsigned step = h.bpp / 8;
        for (std::uint32_t x = 0; x < h.width; ++x) {
          const std::uint8_t* s = src + std::size_t{x} * step;
          const std::uint32_t px = step == 2 ? le16(s) : le32(s);
          std::uint8_t* o = out + std::size_t{x} * bpp_out;
          o[0] = h.masks[0].get(px);
          o[1] = h.masks[1].get(px);
          o[2] = h.masks[2].get(px);
          // Without alpha the output pixel has only three bytes, so a fourth write would spill
          // into the next one.
          if (h.alpha) o[3] = h.masks[3].get(px);
        }
      }
    }
  }
  return img;
}

}  // namespace pm::image
