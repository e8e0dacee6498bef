/*
 * Jumps from marker to marker by segment length and searches byte by byte only within scan data.
 * Each early return hands back what was found so far, so an empty eoi means that the walk broke
 * off or ran out of bytes.
 */
#include "core/media/jpeg_markers.hpp"

#include <cstring>

namespace pm::jpeg {

JpegEnd jpeg_marker_walk(std::span<const std::uint8_t> d) {
  JpegEnd out;
  const std::size_t n = d.size();
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return out;
  std::size_t pos = 2;
  while (pos < n) {
    if (d[pos] != 0xFF) return out;
    std::size_t q = pos;
    while (q + 1 < n && d[q + 1] == 0xFF) ++q;
    if (q + 1 >= n) return out;
    const std::uint8_t m = d[q + 1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos = q + 2;
      continue;
    }
    if (m == 0xD9) {
      out.eoi = q;
      return out;
    }
    if (q + 4 > n) return out;
    const std::size_t len = (std::size_t{d[q + 2]} << 8) | d[q + 3];
    if (m == 0xE2 && q + 8 <= n && std::memcmp(&d[q + 4], "MPF\0", 4) == 0) out.mpf_seen = true;
    // The length is not checked here; one that points past the data is caught by the next bounds
    // test.
    pos = q + 2 + len;
    if (m == 0xDA) {
      // Entropy-coded data: the next 0xFF that is not a stuffed zero, a fill
      // byte or a restart marker starts the next marker.
      for (;;) {
        if (pos >= n) return out;
        const std::uint8_t* ff = static_cast<const std::uint8_t*>(std::memchr(&d[pos], 0xFF, n - pos));
        if (!ff) return out;
        const std::size_t at = static_cast<std::size_t>(ff - d.data());
        if (at + 1 >= n) return out;
        const std::uint8_t b = d[at + 1];
        if (b != 0x00 && b != 0xFF && !(b >= 0xD0 && b <= 0xD7)) {
          pos = at;
          break;
        }
        // After two 0xFF bytes the second may itself begin a marker, so only one is passed; other
        // pairs are passed whole.
        pos = b == 0xFF ? at + 1 : at + 2;
      }
    }
  }
  return out;
}

}  // namespace pm::jpeg
