/*
 * Checks parse_naive_datetime against a table of texts: a row holds either the expected date and
 * time or an empty optional for a text that must be refused. Accepted rows are also formatted back
 * with naive_datetime_text.
 */
#include "core/naive_time.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

TEST(NaiveDateTime, OnlyTheExactShapeAndRealDatesParse) {
  // The century rows pin the leap rule: 2000 divides by 400, so 29 February exists, while 1900
  // divides by 100 but not 400.
  const struct {
    const char* in;
    std::optional<NaiveDateTime> want;
  } cases[] = {
      {"2019-07-14 08:05:09", NaiveDateTime{2019, 7, 14, 8, 5, 9}},
      {"0000-01-01 00:00:00", NaiveDateTime{0, 1, 1, 0, 0, 0}},
      {"9999-12-31 23:59:59", NaiveDateTime{9999, 12, 31, 23, 59, 59}},
      {"2024-02-29 12:00:00", NaiveDateTime{2024, 2, 29, 12, 0, 0}},
      {"2000-02-29 12:00:00", NaiveDateTime{2000, 2, 29, 12, 0, 0}},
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
    EXPECT_EQ(parse_naive_datetime(c.in), c.want);
    // Refused rows have no value to format. For year 0 the round trip demands the padded "0000".
    if (c.want) {
      EXPECT_EQ(naive_datetime_text(*c.want), c.in);
    }
  }
}

}  // namespace
}  // namespace pm
