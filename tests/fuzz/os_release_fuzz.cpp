// The os-release reader on arbitrary file text: never crashes and always
// gives valid UTF-8 without surrounding white space.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "platform/linux/sysinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string name = pm::platform::os_release_pretty_name(text);
  if (!pm::text::is_valid_utf8(name)) std::abort();
  if (pm::text::trim_white_space(name).size() != name.size()) std::abort();
  return 0;
}
