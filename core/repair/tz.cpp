#include "core/repair/tz.hpp"

namespace pm::repair {

std::optional<std::string> zone_name_at(double, double) { return std::nullopt; }
std::optional<std::int64_t> zone_offset_at_local(std::string_view, std::int64_t) { return std::nullopt; }
std::optional<std::int64_t> zone_offset_at_utc(std::string_view, std::int64_t) { return std::nullopt; }

}  // namespace pm::repair
