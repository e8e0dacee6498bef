#include "core/dates/names.hpp"

#include <gtest/gtest.h>

namespace pm::dates {
namespace {

std::string shown(const std::optional<DateTime>& dt) { return dt ? format_date_time(*dt) : "none"; }

TEST(DateFromFileName, StemPatternsAndBounds) {
  const std::string next_year = std::to_string(current_year() + 1);
  const std::string this_year = std::to_string(current_year());
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"IMG_20190704_153012.jpg", "2019-07-04 15:30:12"},
      {"VID-20200506-WA0001.mp4", "2020-05-06 00:00:00"},
      {"2019_0704.jpg", "2019-07-04 00:00:00"},
      {"PXL_20230101_235960.jpg", "2023-01-01 00:00:00"},
      {"IMG_20191304_120000.jpg", "none"},
      {"IMG_" + next_year + "0101_120000.jpg", "none"},
      {"IMG_" + this_year + "0101_120000.jpg", this_year + "-01-01 12:00:00"},
      {"scan0001.jpg", "none"},
      {"Screenshot 2021-03-05 at 10.11.12.png", "2021-03-05 00:00:00"},
      {"Screenshotsxxxx 2021-03-05.png", "none"},  // prefix of 15 letters
      {"My Screenshot 2021-03-05.png", "none"},    // two words
      {"20190704153012.jpg", "2019-07-04 15:30:12"},
      {"20190704.jpg", "2019-07-04 00:00:00"},  // the fewest digits a date has
      {"2019074.jpg", "none"},
      {"photos/2019/IMG_20190704_153012.jpg", "2019-07-04 15:30:12"},
      {"a\\b\\20190704.jpg", "2019-07-04 00:00:00"},
      {"IMG_20190230.jpg", "none"},
      {"IMG_20190704_250000.jpg", "2019-07-04 00:00:00"},
      {".20190704", "none"},  // only dot first: the whole name is the stem, which starts with a dot
      {"20190704..", "none"},
      {"", "none"},
      {"IMG_\xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa9" "0704.jpg", "none"},
      {"\xff\xfe" "20190704.jpg", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shown(date_from_file_name(c.in)), c.out);
  }
}

std::string hints(const FolderHints& h) {
  std::string s;
  if (h.collection) s += "collection=" + *h.collection + ";";
  if (h.event_name) s += "event=" + *h.event_name + ";";
  if (h.date) {
    s += "date=" + std::to_string(h.date->year) + "-" + std::to_string(h.date->month);
    if (h.date->day) s += "-" + std::to_string(*h.date->day);
    s += ";";
  }
  return s;
}

TEST(ParseFolderName, CollectionsEventsAndDates) {
  const struct {
    const char* path;
    const char* out;
  } cases[] = {
      {"2019/2019-05-04 Rome/IMG_1.jpg", "event=Rome;date=2019-5-4;"},
      {"Rome/2019-05-04/IMG_1.jpg", "event=Rome;date=2019-5-4;"},
      {"2018-01 Skiing/2019-05-04/IMG_1.jpg", "event=Skiing;date=2019-5-4;"},
      {"Holidays/201905_Paris/IMG.jpg", "event=Paris;date=2019-5;"},
      {"2019-13 Stuff/IMG.jpg", "event=Stuff;"},
      {"2019-05-00 Zero/IMG.jpg", "event=Zero;"},
      {"DCIM/100CANON/IMG_1.jpg", ""},
      {"Trip2019/IMG.jpg", ""},
      {"Takeout/Google Photos/Photos from 2019/IMG.jpg", ""},
      {"0000_/x.jpg", "collection=Misc;"},
      {"0000_Our_Wedding/x.jpg", "collection=Our Wedding;"},
      {"Family/_Edited/x.jpg", "collection=Edited;"},
      {"Family/_screenshots/x.jpg", "event=Family;"},
      {"Family/_PRINT/x.jpg", "collection=Print;"},
      {"x.jpg", ""},
      {"a\\2019-05-04 Rome\\x.jpg", "event=Rome;date=2019-5-4;"},
      {"//Rome//x.jpg", "event=Rome;"},
      {"Mom's Photos/Beach/x.jpg", "event=Beach;"},
      {"Beach/mom’s photos/x.jpg", "event=Beach;"},
      {"takeout-20240101T000000Z-001/Beach/x.jpg", "event=Beach;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hints(parse_folder_name(c.path)), c.out);
  }
}

TEST(SafeFileName, TidyingStepsInOrder) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"__My--Trip__", "My Trip"},
      {". . hidden", "hidden"},
      {"My Trip :", "My Trip "},
      {"a\t\t b", "a b"},
      {"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9 \xc3\xa0 Paris", "\xc3\xa9t\xc3\xa9 \xc3\xa0 Paris"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe_file_name(c.in), c.out);
  }
  std::string accented;
  for (int i = 0; i < 90; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(safe_file_name(accented).size(), 160u);  // 80 characters, not bytes
  EXPECT_EQ(capitalize_first("\xc3\x9f" "x"), "SSx");
  EXPECT_EQ(capitalize_first("rome"), "Rome");
  EXPECT_EQ(capitalize_first(""), "");
}

}  // namespace
}  // namespace pm::dates
