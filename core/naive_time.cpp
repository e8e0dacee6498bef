/*
 * Converts between date-time text and separate fields; parsing checks the shape first, then the
 * digits, then the ranges, each step relying on the one before.
 */
#include "core/naive_time.hpp"

#include <fmt/format.h>

namespace pm {
namespace {

// Reads `n` ASCII digits at `pos`; none when any is not a digit.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    // No bounds check here: the caller must ensure that pos + n lies within the text.
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2) {
    // 1900 divides by 100 but not by 400, so its February has 28 days; that of 2000 has 29.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

std::optional<NaiveDateTime> parse_naive_datetime(std::string_view s) {
  // The length test comes first, so the indexing after it stays in range.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo)) return std::nullopt;
  if (*h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return NaiveDateTime{*y, *mo, *d, *h, *mi, *se};
}

std::string naive_datetime_text(const NaiveDateTime& t) {
  // Widths are minimums: year 12345 prints five digits, which parse_naive_datetime rejects.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

}  // namespace pm
