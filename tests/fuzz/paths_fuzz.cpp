// Path text helpers on arbitrary bytes: components are never empty or ".",
// joining them back gives the same components, and a path with components is
// its own prefix while no path has an empty prefix.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('|');
  const std::string_view path = in.substr(0, cut);
  const std::string_view prefix = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  const auto comps = pm::path_key_components(path);
  std::string joined;
  for (const auto& c : comps) {
    if (c.empty() || c == "." || c.find('/') != std::string::npos) std::abort();
    joined += "/" + c;
  }
  if (pm::path_key_components(joined) != comps) std::abort();
  if (!comps.empty() && !pm::path_has_prefix(path, path)) std::abort();
  if (pm::path_has_prefix(path, "") || pm::path_has_prefix(path, "/")) std::abort();
  if (pm::path_has_prefix(path, prefix) && !pm::path_has_prefix(joined, prefix)) std::abort();

  const auto ext = pm::to_extended_path(path);
  const bool usable = !path.empty() && path[0] == '/' && !pm::has_nul(path);
  if (ext.has_value() != usable || (ext && *ext != path)) std::abort();
  if (pm::from_extended_path(path)) std::abort();
  if (!pm::text::is_valid_utf8(pm::display_path(path))) std::abort();
  if (pm::has_dot_dot(path) != (std::find(comps.begin(), comps.end(), "..") != comps.end()))
    std::abort();
  return 0;
}
