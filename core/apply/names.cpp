/*
 * Tries three sources for a path in turn: the folder plan's entry, the year and month in the date
 * text, and at last a mirror of the source path under the no-date folder.
 */
#include "core/apply/names.hpp"

#include <fmt/core.h>

#include "core/base/safe_name.hpp"

namespace pm::apply {
namespace {

bool digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Year and month as they stand in the text, when they make a usable date.
std::optional<std::pair<std::string_view, std::string_view>> year_month(const std::optional<std::string>& date) {
  // Seven characters are the least that hold "2019-07"; what follows is ignored, so "2019-07-15"
  // and "2019-07" give the same folder.
  if (!date || date->size() <= 6 || (*date)[4] != '-') return std::nullopt;
  const std::string_view d = *date;
  const std::string_view year = d.substr(0, 4), month = d.substr(5, 2);
  if (!digits(year) || !digits(month)) return std::nullopt;
  // The digit check comes first because std::stoi throws on text without a number.
  const int y = std::stoi(std::string(year)), m = std::stoi(std::string(month));
  if (y < 1800 || y > 2200 || m < 1 || m > 12) return std::nullopt;
  return std::pair{year, month};
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string month_destination(const NamingInput& input) {
  // A member "trip/IMG_1.JPG" contributes "IMG_1.JPG"; its archive's name is left out.
  const std::string name =
      organize::safe_folder_name(last_component(input.zip_entry.empty() ? input.rel_path : input.zip_entry));
  if (const auto ym = year_month(input.date); ym && !name.empty() && name != "_")
    return fmt::format("{}/{}-{}/{}", ym->first, ym->first, ym->second, name);
  return fmt::format("{}/{}", kNoDateFolder, organize::source_mirror_path(input.label, input.rel_path, input.zip_entry));
}

std::string plan_destination(const PlanMap& plan, const NamingInput& input) {
  if (input.file_id)
    if (const auto it = plan.find(*input.file_id); it != plan.end()) return it->second;
  return month_destination(input);
}

}  // namespace pm::apply
