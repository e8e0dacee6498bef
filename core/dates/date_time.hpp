// Calendar date-times without a zone, and the date texts found in photo and
// video metadata: EXIF-style date-times, zone offsets, and the plausibility
// bound (not too old, not more than a day in the future).
// Thread safety: pure functions; the shared patterns are compiled once.
#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/pattern.hpp"

namespace pm::dates {

// A proleptic Gregorian date and a time of day to the second, no zone: the
// one date-time type of the core. Only valid values are built (make / parse
// functions check them) and every value prints as "%Y-%m-%d %H:%M:%S".
// Computed values span years 1 to 9999; a stored text may also hold year
// 0000, which its four-digit field allows.
struct DateTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  auto operator<=>(const DateTime&) const = default;
};

bool is_leap_year(std::int64_t year);
int days_in_month(std::int64_t year, unsigned month);
// A valid calendar date-time with year 1..9999, or none.
std::optional<DateTime> make_date_time(std::int64_t year, std::int64_t month, std::int64_t day,
                                       std::int64_t hour = 0, std::int64_t minute = 0,
                                       std::int64_t second = 0);

// Days since 1970-01-01 for a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
// Seconds since 1970-01-01 00:00:00 of `dt` read as UTC.
std::int64_t to_unix(const DateTime& dt);
// The UTC date-time of `secs` since 1970 (whole days by floor division);
// none outside years 1..9999.
std::optional<DateTime> from_unix(std::int64_t secs);
// `dt` moved by `minutes` (may cross days and months); none outside 1..9999.
std::optional<DateTime> add_minutes(const DateTime& dt, std::int64_t minutes);

// "%Y-%m-%d %H:%M:%S", four-digit year.
std::string format_date_time(const DateTime& dt);
// Reads exactly the form format_date_time writes (19 characters, ASCII
// digits, a real calendar date, 00:00:00 to 23:59:59, years 0000 to 9999);
// anything else is none: no blanks around it, no fraction, no zone, no
// single-digit fields, no 24:00:00 and no leap second.
std::optional<DateTime> parse_stored_date_time(std::string_view text);

// An EXIF-style date-time ("2019:05:04 12:34:56", dashes or a T allowed,
// leading white space allowed, anything after the seconds ignored), real
// on the calendar and plausible from year 1800. Otherwise none.
std::optional<DateTime> parse_date_text(std::string_view text);

// A zone offset text ("+02:00", "-0530", "+05", "Z") in minutes east of
// UTC. Hours and minutes are ASCII digits only; hours above 14 or minutes
// of 60 or more are no offset.
std::optional<std::int32_t> parse_utc_offset(std::string_view text);

// False when the year is below `min_year` or the date-time is later than
// one day after the current UTC time.
bool is_plausible_date(const DateTime& dt, std::int32_t min_year);
// The same against a given current time (seconds since 1970), for tests.
bool is_plausible_date_at(const DateTime& dt, std::int32_t min_year, std::int64_t now_unix);

// Seconds since 1970 now (0 for a clock before 1970).
std::int64_t now_unix();
// The current UTC year (1970 for a clock before 1970).
std::int32_t current_year();

// Shared patterns, each compiled on first use.
const Pattern& exif_datetime_re();
const Pattern& filename_datetime_re();
const Pattern& scanner_re();

// Reads a captured number of ASCII digits (an optional leading "+") as an
// unsigned 32-bit value; none for other digits, signs or overflow.
std::optional<std::uint32_t> read_ascii_u32(std::string_view digits);

}  // namespace pm::dates
