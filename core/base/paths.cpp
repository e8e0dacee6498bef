#include "core/base/paths.hpp"

#include "core/base/text.hpp"

namespace pm {

std::optional<std::string> to_extended_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || has_nul(path)) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> from_extended_path(std::string_view) { return std::nullopt; }

std::vector<std::string> path_key_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view c = path.substr(pos, slash - pos);
    if (!c.empty() && c != ".") out.emplace_back(c);
    pos = slash + 1;
  }
  return out;
}

bool path_has_prefix(std::string_view path, std::string_view prefix) {
  const auto p = path_key_components(path);
  const auto q = path_key_components(prefix);
  if (q.empty() || q.size() > p.size()) return false;
  for (std::size_t i = 0; i < q.size(); ++i)
    if (p[i] != q[i]) return false;
  return true;
}

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

bool has_dot_dot(std::string_view path) {
  for (const auto& c : path_key_components(path))
    if (c == "..") return true;
  return false;
}

std::string display_path(std::string_view path) { return text::lossy_utf8(path); }

}  // namespace pm
