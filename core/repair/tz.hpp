// Time zones: the IANA zone at a position on Earth, from boundary data
// embedded in the binary, and a zone's offset at a wall-clock time or at a
// UTC instant, from the system's time-zone database.
// Thread safety: the boundary index is loaded once, on first use, and then
// only read; every function may be called from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pm::repair {

// The zone at a position: none outside -90..90 / -180..180, for a value that
// is not finite, at exactly (0, 0), where the boundaries give no zone, or for
// a name the time-zone database does not know.
std::optional<std::string> zone_name_at(double latitude, double longitude);

// The zone's total offset (standard plus daylight saving) in seconds at a
// local wall-clock time given as seconds since 1970-01-01 00:00 of that wall
// clock; none for an unknown zone.
std::optional<std::int64_t> zone_offset_at_local(std::string_view zone, std::int64_t local_seconds);

// The same at a UTC instant (seconds since the epoch).
std::optional<std::int64_t> zone_offset_at_utc(std::string_view zone, std::int64_t utc_seconds);

}  // namespace pm::repair
