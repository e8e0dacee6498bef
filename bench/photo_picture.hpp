// Camera-sized test pictures for benchmarks: gradients, discs and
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

inline std::uint32_t mix32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// How one shot of a scene differs from the scene as first taken: the discs
// moved (a hand or a subject moving between shots), their colours drawn
// again (another subject in the same place), and other sensor grain.
struct Shot {
  double dx = 0, dy = 0;            // disc offset, in fractions of the picture
  std::uint32_t recolour = 0;       // 0: the scene's own colours
  std::uint32_t grain = 0;          // added to the grain seed
  int grain_levels = 17;            // grain amplitude: values -(n/2)..n/2
};

// A scene drawn from `scene` in coordinates relative to the picture, so the
// same scene at another size is a resized copy: a sky-to-ground gradient,
// a few discs and bands, and fine grain like a sensor's.
inline image::Image scene_photo(std::uint32_t w, std::uint32_t h, std::uint32_t scene, const Shot& shot = {}) {
  auto img = image::Image::make(image::ColorType::kRgb8, w, h);
  struct Disc {
    double x, y, r;
    int c[3];
  } discs[5];
  for (std::uint32_t i = 0; i < 5; ++i) {
    const std::uint32_t s = mix32(scene * 31 + i);
    const std::uint32_t cs = shot.recolour ? mix32(s ^ shot.recolour) : s;
    discs[i] = {(s % 1000) / 1000.0 + shot.dx, ((s >> 10) % 1000) / 1000.0 + shot.dy,
                0.05 + ((s >> 20) % 100) / 700.0,
                {int(mix32(cs) % 256), int(mix32(cs + 1) % 256), int(mix32(cs + 2) % 256)}};
  }
  const double hue = (mix32(scene) % 360) / 57.3;
  std::uint32_t grain = mix32(scene + 99 + shot.grain);
  const int levels = std::max(1, shot.grain_levels);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    const double v = double(y) / h;
    for (std::uint32_t x = 0; x < w; ++x) {
      const double u = double(x) / w;
      double c[3] = {120 + 90 * std::sin(hue + 3 * v), 140 + 70 * std::cos(hue + 2 * u), 160 - 100 * v + 40 * u};
      for (const auto& d : discs)
        if ((u - d.x) * (u - d.x) + (v - d.y) * (v - d.y) < d.r * d.r)
          for (int k = 0; k < 3; ++k) c[k] = 0.3 * c[k] + 0.7 * d.c[k];
      if (std::sin(40 * (u + v) + hue) > 0.93)
        for (double& k : c) k *= 0.6;
      grain ^= grain << 13;
      grain ^= grain >> 17;
      grain ^= grain << 5;
      const double n = int(grain % std::uint32_t(levels)) - levels / 2;
      for (int k = 0; k < 3; ++k) row[3 * x + k] = std::uint8_t(std::clamp(c[k] + n, 0.0, 255.0));
    }
  }
  return img;
}

}  // namespace pm::bench
