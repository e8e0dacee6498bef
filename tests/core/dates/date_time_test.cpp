/*
 * Holds the date-time functions to tables of inputs and expected results, from parsing text
 * through Unix seconds to printing. Many results pass through shown(), which turns an optional
 * date-time into text, so a refused input compares as the word none. The two text parsers differ
 * in strictness: parse_date_text puts up with leading blanks and trailing text, while
 * parse_stored_date_time takes nothing but the shape format_date_time prints. The plausibility
 * test passes in its own clock, so its results don't depend on the day it runs.
 */
#include "core/dates/date_time.hpp"

#include <gtest/gtest.h>

namespace pm::dates {
namespace {

std::string shown(const std::optional<DateTime>& dt) { return dt ? format_date_time(*dt) : "none"; }

TEST(ParseDateText, ExifFormsCalendarAndPlausibility) {
  const struct {
    const char* name;
    std::string in;
    const char* out;
  } cases[] = {
      {"colons", "2019:05:04 12:34:56", "2019-05-04 12:34:56"},
      {"dashes and T", "2019-05-04T12:34:56", "2019-05-04 12:34:56"},
      {"leading blanks, fraction and zone ignored", "  2019:05:04 12:34:56.123+02:00", "2019-05-04 12:34:56"},
      {"no time", "2019:05:04", "none"},
      {"blank EXIF placeholder", "0000:00:00 00:00:00", "none"},
      {"before 1800", "1799:12:31 23:59:59", "none"},
      {"first plausible", "1800:01:01 00:00:00", "1800-01-01 00:00:00"},
      {"no 29 Feb 2019", "2019:02:29 10:00:00", "none"},
      {"29 Feb 2020", "2020:02:29 10:00:00", "2020-02-29 10:00:00"},
      {"hour 24", "2019:05:04 24:00:00", "none"},
      {"minute 60", "2019:05:04 12:60:00", "none"},
      {"leap second", "2019:05:04 12:00:60", "none"},
      {"month 13", "2019:13:04 12:00:00", "none"},
      {"non-ASCII digits", "\xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa9:05:04 12:00:00", "none"},
      {"far future", "9999:01:01 00:00:00", "none"},
      {"text after", "2019:05:04 12:34:56 garbage", "2019-05-04 12:34:56"},
  };
  // The trace adds the case name to a failure message, and EXPECT rather than ASSERT lets the
  // later cases still run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(parse_date_text(c.in)), c.out);
  }
}

TEST(ParseUtcOffset, SignedHoursAndMinutes) {
  // The sign covers the minutes as well: -0530 is -(5 * 60 + 30) = -330. Hours end at 14, so
  // +14:59 gives 899 while +15:00 is refused. The std::string built with length 8 keeps the two
  // trailing NUL bytes, which a plain literal would lose.
  const struct {
    std::string in;
    std::optional<int> out;
  } cases[] = {
      {"+02:00", 120}, {"-0530", -330}, {"+05", 300}, {"+5:30", 330}, {"Z", 0}, {"+5", std::nullopt},
      {"+15:00", std::nullopt}, {"02:00", std::nullopt}, {std::string("+02:00\0\0", 8), 120},
      {"+14:00", 840}, {"+14:59", 899}, {"-12:00", -720}, {" +01:00 ", 60},
      // Signs inside the parts are not digits.
      {"+-20:00", std::nullopt}, {"++2:00", std::nullopt}, {"+02:-5", std::nullopt}, {"+02:+5", std::nullopt},
      {"+02:60", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt}, {"+0a:00", std::nullopt},
      {"+99999999999:00", std::nullopt}, {"+02:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_utc_offset(c.in), c.out);
  }
}

TEST(IsPlausibleDate, MinimumYearAndOneDayAhead) {
  // A fixed clock makes the one-day margin exact: 24 hours ahead still passes, 25 does not. The
  // last check gives -5000 as the clock; taken as it is, the limit would be 22:36:40 on 1 January
  // 1970 and the 23:00 date would fail.
  const std::int64_t now = to_unix(*make_date_time(2024, 6, 1, 12, 0, 0));
  const auto at = [&](std::int64_t secs) { return *from_unix(now + secs); };
  EXPECT_TRUE(is_plausible_date_at(at(23 * 3600), 1800, now));
  EXPECT_TRUE(is_plausible_date_at(at(24 * 3600), 1800, now));
  EXPECT_FALSE(is_plausible_date_at(at(25 * 3600), 1800, now));
  EXPECT_FALSE(is_plausible_date_at(*make_date_time(1990, 12, 31, 23, 59, 59), 1991, now));
  EXPECT_TRUE(is_plausible_date_at(*make_date_time(1991, 1, 1), 1991, now));
  // A clock before 1970 counts as 1970.
  EXPECT_TRUE(is_plausible_date_at(*make_date_time(1970, 1, 1, 23), 1800, -5000));
}

TEST(UnixTimes, CalendarRangeAndFloorDivision) {
  EXPECT_EQ(shown(from_unix(0)), "1970-01-01 00:00:00");
  // Needs division that rounds down: truncating -1 / 86400 gives day 0 and a leftover of -1
  // second, which is no time of day.
  EXPECT_EQ(shown(from_unix(-1)), "1969-12-31 23:59:59");
  EXPECT_EQ(shown(from_unix(1546300800)), "2019-01-01 00:00:00");
  EXPECT_EQ(shown(from_unix(253402300799)), "9999-12-31 23:59:59");
  EXPECT_EQ(shown(from_unix(253402300800)), "none");
  // One second before the start of year 1, as the value above is one second past the end of year
  // 9999.
  EXPECT_EQ(shown(from_unix(-62135596801)), "none");
  EXPECT_EQ(shown(from_unix(INT64_MAX)), "none");
  EXPECT_EQ(shown(from_unix(INT64_MIN)), "none");
  EXPECT_EQ(shown(add_minutes(*make_date_time(2019, 12, 31, 23, 30), 60)), "2020-01-01 00:30:00");
  EXPECT_EQ(shown(parse_stored_date_time("2019-05-04 12:00:00")), "2019-05-04 12:00:00");
  EXPECT_EQ(shown(parse_stored_date_time("2019:05:04 12:00:00")), "none");
  EXPECT_EQ(shown(parse_stored_date_time("2019-02-30 12:00:00")), "none");
}

TEST(StoredDateTime, OnlyTheExactShapeAndRealDatesParse) {
  // Century years need the full leap rule: 400 divides 2000, so it has a 29 February, but not
  // 1900. Year 0 is accepted, as this parser checks shape and calendar, not plausibility.
  const struct {
    const char* in;
    std::optional<DateTime> want;
  } cases[] = {
      {"2019-07-14 08:05:09", DateTime{2019, 7, 14, 8, 5, 9}},
      {"0000-01-01 00:00:00", DateTime{0, 1, 1, 0, 0, 0}},
      {"9999-12-31 23:59:59", DateTime{9999, 12, 31, 23, 59, 59}},
      {"2024-02-29 12:00:00", DateTime{2024, 2, 29, 12, 0, 0}},
      {"2000-02-29 12:00:00", DateTime{2000, 2, 29, 12, 0, 0}},
      {"1900-02-29 12:00:00", std::nullopt},
      {"2023-02-29 12:00:00", std::nullopt},
      {"2023-04-31 12:00:00", std::nullopt},
      {"2023-13-01 12:00:00", std::nullopt},
      {"2023-00-10 12:00:00", std::nullopt},
      {"2023-01-00 12:00:00", std::nullopt},
      {"2023-01-01 24:00:00", std::nullopt},
      {"2023-01-01 23:60:00", std::nullopt},
      {"2023-01-01 23:59:60", std::nullopt},
      {"2023-1-01 12:00:00", std::nullopt},
      {"2023-01-01T12:00:00", std::nullopt},
      {"2023:01:01 12:00:00", std::nullopt},
      {"2023-01-01 12:00:00 ", std::nullopt},
      {" 2023-01-01 12:00:00", std::nullopt},
      {"2023-01-01 12:00:00.5", std::nullopt},
      {"2023-01-01 12:00", std::nullopt},
      {"+023-01-01 12:00:00", std::nullopt},
      {"2023-01-01 1 :00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_stored_date_time(c.in), c.want);
    // An accepted text must print back unchanged, so storing and reloading loses nothing.
    if (c.want) {
      EXPECT_EQ(format_date_time(*c.want), c.in);
    }
  }
}

}  // namespace
}  // namespace pm::dates
