/*
 * Converts between calendar fields, seconds since 1970 and text. Texts are matched by shape first,
 * then their digits are read and the numbers go through checked_date_time, so a caller gets a real
 * calendar date or nothing. Moving a date by minutes goes through seconds (to_unix, add,
 * from_unix), which leaves carries over days, months and leap years to the day arithmetic. The
 * clock is read in one place, now_unix, on which both the current year and the plausibility bound
 * rest.
 */
#include "core/dates/date_time.hpp"

#include <chrono>
#include <cstdio>

#include "core/base/text.hpp"

namespace pm::dates {

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Answers 0 for a month outside 1..12, so the table is not read out of range and a test such as
// day > days_in_month(...) refuses every day from 1 up.
int days_in_month(std::int64_t year, unsigned month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

namespace {

std::optional<DateTime> checked_date_time(std::int64_t year, std::int64_t month, std::int64_t day,
                                          std::int64_t hour, std::int64_t minute, std::int64_t second,
                                          std::int64_t min_year) {
  if (year < min_year || year > 9999 || month < 1 || month > 12 || day < 1) return std::nullopt;
  // The month must already be known to lie in 1..12, since the cast would wrap a negative one.
  // 2023-02-29 fails here (29 > 28), while 2000-02-29 passes because 2000 divides by 400.
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  return DateTime{static_cast<std::int32_t>(year), static_cast<std::uint8_t>(month),
                  static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(hour),
                  static_cast<std::uint8_t>(minute), static_cast<std::uint8_t>(second)};
}

}  // namespace

std::optional<DateTime> make_date_time(std::int64_t year, std::int64_t month, std::int64_t day,
                                       std::int64_t hour, std::int64_t minute, std::int64_t second) {
  return checked_date_time(year, month, day, hour, minute, second, /*min_year=*/1);
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March 1, so January and February belong to the year before and a leap
  // day falls at the very end: 2024-02-29 is handled as part of 2023.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to get the floor: y = -1
  // gives era -1 and year 399 of that era, never a negative year of era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. Month lengths from March repeat every five months with
  // 153 days, which the fraction reproduces: March 1 gives 0, January 1 gives 1532 / 5 = 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the sum is 4 * 146097 + 135080 = 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

std::int64_t to_unix(const DateTime& dt) {
  return days_from_civil(dt.year, dt.month, dt.day) * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second;
}

std::optional<DateTime> from_unix(std::int64_t secs) {
  // Years 1..9999 span about +-3e11 seconds; anything beyond is no date and
  // keeps the arithmetic below far from overflow.
  constexpr std::int64_t kMin = -62135596800;  // 0001-01-01 00:00:00
  constexpr std::int64_t kMax = 253402300799;  // 9999-12-31 23:59:59
  if (secs < kMin || secs > kMax) return std::nullopt;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Turns truncation into floor for times before 1970: -1 second first gives day 0 with remainder
  // -1, then day -1 with 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term covers the final day of the
  // 400-year era, which would otherwise come out as year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March = 0: 0 to 9 become March to December, 10 and 11 become January and
  // February, for which the next line moves the year on by one.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return make_date_time(y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

std::optional<DateTime> add_minutes(const DateTime& dt, std::int64_t minutes) {
  // Bounds the shift before it is multiplied by 60, so the sum stays far inside 64 bits; from_unix
  // then refuses results outside its own range.
  if (minutes > 1'000'000'000 || minutes < -1'000'000'000) return std::nullopt;
  return from_unix(to_unix(dt) + minutes * 60);
}

std::string format_date_time(const DateTime& dt) {
  // Holds even unchecked fields: at most 11 characters for the year, 3 for each of the five others
  // and 5 separators make 31, plus the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(dt.year),
                unsigned{dt.month}, unsigned{dt.day}, unsigned{dt.hour}, unsigned{dt.minute},
                unsigned{dt.second});
  return buf;
}

namespace {

std::optional<std::int64_t> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<DateTime> parse_stored_date_time(std::string_view s) {
  // The length is tested first, which makes the fixed positions after it valid to read.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  auto y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2);
  auto h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), se = fixed_digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Year 0000 fits the stored field; computed values start at year 1.
  return checked_date_time(*y, *mo, *d, *h, *mi, *se, /*min_year=*/0);
}

std::optional<std::uint32_t> read_ascii_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so v never exceeds ten times the 32-bit range and the 64-bit sum
    // cannot wrap: 4294967295 is read, 4294967296 is none.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

const Pattern& exif_datetime_re() {
  static const Pattern p = Pattern::fixed(R"(^\s*(\d{4})[:\-](\d{2})[:\-](\d{2})[ T](\d{2}):(\d{2}):(\d{2}))");
  return p;
}

// The time counts only as three complete pairs, and a non-digit or the end must follow.
// "2019-07-04-12" therefore matches as a date without a time, while "201907041" does not match at
// all.
const Pattern& filename_datetime_re() {
  static const Pattern p = Pattern::fixed(
      R"(^(?:[A-Za-z]{2,12}[-_ ]+)?((?:19|20)\d{2})[-_.]?(\d{2})[-_.]?(\d{2})(?:[ _\-T.]?(\d{2})[.:\-h]?(\d{2})[.:\-m]?(\d{2}))?(?:\D|$))");
  return p;
}

const Pattern& scanner_re() {
  static const Pattern p = Pattern::fixed(
      "(?i)epson|canoscan|canon.*scan|scanjet|hp scan|plustek|fujitsu|scansnap|perfection|coolscan|"
      "nikon scan|reflecta|pacific image|dimage scan|kodak.*scan|scanner|opticfilm|wolverine");
  return p;
}

std::optional<DateTime> parse_date_text(std::string_view text) {
  const auto m = exif_datetime_re().find(text);
  if (!m) return std::nullopt;
  std::uint32_t v[6];
  for (int i = 0; i < 6; ++i) {
    // \d also matches other scripts' digits; only ASCII ones make a number.
    auto n = read_ascii_u32(m->str(text, i + 1));
    if (!n || m->str(text, i + 1).front() == '+') return std::nullopt;
    v[i] = *n;
  }
  // The pattern checks only the shape: "0000:00:00 00:00:00" matches it and is refused here.
  auto dt = make_date_time(v[0], v[1], v[2], v[3], v[4], v[5]);
  if (!dt || !is_plausible_date(*dt, 1800)) return std::nullopt;
  return dt;
}

namespace {

// A part made only of ASCII digits (no sign: "+-20" is not an hour).
std::optional<std::int64_t> offset_part(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Without a colon the first two digits are the hours and the rest the minutes: "-0530" gives -(5 *
// 60 + 30) = -330. With a colon one hour digit is enough, so "+5:30" gives 330, but "+5" is too
// short. Missing minutes count as 0.
std::optional<std::int32_t> parse_utc_offset(std::string_view text) {
  std::string_view t = text::trim_white_space(text);
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  if (t == "Z") return 0;
  if (t.empty() || (t[0] != '+' && t[0] != '-')) return std::nullopt;
  const int sign = t[0] == '+' ? 1 : -1;
  const std::string_view r = t.substr(1);
  if (r.size() < 2) return std::nullopt;
  std::string_view hours_part, minutes_part;
  if (const auto colon = r.find(':'); colon != std::string_view::npos) {
    hours_part = r.substr(0, colon);
    minutes_part = r.substr(colon + 1);
  } else {
    hours_part = r.substr(0, 2);
    minutes_part = r.substr(2);
  }
  const auto hours = offset_part(hours_part);
  if (!hours) return std::nullopt;
  std::int64_t minutes = 0;
  if (!minutes_part.empty()) {
    const auto m = offset_part(minutes_part);
    if (!m) return std::nullopt;
    minutes = *m;
  }
  if (*hours > 14 || minutes >= 60) return std::nullopt;
  return static_cast<std::int32_t>(sign * (*hours * 60 + minutes));
}

std::int64_t now_unix() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int32_t current_year() {
  const auto dt = from_unix(now_unix());
  return dt ? dt->year : 1970;
}

bool is_plausible_date_at(const DateTime& dt, std::int32_t min_year, std::int64_t now) {
  if (dt.year < min_year) return false;
  // The extra day leaves room for local times, which can run up to 14 hours ahead of UTC.
  return to_unix(dt) <= (now < 0 ? 0 : now) + 86400;
}

bool is_plausible_date(const DateTime& dt, std::int32_t min_year) {
  return is_plausible_date_at(dt, min_year, now_unix());
}

}  // namespace pm::dates
