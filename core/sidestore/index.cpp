/*
 * Turns index text into entries and back without touching files. The parser cuts the text into
 * lines and each line into three fields, and drops a line whose key length or numbers do not fit.
 * The entries borrow from the text, so it must outlive them.
 */
#include "core/sidestore/index.hpp"

#include <limits>

namespace pm::sidestore {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap: at v = 1844674407370955161 a next digit of 5
    // still fits (2^64-1), while 6 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<IndexLine> parse_side_index(std::string_view text) {
  std::vector<IndexLine> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Without a final line feed this lands one past the end, which also stops the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view fields[3];
    std::size_t n = 0, start = 0;
    while (n < 3) {
      const std::size_t sp = line.find(' ', start);
      if (sp == std::string_view::npos) {
        fields[n++] = line.substr(start);
        break;
      }
      // Two spaces in a row give an empty field, which parse_decimal later refuses.
      fields[n++] = line.substr(start, sp - start);
      start = sp + 1;
    }
    if (n < 3 || fields[0].size() != 64) continue;
    const auto offset = parse_decimal(fields[1]);
    const auto length = parse_decimal(fields[2]);
    if (!offset || !length) continue;
    out.push_back({fields[0], *offset, *length});
  }
  return out;
}

std::string format_index_line(std::string_view key_hex, std::uint64_t offset, std::uint64_t length) {
  std::string line;
  line.reserve(key_hex.size() + 42);
  line.append(key_hex);
  line.push_back(' ');
  line.append(std::to_string(offset));
  line.push_back(' ');
  line.append(std::to_string(length));
  line.push_back('\n');
  return line;
}

}  // namespace pm::sidestore
