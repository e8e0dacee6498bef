// Safe names from arbitrary bytes: never crash, and every name is one valid,
// non-empty path component that Windows file systems accept.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/dates/date_time.hpp"
#include "core/base/safe_name.hpp"
#include "core/base/text.hpp"

namespace {

void check_component(std::string_view name) {
  // The empty test comes first because back() and front() below are undefined on an empty view. A
  // name may run one byte past kMaxNameBytes.
  if (name.empty() || name.size() > pm::organize::kMaxNameBytes + 1) std::abort();
  if (!pm::text::is_valid_utf8(name)) std::abort();
  if (name == "." || name == "..") std::abort();
  if (name.back() == '.' || name.back() == ' ' || name.front() == ' ') std::abort();
  // Unsigned bytes matter here: as a signed char, any UTF-8 byte from 0x80 up would be negative
  // and count as a control character.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_component(pm::organize::safe_folder_name(in));

  // Split the input into label, relative path and archive entry at NULs.
  const std::size_t a = in.find('\0');
  // Without a first NUL, a + 1 would wrap to 0, so b takes npos directly.
  const std::size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  const std::string_view label = in.substr(0, a);
  // With one NUL, as in "x\0y", b is npos and the oversized count is clamped, so rel is "y" and
  // entry stays empty.
  const std::string_view rel = a == std::string_view::npos ? std::string_view{} : in.substr(a + 1, b - a - 1);
  const std::string_view entry = b == std::string_view::npos ? std::string_view{} : in.substr(b + 1);
  const std::string mirror = pm::organize::source_mirror_path(label, rel, entry);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = mirror.find('/', start);
    // A leading, doubled or trailing slash, or an empty mirror, yields an empty component and
    // aborts.
    check_component(std::string_view(mirror).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }

  // Only text that formatting reproduces byte for byte may parse.
  if (auto t = pm::dates::parse_stored_date_time(in)) {
    if (pm::dates::format_date_time(*t) != in) std::abort();
  }
  return 0;
}
