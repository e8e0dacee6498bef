/*
 * Turns a file kind into its stored word and checks whether a position lies on the globe.
 */
#include "core/sources/record.hpp"

namespace pm::scan {

std::string_view kind_word(FileKind kind) {
  switch (kind) {
    case FileKind::photo: return "photo";
    case FileKind::video: return "video";
    case FileKind::sidecar: return "sidecar";
    case FileKind::other: break;
  }
  return "other";
}

// Limits are inclusive: (90, 180) passes, (90.1, 0) does not.
bool geo_in_range(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 && std::fabs(lon) <= 180.0;
}

bool GeoPosition::in_range() const { return geo_in_range(lat, lon); }

}  // namespace pm::scan
