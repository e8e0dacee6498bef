/*
 * Reads file ids, sizes and card names out of picture addresses by checking characters first and
 * converting only what passed. The query readers share for_each_piece(), whose callback stops the
 * walk by answering true. Nothing is percent-decoded, so an escaped character simply fails to
 * match.
 */
#include "app/image_address.hpp"

#include <charconv>
#include <string>

namespace pm::app {
namespace {

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Calls `fn` with each "&"-separated piece of `query`; stops when it
// answers true.
template <typename Fn>
void for_each_piece(std::string_view query, Fn&& fn) {
  while (true) {
    const std::size_t amp = query.find('&');
    if (fn(query.substr(0, amp))) return;
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<std::int64_t> parse_thumb_file_id(std::string_view path) {
  std::string_view s = trim_slashes(path);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that the most negative id stays in range.
  std::string text(negative ? "-" : "");
  text += s;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Digits alone may still overflow: 9223372036854775808 is one past the largest id and gives
  // none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::uint32_t parse_thumb_size(std::string_view query) {
  std::uint32_t size = kThumbSmall;
  for_each_piece(query, [&](std::string_view piece) {
    if (!piece.starts_with("s=")) return false;
    std::string_view v = piece.substr(2);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    std::uint32_t n = 0;
    const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // A number too large for 32 bits fails to parse and so keeps the small size: "s=321" gives
      // 1600, "s=320" and "s=99999999999" give 320.
      if (ec == std::errc() && end == v.data() + v.size() && n > kThumbSmall) size = kThumbLarge;
    }
    // Ends the walk even when the value was no number, so a later "s=" piece is not read.
    return true;
  });
  return size;
}

bool has_content_version(std::string_view query) {
  bool found = false;
  for_each_piece(query, [&](std::string_view piece) {
    if (piece.starts_with("v=") && piece.size() > 2) found = true;
    return found;
  });
  return found;
}

std::optional<std::string_view> parse_card_name(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view name = path;
  if (name.size() < 10 || name.size() > 128 || !name.starts_with("card-") || !name.ends_with(".png"))
    return std::nullopt;
  // The 9 is the 5 bytes of "card-" plus the 4 of ".png": "card-12.png" has 11 bytes, which leaves
  // the 2 bytes "12".
  for (char c : name.substr(5, name.size() - 9))
    if (!(c == '-' || (c >= '0' && c <= '9'))) return std::nullopt;
  return name;
}

}  // namespace pm::app
