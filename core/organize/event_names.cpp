#include "core/organize/event_names.hpp"

#include "core/dates/names.hpp"
#include "core/base/safe_name.hpp"
#include "core/base/text.hpp"

namespace pm::organize {
namespace {

bool is_ascii(std::string_view s) {
  for (const unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::string clean_event_name(std::string_view name) {
  // safe_file_name already keeps at most 80 characters.
  const std::string tidy = dates::safe_file_name(name);
  return safe_folder_name(text::trim_white_space(tidy));
}

std::string name_fold_key(std::string_view name) {
  // ASCII text is its own NFC form: most names skip the ICU round trip.
  if (is_ascii(name)) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  const std::string composed = text::nfc(name);
  std::string out;
  out.reserve(composed.size());
  std::string one;
  for (std::size_t i = 0; i < composed.size();) {
    const std::size_t start = i;
    const char32_t cp = text::next_code_point(composed, i);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    // One character at a time, so the final-sigma context never applies.
    out += text::to_lower(std::string_view(composed).substr(start, i - start));
  }
  return out;
}

std::string format_datetime(const dates::DateTime& dt) { return dates::format_date_time(dt); }

}  // namespace pm::organize
