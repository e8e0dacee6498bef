// Text helpers on arbitrary bytes: never crash, and the display form is
// always valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string shown = pm::text::lossy_utf8(in);
  if (!pm::text::is_valid_utf8(shown)) std::abort();
  if (pm::text::is_valid_utf8(in) && shown != in) std::abort();
  (void)pm::text::trim_white_space(shown);
  (void)pm::text::floor_char_boundary(shown, size / 2);
  return 0;
}
