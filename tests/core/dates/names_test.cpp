/*
 * Checks how dates, events and collections are read out of paths, and how names are tidied. The
 * cases for scan_date_from_names show the order in which its sources are consulted: a dated
 * folder, the date in the file name, a lone year in the path, then the album and the collection.
 * Small helpers render results as text, so one comparison covers the fields that must be absent as
 * well as those present. Limits tied to the present are built from current_year() at run time,
 * which keeps the tables valid as years pass.
 */
#include "core/dates/names.hpp"

#include <gtest/gtest.h>

namespace pm::dates {
namespace {

std::string shown(const std::optional<DateTime>& dt) { return dt ? format_date_time(*dt) : "none"; }

TEST(DateFromFileName, StemPatternsAndBounds) {
  const std::string next_year = std::to_string(current_year() + 1);
  const std::string this_year = std::to_string(current_year());
  // A bad date and a bad time are treated differently: month 13 or 30 February gives none, while
  // 235960 or 250000 loses just the time and leaves the day at midnight. Where a literal is split
  // before 0704, the split stops the hex escape from taking those digits as its own.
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

// Writes a field only when it is set, so an empty string means no hints at all. Month and day are
// not padded, hence 2019-5-4 in the expected texts, and a date known to the month has no day part.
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
  // Event and date may come from different folders: in 2018-01 Skiing/2019-05-04 the inner folder
  // gives the date and the outer one the event. An impossible month or day drops the date but
  // keeps the text after it as the event. A leading underscore can mark a collection, but
  // _screenshots does not, and the event then comes from the folder above.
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

TEST(SplitPathPieces, EmptyPiecesKept) {
  // Both slashes separate, and n separators give n + 1 pieces: the four in /a//b/ yield five, and
  // an empty path yields one empty piece.
  const struct {
    const char* in;
    std::vector<std::string_view> out;
  } cases[] = {
      {"a/b\\c.jpg", {"a", "b", "c.jpg"}},
      {"/a//b/", {"", "a", "", "b", ""}},
      {"", {""}},
      {"name.jpg", {"name.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(split_path_pieces(c.in), c.out);
  }
}

TEST(YearInText, FirstMatchOnlyWithinBounds) {
  const std::string next_year = std::to_string(current_year() + 1);
  const std::string this_year = std::to_string(current_year());
  // Letters or underscores may touch the four digits, but another digit may not, as in DSC01987.
  // The search ends at its first match, so 1820, being below the lower bound of 1826, yields
  // nothing even though 1950 follows.
  const struct {
    std::string name;
    std::string in;
    std::optional<std::int32_t> out;
  } cases[] = {
      {"album year", "Family 1962", 1962},
      {"first match too early, later not tried", "1820 and 1950", std::nullopt},
      {"part of a longer number", "DSC01987", std::nullopt},
      {"earliest year counted", "x1826x", 1826},
      {"one year before", "x1825x", std::nullopt},
      {"current year", "Trip " + this_year, current_year()},
      {"next year", "Trip " + next_year, std::nullopt},
      {"other script digits", "\xd9\xa1\xd9\xa9\xd9\xa6\xd9\xa2", std::nullopt},  // Arabic-Indic 1962
      {"year between underscores", "scan_1975_03", 1975},
      {"no year", "holiday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(year_in_text(c.in), c.out);
  }
}

TEST(HasScanWord, WordsBetweenNonLetters) {
  // A word has to match as a whole: Albums fails where Photo Album 3 passes. Capitals are
  // accepted, outside ASCII too, as ALBÜM shows.
  const struct {
    const char* in;
    bool out;
  } cases[] = {
      {"Scans/2001", true},
      {"Old Photos", true},
      {"Photo Album 3", true},
      {"Negatives 1975", true},
      {"eski fotoğraflar", true},
      {"trip/SLIDES/img.jpg", true},
      {"Taranmış/1.jpg", true},
      {"ALBÜM", true},
      {"filmmaking", false},
      {"Albums", false},
      {"diary/x.jpg", false},
      {"", false},
      {"///", false},
      {"\\\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(has_scan_word(c.in), c.out);
  }
}

// The maker has to stand at the start. A model may follow other words in some forms, but the SM-
// form has to come first, and moto must end as a word, which keeps motorcycle out.
TEST(PhonePatterns, MakerAtStartModelAnywhere) {
  EXPECT_TRUE(phone_maker_re().matches("Apple"));
  EXPECT_TRUE(phone_maker_re().matches("SAMSUNG"));
  EXPECT_FALSE(phone_maker_re().matches("Canon Apple"));
  EXPECT_TRUE(phone_model_re().matches("Apple iPhone 12"));
  EXPECT_TRUE(phone_model_re().matches("SM-G991B"));
  EXPECT_FALSE(phone_model_re().matches("X SM-G991B"));
  EXPECT_TRUE(phone_model_re().matches("moto g(8)"));
  EXPECT_FALSE(phone_model_re().matches("motorcycle"));
}

// The precision word is part of the text because missing parts are filled in: 1987-06-01 00:00:00
// could be a real day or just June, and the word tells which.
std::string shown(const std::optional<NameDate>& d) {
  return d ? format_date_time(d->date) + " " + std::string(precision_word(d->precision)) : "none";
}

TEST(ScanDateFromNames, FirstStepWithADateWins) {
  const std::string next_year = std::to_string(current_year() + 1);
  // A source without a usable date hands over to the next. For 1987-02-30 Party the folder names
  // no real day and the file name has no date, so the lone year in the path gives 1987-01-01 at
  // year precision. Midnight in a file name counts as no time, hence day precision for 20190704.
  const struct {
    std::string name;
    std::string path;
    std::optional<std::string> album, collection;
    std::string out;
  } cases[] = {
      {"folder month before the file name's date-time", "scans/1987-06 Summer/IMG_20190704_153012.jpg",
       std::nullopt, std::nullopt, "1987-06-01 00:00:00 month"},
      {"folder day", "scans/1987-06-14 Wedding/print.jpg", std::nullopt, std::nullopt, "1987-06-14 00:00:00 day"},
      {"folder day not in the month", "scans/1987-02-30 Party/print.jpg", std::nullopt, std::nullopt,
       "1987-01-01 00:00:00 year"},
      {"file name with time", "scans/IMG_20190704_153012.jpg", std::nullopt, std::nullopt,
       "2019-07-04 15:30:12 second"},
      {"file name at midnight", "scans/20190704.jpg", std::nullopt, std::nullopt, "2019-07-04 00:00:00 day"},
      {"year in the stem", "scans/print 1971.jpg", std::nullopt, std::nullopt, "1971-01-01 00:00:00 year"},
      {"year in a folder", "Scans 1968/print.jpg", std::nullopt, std::nullopt, "1968-01-01 00:00:00 year"},
      {"nearest folder first", "1950 box/1960 box/print.jpg", std::nullopt, std::nullopt,
       "1960-01-01 00:00:00 year"},
      {"worked example: year from the album", "scans/print.jpg", "Family 1962", std::nullopt,
       "1962-01-01 00:00:00 year"},
      {"album before collection", "scans/print.jpg", "Family 1962", "Box 1950", "1962-01-01 00:00:00 year"},
      {"collection last", "scans/print.jpg", "Family", "Box 1950", "1950-01-01 00:00:00 year"},
      {"future year in the path skipped", "scans " + next_year + "/print.jpg", "Family 1962", std::nullopt,
       "1962-01-01 00:00:00 year"},
      {"nothing", "scans/print.jpg", "Family", std::nullopt, "none"},
      {"empty path", "", std::nullopt, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(scan_date_from_names(c.path, c.album, c.collection)), c.out);
  }
}

TEST(SafeFileName, TidyingStepsInOrder) {
  // The order shows in the third case: the ends are trimmed before forbidden characters are
  // removed, so the space uncovered by removing the colon stays.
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
  // The capital of ß is two letters, so the first character cannot be replaced one for one.
  EXPECT_EQ(capitalize_first("\xc3\x9f" "x"), "SSx");
  EXPECT_EQ(capitalize_first("rome"), "Rome");
  EXPECT_EQ(capitalize_first(""), "");
}

}  // namespace
}  // namespace pm::dates
