#include "core/base/safe_name.hpp"

#include <array>

#include "core/base/text.hpp"

namespace pm::organize {
namespace {

bool is_ascii(std::string_view s) {
  for (const unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

constexpr std::size_t kMaxExtensionBytes = 16;

bool is_replaced(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Windows opens a device, not a file, for these stems whatever the
// extension: "con.txt" is the console.
bool is_device_stem(std::string_view stem) {
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN", "AUX", "NUL",
                                                               "CONIN$", "CONOUT$"};
  const std::string up = ascii_upper(stem);
  for (auto d : kDevices)
    if (up == d) return true;
  if (up.size() < 4) return false;
  const std::string_view head = std::string_view(up).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  const std::string_view tail = std::string_view(up).substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // Superscript one, two and three (U+00B9, U+00B2, U+00B3).
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

// "_" + name, built forward (g++ 12 warns falsely on insert at 0).
std::string prefixed(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  out += '_';
  out.append(name);
  return out;
}

bool ends_with_zip(std::string_view s) {
  if (s.size() < 4) return false;
  return ascii_upper(s.substr(s.size() - 4)) == ".ZIP";
}

void append_parts(std::string& out, std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += safe_folder_name(part);
    }
    i = j + 1;
  }
}

}  // namespace

std::string safe_folder_name(std::string_view input) {
  std::string name;
  if (is_ascii(input)) {
    // ASCII text is its own NFC form, one byte per character: most names
    // skip the ICU round trip and the decoding.
    name.assign(input);
    for (char& c : name)
      if (is_replaced(static_cast<unsigned char>(c))) c = '_';
  } else {
    const std::string composed = text::nfc(input);
    name.reserve(composed.size());
    for (std::size_t pos = 0; pos < composed.size();) {
      const char32_t cp = text::next_code_point(composed, pos);
      if (is_replaced(cp))
        name += '_';
      else
        text::append_utf8(name, cp);
    }
  }

  const std::size_t first = name.find_first_not_of(' ');
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return "_";

  if (name.front() != '.') {
    std::string_view stem = std::string_view(name).substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (!stem.empty() && is_device_stem(stem)) name = prefixed(name);
  }
  if (name.size() <= kMaxNameBytes) return name;
  return limit_name_length(name, kMaxNameBytes);
}

std::string limit_name_length(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  std::string_view ext;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kMaxExtensionBytes)
    ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  const std::size_t room = ext.size() >= max_bytes ? 0 : max_bytes - ext.size();
  stem = stem.substr(0, text::floor_char_boundary(stem, std::min(room, stem.size())));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string out;
  out.reserve(stem.size() + ext.size() + 1);
  // Nothing left, or a name that would read as hidden: put "_" in front.
  const std::string_view head = stem.empty() ? ext : stem;
  if (head.empty() || head.front() == '.') out += '_';
  out.append(stem).append(ext);
  return out;
}

std::string source_mirror_path(std::string_view label, std::string_view rel_path,
                               std::string_view archive_entry) {
  std::string out = safe_folder_name(label);
  if (!archive_entry.empty() && rel_path.size() > 4 && ends_with_zip(rel_path))
    rel_path.remove_suffix(4);
  append_parts(out, rel_path);
  append_parts(out, archive_entry);
  return out;
}

}  // namespace pm::organize
