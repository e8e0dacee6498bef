// The JPEG marker walk on arbitrary bytes: it ends, reads only the input,
// and an end marker it reports is really FF D9 inside the input.
#include <cstdint>
#include <cstdlib>

#include "core/media/jpeg_markers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto end = pm::jpeg::jpeg_marker_walk({data, size});
  if (end.eoi && (*end.eoi + 1 >= size || data[*end.eoi] != 0xFF || data[*end.eoi + 1] != 0xD9)) std::abort();
  return 0;
}
