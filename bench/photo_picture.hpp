// A camera-sized test picture for benchmarks: gradients, discs and
// sensor-like noise, so entropy coding costs what a real photo's does.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/image/image.hpp"

namespace pm::bench {

inline image::Image noisy_photo(std::uint32_t w, std::uint32_t h) {
  image::Image img = image::Image::make(image::ColorType::kRgb8, w, h);
  std::uint32_t s = 2463534242u;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double u = double(x) / w, v = double(y) / h;
      const double d1 = std::hypot(u - 0.3, v - 0.4), d2 = std::hypot(u - 0.7, v - 0.6);
      const int noise = int(s % 25) - 12;
      const double r = 90 + 100 * u + (d1 < 0.15 ? 60 : 0) + 20 * std::sin(40 * u);
      const double g = 120 + 60 * v - (d2 < 0.2 ? 70 : 0) + 15 * std::sin(55 * v);
      const double b = 160 - 80 * u * v + 10 * std::sin(30 * (u + v));
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(r + noise, 0.0, 255.0));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g + noise, 0.0, 255.0));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b + noise, 0.0, 255.0));
    }
  }
  return img;
}

}  // namespace pm::bench
