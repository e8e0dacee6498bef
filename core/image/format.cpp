// Format recognition and the colour-type table: no codec library here, so the
// fuzz targets for recognition and BMP build from a short source list.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "core/image/image.hpp"

namespace pm::image {

unsigned bytes_per_pixel(ColorType t) {
  switch (t) {
    case ColorType::kGrey8: return 1;
    case ColorType::kGreyAlpha8: return 2;
    case ColorType::kRgb8: return 3;
    case ColorType::kRgba8: return 4;
    case ColorType::kGrey16: return 2;
    case ColorType::kGreyAlpha16: return 4;
    case ColorType::kRgb16: return 6;
    case ColorType::kRgba16: return 8;
    case ColorType::kRgbF32: return 12;
    case ColorType::kRgbaF32: return 16;
  }
  return 0;
}

unsigned channels(ColorType t) {
  switch (t) {
    case ColorType::kGrey8:
    case ColorType::kGrey16: return 1;
    case ColorType::kGreyAlpha8:
    case ColorType::kGreyAlpha16: return 2;
    case ColorType::kRgb8:
    case ColorType::kRgb16:
    case ColorType::kRgbF32: return 3;
    case ColorType::kRgba8:
    case ColorType::kRgba16:
    case ColorType::kRgbaF32: return 4;
  }
  return 0;
}

unsigned sample_bytes(ColorType t) { return bytes_per_pixel(t) / channels(t); }

bool has_alpha(ColorType t) { return channels(t) == 2 || channels(t) == 4; }

namespace {

constexpr std::size_t kHugePage = 2u << 20;
// Below this, the allocator's reused memory is cheaper than a mapping.
constexpr std::size_t kMapFrom = 4u << 20;

}  // namespace

void PixelFree::operator()(std::uint8_t* p) const {
  if (mapping != nullptr) {
    munmap(mapping, length);
  } else {
    delete[] p;
  }
}

// Large pictures get a mapping of their own, aligned to and advised for huge
// pages: on virtual machines the first touch of each fresh 4 KiB page costs
// tens of microseconds, several times the cost of decoding into it.
Image Image::make(ColorType type, std::uint32_t width, std::uint32_t height) {
  Image img;
  img.type = type;
  img.width = width;
  img.height = height;
  const std::size_t n = img.size_bytes();
  if (n >= kMapFrom) {
    const std::size_t length = (n + 2 * kHugePage - 1) / kHugePage * kHugePage;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      auto at = (reinterpret_cast<std::uintptr_t>(m) + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
      madvise(reinterpret_cast<void*>(at), n, MADV_HUGEPAGE);  // a hint: refusal is harmless
      img.data = PixelBuffer(reinterpret_cast<std::uint8_t*>(at), PixelFree{m, length});
      return img;
    }
  }
  img.data = PixelBuffer(new std::uint8_t[n == 0 ? 1 : n], PixelFree{});
  return img;
}

std::uint64_t ImageInfo::decoded_bytes() const {
  return sat_mul(sat_mul(width, height), bytes_per_pixel(type));
}

const char* format_name(Format f) {
  switch (f) {
    case Format::kUnknown: return "unknown";
    case Format::kJpeg: return "jpeg";
    case Format::kPng: return "png";
    case Format::kGif: return "gif";
    case Format::kWebp: return "webp";
    case Format::kTiff: return "tiff";
    case Format::kBmp: return "bmp";
    case Format::kHeif: return "heif";
    case Format::kAvif: return "avif";
  }
  return "unknown";
}

bool has_builtin_decoder(Format f) {
  return f != Format::kUnknown && f != Format::kHeif && f != Format::kAvif;
}

namespace {

bool starts(std::span<const std::uint8_t> b, const char* magic, std::size_t n,
            std::size_t at = 0) {
  return b.size() >= at + n && std::memcmp(b.data() + at, magic, n) == 0;
}

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

bool is_heif_brand(const std::uint8_t* p) {
  static const char* const kBrands[] = {"heic", "heix", "hevc", "hevx", "heim",
                                        "heis", "hevm", "hevs", "mif1", "msf1"};
  for (const char* b : kBrands)
    if (std::memcmp(p, b, 4) == 0) return true;
  return false;
}

// ISO-BMFF still images: an ftyp box whose brands name AVIF or HEIF.
Format detect_ftyp(std::span<const std::uint8_t> b) {
  if (b.size() < 16 || !starts(b, "ftyp", 4, 4)) return Format::kUnknown;
  const std::uint32_t box = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  const std::uint8_t* major = b.data() + 8;
  if (std::memcmp(major, "avif", 4) == 0 || std::memcmp(major, "avis", 4) == 0)
    return Format::kAvif;
  std::size_t end = box < 16 ? 16 : std::min<std::size_t>({box, b.size(), 256});
  bool heif = is_heif_brand(major);
  bool avif = false;
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    if (std::memcmp(b.data() + at, "avif", 4) == 0) avif = true;
    if (is_heif_brand(b.data() + at)) heif = true;
  }
  // A file listing both is an AVIF when its major brand is the generic mif1.
  if (avif) return Format::kAvif;
  return heif ? Format::kHeif : Format::kUnknown;
}

}  // namespace

Format detect_format(std::span<const std::uint8_t> b) {
  if (starts(b, "\xFF\xD8\xFF", 3)) return Format::kJpeg;
  if (starts(b, "\x89PNG\r\n\x1A\n", 8)) return Format::kPng;
  if (starts(b, "GIF87a", 6) || starts(b, "GIF89a", 6)) return Format::kGif;
  if (starts(b, "RIFF", 4) && starts(b, "WEBP", 4, 8)) return Format::kWebp;
  if (starts(b, "II*\0", 4) || starts(b, "MM\0*", 4) || starts(b, "II+\0", 4) ||
      starts(b, "MM\0+", 4))
    return Format::kTiff;
  if (starts(b, "BM", 2) && b.size() >= 18) {
    const std::uint32_t info = le32(b.data() + 14);
    if (info == 12 || info == 16 || info == 40 || info == 52 || info == 56 || info == 64 ||
        info == 108 || info == 124)
      return Format::kBmp;
  }
  return detect_ftyp(b);
}

}  // namespace pm::image
