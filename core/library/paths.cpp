/*
 * Turns library path texts into disk paths, refusing any that could leave the root, and derives
 * numbered variants of a name.
 */
#include "core/library/paths.hpp"

#include <fmt/core.h>

namespace pm::library {

std::optional<std::filesystem::path> join_library_path(const std::filesystem::path& root,
                                                       std::string_view dest_path) {
  if (dest_path.empty() || dest_path.front() == '/') return std::nullopt;
  std::filesystem::path out = root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = dest_path.find('/', start);
    const std::string_view part =
        dest_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part comes from a doubled or trailing slash, as in "a//b" or "a/".
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    // The explicit length 3 keeps the NUL in the set; without it the literal would end there and
    // match nothing.
    if (part.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return std::nullopt;
    out /= std::filesystem::path(std::string(part));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

std::string numbered_path(std::string_view dest_path, std::uint64_t n) {
  const std::size_t slash = dest_path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : dest_path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? dest_path : dest_path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // With n = 2, "x/a.tar.gz" becomes "x/a.tar (2).gz". A dot at position 0 starts a hidden name,
  // not an extension: ".cfg" becomes ".cfg (2)".
  if (dot != std::string_view::npos && dot > 0)
    return fmt::format("{}{} ({}){}", dir, name.substr(0, dot), n, name.substr(dot));
  return fmt::format("{}{} ({})", dir, name, n);
}

}  // namespace pm::library
