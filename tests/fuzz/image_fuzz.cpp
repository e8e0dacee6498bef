// Format recognition and our own BMP decoder on arbitrary bytes: no crash, no
// read outside the data, no allocation beyond the limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/image/bmp.hpp"
#include "core/image/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)pm::image::detect_format(bytes);
  auto info = pm::image::probe_bmp(bytes);
  if (!info) return 0;
  auto img = pm::image::decode_bmp(bytes, 16u << 20);
  if (img) {
    // Touch every byte: uninitialised output would show under the sanitizers.
    unsigned sum = 0;
    for (std::uint8_t b : img->bytes()) sum += b;
    volatile unsigned sink = sum;
    (void)sink;
  }
  return 0;
}
