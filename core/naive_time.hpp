// Naive date-times: a calendar date and a wall-clock time with no zone, as
// stored in text columns ("YYYY-MM-DD HH:MM:SS"). Parsing is strict: exactly
// that shape, ASCII digits only, a real calendar date (leap years by the
// Gregorian rule) and a time of 00:00:00 to 23:59:59.
// Thread safety: pure functions.
#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace pm {

struct NaiveDateTime {
  int year = 1970;  // 0000 to 9999
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to the month's length
  int hour = 0;
  int minute = 0;
  int second = 0;
  auto operator<=>(const NaiveDateTime&) const = default;
};

// The date-time of exactly "%Y-%m-%d %H:%M:%S" (19 characters, four-digit
// year); none for any other text: no blanks around it, no fraction, no
// zone, no single-digit fields, no 24:00:00 and no leap second.
std::optional<NaiveDateTime> parse_naive_datetime(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" of `t` (fields as given, zero-padded).
std::string naive_datetime_text(const NaiveDateTime& t);

// Days in `month` of `year` (0 for a month outside 1 to 12).
int days_in_month(int year, int month);

}  // namespace pm
