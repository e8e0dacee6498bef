// The embedded table of the world's towns and cities (GeoNames, written by
// tools/gazetteer) and the lookup that names a GPS position without any
// network service.
// Thread safety: the table is decoded once per process under a once-only
// initialisation; lookups only read it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pm::organize {

struct Place {
  std::string name;
  std::string country;  // ISO 3166-1 alpha-2
  double lat = 0.0;
  double lon = 0.0;
  std::uint8_t place_class = 0;  // larger is more prominent
};

// The place of the shipped table that best names (lat, lon): the most
// prominent place within max(2 × nearest, nearest + 5 km), the nearest
// being at most 100 km away; none for (0, 0), out-of-range or non-finite
// input, or nothing near.
std::optional<Place> nearest_place(double lat, double lon);

// The same choice over a table given as bytes (tests write small ones).
// `max_records` bounds the records decoded.
std::optional<Place> nearest_place_in(std::span<const std::uint8_t> table, std::uint32_t max_records, double lat,
                                      double lon);

// The shipped table's bytes, as linked into the program (read-only, for the
// life of the process).
std::span<const std::uint8_t> shipped_place_table();

// "Name, CC", the place label of events.
std::string place_label(const Place& place);

}  // namespace pm::organize
