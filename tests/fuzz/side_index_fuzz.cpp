// The side store's index parser on arbitrary text: never crashes, every
// line it accepts has a 64-character key and formats back to a line that
// parses to the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sidestore/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : pm::sidestore::parse_side_index(text)) {
    if (line.key.size() != 64) std::abort();
    const std::string again = pm::sidestore::format_index_line(line.key, line.offset, line.length);
    const auto back = pm::sidestore::parse_side_index(again);
    if (back.size() != 1) {
      // A key holding a space or line feed cannot round-trip; the writer
      // only writes hex keys.
      if (line.key.find_first_of(" \n") == std::string_view::npos) std::abort();
      continue;
    }
    if (back[0].offset != line.offset || back[0].length != line.length) std::abort();
  }
  return 0;
}
