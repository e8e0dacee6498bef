/*
 * Compresses a picture to JPEG bytes in memory and converts other colour types to 8-bit RGB. The
 * two functions don't call each other: encode_jpeg refuses alpha and deeper samples, so such a
 * picture has to go through to_rgb8 first. Both leave the source unchanged.
 */
#include "core/image/encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <turbojpeg.h>

namespace pm::image {

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& img, int quality) {
  int format;
  switch (img.type) {
    case ColorType::kGrey8: format = TJPF_GRAY; break;
    case ColorType::kRgb8: format = TJPF_RGB; break;
    default: return fail("JPEG encoding needs 8-bit grey or RGB");
  }
  // JPEG stores each dimension in 16 bits; the limit also keeps the width and height casts below
  // within int.
  if (img.width == 0 || img.height == 0 || img.width > 65535 || img.height > 65535)
    return fail("picture size out of range for JPEG");
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return fail("JPEG encoder unavailable");
  // Starting from null makes TurboJPEG allocate the output, so it must be released with tjFree.
  unsigned char* out = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(tj, img.data.get(), static_cast<int>(img.width),
                             static_cast<int>(img.stride()), static_cast<int>(img.height), format,
                             &out, &len, format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420,
                             std::clamp(quality, 1, 100), 0);
  // Copied now because the message belongs to the handle destroyed below.
  std::string why = rc != 0 ? tjGetErrorStr2(tj) : "";
  Result<std::vector<std::uint8_t>> result =
      rc == 0 ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(out, out + len))
              : fail("JPEG encoding failed: " + why);
  tjFree(out);
  tjDestroy(tj);
  return result;
}

Image to_rgb8(const Image& src) {
  if (src.type == ColorType::kRgb8) {
    Image copy = Image::make(src.type, src.width, src.height);
    std::memcpy(copy.data.get(), src.data.get(), src.size_bytes());
    return copy;
  }
  Image out = Image::make(ColorType::kRgb8, src.width, src.height);
  const unsigned ch = channels(src.type), sb = sample_bytes(src.type), bpp = bytes_per_pixel(src.type);
  const std::size_t n = std::size_t{src.width} * src.height;
  auto sample = [&](const std::uint8_t* p, unsigned c) -> std::uint8_t {
    const std::uint8_t* s = p + c * sb;
    if (sb == 1) return *s;
    if (sb == 2) {
      std::uint16_t v;
      std::memcpy(&v, s, 2);
      // Rounds to nearest, since 65535 = 255 * 257: 128 gives 0, 129 gives 1 and 65535 gives 255.
      return static_cast<std::uint8_t>((v + 128) / 257);
    }
    float f;
    std::memcpy(&f, s, 4);
    return static_cast<std::uint8_t>(std::floor(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f));
  };
  const std::uint8_t* p = src.data.get();
  std::uint8_t* o = out.data.get();
  // Advances without skipping row padding, so rows must be contiguous.
  for (std::size_t i = 0; i < n; ++i, p += bpp, o += 3) {
    // Grey is repeated into all three outputs; a second channel, alpha, is never read.
    if (ch <= 2) {
      o[0] = o[1] = o[2] = sample(p, 0);
    } else {
      o[0] = sample(p, 0);
      o[1] = sample(p, 1);
      o[2] = sample(p, 2);
    }
  }
  return out;
}

}  // namespace pm::image
