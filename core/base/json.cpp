#include "core/base/json.hpp"

#include <charconv>
#include <cmath>

namespace pm {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_real(double x) {
  if (!std::isfinite(x)) return "null";
  char buf[32];  // the longest shortest form is 24 characters
  const auto end = std::to_chars(buf, buf + sizeof buf, x).ptr;
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) {
    const std::size_t e = out.find('e');
    out.insert(e == std::string::npos ? out.size() : e, ".0");
  }
  return out;
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace pm
