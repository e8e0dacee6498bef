// Picture addresses on arbitrary bytes, each input read as a thumb path, a
// thumb query and a card path: an accepted id is exactly the decimal that
// was written and reads back from its own text; the first "s=" piece alone
// decides the size; an accepted card name is a bare file name of the
// allowed alphabet, so no address can reach outside the cards folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/image_address.hpp"

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

void check_file_id(std::string_view in) {
  using pm::app::parse_thumb_file_id;
  const std::string_view body = trimmed(in);
  const bool signed_text = !body.empty() && (body.front() == '+' || body.front() == '-');
  std::string_view digits = signed_text ? body.substr(1) : body;
  const auto id = parse_thumb_file_id(in);
  if (!all_digits(digits)) {
    if (id) std::abort();
    return;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Anything below 10^18 fits; longer numbers are checked by reading back.
  if (digits.size() <= 18 && !id) std::abort();
  if (!id) return;
  const bool negative = body.front() == '-';
  const std::uint64_t magnitude = *id < 0 ? 0 - static_cast<std::uint64_t>(*id) : static_cast<std::uint64_t>(*id);
  if (std::to_string(magnitude) != digits) std::abort();
  if (*id < 0 && !negative) std::abort();
  if (*id > 0 && negative) std::abort();
  const std::string text = std::to_string(*id);
  if (parse_thumb_file_id(text) != id || parse_thumb_file_id("//" + text + "/") != id) std::abort();
}

void check_query(std::string_view q) {
  using pm::app::has_content_version;
  using pm::app::kThumbLarge;
  using pm::app::kThumbSmall;
  using pm::app::parse_thumb_size;
  const std::uint32_t size = parse_thumb_size(q);
  if (size != kThumbSmall && size != kThumbLarge) std::abort();
  const std::string s(q);
  if (parse_thumb_size("s=1600&" + s) != kThumbLarge || parse_thumb_size("s=320&" + s) != kThumbSmall) std::abort();
  // A piece added at the end decides only when no earlier piece named a size.
  const bool named = s.starts_with("s=") || s.find("&s=") != std::string::npos;
  if (parse_thumb_size(s + "&s=1600") != (named ? size : kThumbLarge)) std::abort();
  if (!has_content_version(s + "&v=1")) std::abort();
  if (has_content_version(q) && s.find("v=") == std::string::npos) std::abort();
  if (has_content_version(s + "&v=") != has_content_version(q)) std::abort();
}

void check_card(std::string_view in) {
  const auto name = pm::app::parse_card_name(in);
  if (!name) return;
  if (name->size() < 10 || name->size() > 128 || !name->starts_with("card-") || !name->ends_with(".png")) std::abort();
  if (name->find_first_not_of("card-0123456789.png") != std::string_view::npos) std::abort();
  if (name->find('.') != name->size() - 4) std::abort();
  // Only leading separators were dropped.
  if (!in.ends_with(*name) || in.substr(0, in.size() - name->size()).find_first_not_of('/') != std::string_view::npos)
    std::abort();
  if (pm::app::parse_card_name(*name) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check_file_id(in);
  check_query(in);
  check_card(in);
  return 0;
}
