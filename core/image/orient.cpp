// The eight EXIF orientations as pixel moves. Quarter turns walk the source
// in 64 x 64 blocks: a column-order walk over a large picture would miss the
// cache on every pixel.
#include <cstring>

#include "core/image/image.hpp"

namespace pm::image {
namespace {

// Works backwards: for each output pixel it finds the source pixel that belongs there, so every
// output byte is written once. For o = 6 and a 4 x 3 source, output (0, 0) reads source (0, 2),
// the bottom left corner, which is a quarter turn clockwise. N is the pixel size in bytes; pixels
// move whole, so sample order is kept.
template <unsigned N>
void transform(const Image& src, Image& dst, std::uint32_t o) {
  const std::int64_t W = src.width, H = src.height;
  const std::uint32_t dw = dst.width, dh = dst.height;
  constexpr std::uint32_t kBlock = 64;
  for (std::uint32_t by = 0; by < dh; by += kBlock)
    for (std::uint32_t bx = 0; bx < dw; bx += kBlock) {
      const std::uint32_t ey = std::min(dh, by + kBlock), ex = std::min(dw, bx + kBlock);
      for (std::uint32_t y = by; y < ey; ++y) {
        std::uint8_t* out = dst.row(y) + std::size_t{bx} * N;
        for (std::uint32_t x = bx; x < ex; ++x, out += N) {
          std::int64_t sx = x, sy = y;
          switch (o) {
            case 2: sx = W - 1 - x; break;
            case 3: sx = W - 1 - x; sy = H - 1 - y; break;
            case 4: sy = H - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = H - 1 - x; break;
            case 7: sx = W - 1 - y; sy = H - 1 - x; break;
            case 8: sx = W - 1 - y; sy = x; break;
          }
          std::memcpy(out, src.row(static_cast<std::uint32_t>(sy)) + static_cast<std::size_t>(sx) * N, N);
        }
      }
    }
}

}  // namespace

Image orient(Image image, std::uint32_t o) {
  if (o < 2 || o > 8 || image.width == 0 || image.height == 0) return image;
  // Orientations 5 to 8 exchange rows and columns, so the output must be allocated with its sides
  // swapped or transform would index outside the source.
  const bool swap = o >= 5;
  Image out = Image::make(image.type, swap ? image.height : image.width,
                          swap ? image.width : image.height);
  // Only the pixel size matters, so kGrey16 shares the 2-byte case with kGreyAlpha8. A colour type
  // of a new size needs its own case, or the unzeroed output would be returned unfilled.
  switch (bytes_per_pixel(image.type)) {
    case 1: transform<1>(image, out, o); break;
    case 2: transform<2>(image, out, o); break;
    case 3: transform<3>(image, out, o); break;
    case 4: transform<4>(image, out, o); break;
    case 6: transform<6>(image, out, o); break;
    case 8: transform<8>(image, out, o); break;
    case 12: transform<12>(image, out, o); break;
    case 16: transform<16>(image, out, o); break;
  }
  return out;
}

}  // namespace pm::image
