#include "core/organize/geo.hpp"

#include <fmt/format.h>

namespace pm::organize {

std::optional<Place> nearest_place(double, double) { return std::nullopt; }

std::optional<Place> nearest_place_in(std::span<const std::uint8_t>, std::uint32_t, double, double) {
  return std::nullopt;
}

std::string place_label(const Place& place) { return fmt::format("{}, {}", place.name, place.country); }

}  // namespace pm::organize
