// Date decisions' building blocks: the range check, the revision counter,
// suggestion ids, the refusal once the build started, and the summary read
// from stored rows.
#include "core/repair/decisions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/dates/date_time.hpp"
#include "core/db/accessors.hpp"
#include "tests/support/job_db.hpp"

namespace pm::repair {
namespace {

constexpr std::int64_t kJob = 1;
constexpr std::int64_t kOtherJob = 2;

// Tests fill the tables with plain SQL and then call the function under test for kJob. Each of
// them also stores something for kOtherJob, so a query that forgets the job shows up as a wrong
// count, an extra row or a changed value.
class DateDecisions : public test::JobDatabaseTest {
 protected:
  // ASSERT_TRUE needs a function returning void, and it ends only this helper: after a failed
  // statement the test is marked failed but carries on.
  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error();
  }
  // A null date is written as SQL NULL, which makes the file undated. Date and fixes go between
  // quotes as they are, so they must not hold a single quote.
  void effective(std::int64_t file, std::int64_t job, const char* date, const char* fixes) {
    exec(fmt::format(
        "INSERT INTO date_effective(file_id, job_id, date, precision, fixes) VALUES({}, {}, {}, 'second', '{}')", file,
        job, date ? fmt::format("'{}'", date) : "NULL", fixes));
  }
  // On a read error the test fails and the caller gets an empty summary, so its comparisons can
  // still run.
  DatesSummary summary() {
    auto s = read_dates_summary(db_, kJob);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : DatesSummary{};
  }
};

// Both ends of the year range are included. A missing month passes the check but is printed as 1
// when the year is refused, hence "1825-1"; a stored month of -1 is printed with its sign, hence
// "2020--1".
TEST(CheckSuggestedDate, YearsFrom1826ToThisYearAndMonthsOneToTwelve) {
  // Taken from the clock, so the cases for this year and the next stay right as years pass.
  const std::int64_t now = dates::current_year();
  const struct {
    const char* name;
    std::int64_t year;
    std::optional<std::int64_t> month;
    std::string error;  // empty: passes
  } cases[] = {
      {"the first year", 1826, std::nullopt, ""},
      {"the year before it, no month shows as 1", 1825, std::nullopt, "Date out of range: 1825-1"},
      {"far too early", 1700, std::nullopt, "Date out of range: 1700-1"},
      {"too early with a month shows that month", 1700, 5, "Date out of range: 1700-5"},
      {"this year", now, std::nullopt, ""},
      {"next year", now + 1, std::nullopt, fmt::format("Date out of range: {}-1", now + 1)},
      {"month 1", 2020, 1, ""},
      {"month 12", 2020, 12, ""},
      {"month 0", 2020, 0, "Date out of range: 2020-0"},
      {"month 13", 2020, 13, "Date out of range: 2020-13"},
      {"a negative stored month", 2020, -1, "Date out of range: 2020--1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_suggested_date(c.year, c.month);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A stored value counts only if the whole text is one optional sign and digits that fit in 64
// bits; the counter then goes up by one, also from negative values. Anything else starts again at
// 1. So does the largest value, because adding one to it would overflow.
TEST_F(DateDecisions, DatesRevCountsUpFromWhatIsStored) {
  const struct {
    const char* name;
    std::optional<std::string> stored;
    std::string next;
  } cases[] = {
      {"missing", std::nullopt, "1"},
      {"a number", "7", "8"},
      {"with a plus", "+7", "8"},
      {"negative", "-3", "-2"},
      {"letters before", "x7", "1"},
      {"letters after", "7x", "1"},
      {"a blank before", " 7", "1"},
      {"empty", "", "1"},
      {"a lone sign", "-", "1"},
      {"two signs", "+-5", "1"},
      {"the largest has no successor", "9223372036854775807", "1"},
      {"beyond 64 bits", "9223372036854775808", "1"},
      {"the smallest", "-9223372036854775808", "-9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "missing" case would depend on the rows left by whichever case ran before
    // it.
    exec("DELETE FROM settings");
    if (c.stored) {
      ASSERT_TRUE(db::put_setting(db_, kJob, db::kSettingDatesRev, *c.stored));
    }
    ASSERT_TRUE(db::put_setting(db_, kOtherJob, db::kSettingDatesRev, "40"));
    ASSERT_TRUE(bump_dates_rev(db_, kJob));
    EXPECT_EQ(db::get_setting(db_, kJob, db::kSettingDatesRev).value(), c.next);
    EXPECT_EQ(db::get_setting(db_, kOtherJob, db::kSettingDatesRev).value(), "40");
  }
}

// The flag is false for "g", the ids of file suggestions, and true for "f", those of folder
// suggestions. The letter must be a single lower-case one. The number may have a sign and leading
// zeros, so "g:0009" is 9, but nothing may follow it and it must fit in 64 bits.
TEST(ParseSuggestionId, ALetterAColonAndASigned64BitDecimal) {
  const struct {
    const char* id;
    std::optional<SuggestionId> parsed;
  } cases[] = {
      {"g:5", SuggestionId{false, 5}},
      {"f:12", SuggestionId{true, 12}},
      {"g:+5", SuggestionId{false, 5}},
      {"f:-5", SuggestionId{true, -5}},
      {"g:0009", SuggestionId{false, 9}},
      {"f:9223372036854775807", SuggestionId{true, 9223372036854775807}},
      {"x:5", std::nullopt},
      {"G:5", std::nullopt},
      {"gf:5", std::nullopt},
      {":5", std::nullopt},
      {"5", std::nullopt},
      {"g5", std::nullopt},
      {"g:", std::nullopt},
      {"g:+", std::nullopt},
      {"g:-", std::nullopt},
      {"g:+-5", std::nullopt},
      {"g:5a", std::nullopt},
      {"g: 5", std::nullopt},
      {"g:5:6", std::nullopt},
      {"f:9223372036854775808", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_suggestion_id(c.id), c.parsed);
  }
}

// The same call is made with no run, with a run of job 2 only, and with a run of job 1. Only the
// last one closes the dates.
TEST_F(DateDecisions, OpenUntilTheJobsBuildHasStarted) {
  EXPECT_TRUE(ensure_dates_open(db_, kJob));
  exec(
      "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
      "VALUES(2, '/lib', 'running', 'copy', 0, 0)");
  EXPECT_TRUE(ensure_dates_open(db_, kJob)) << "another job's build";
  exec(
      "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) "
      "VALUES(1, '/lib', 'running', 'copy', 0, 0)");
  auto r = ensure_dates_open(db_, kJob);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "apply_started: dates can only be changed before the copy starts");
}

// The folder must match byte for byte. "_NoDate/T_ip" would match "Trip" if the text were used as
// an SQL LIKE pattern, where an underscore stands for any character.
TEST_F(DateDecisions, FindsTheFolderSuggestionForExactlyThatFolder) {
  exec(
      "INSERT INTO folder_date_suggestions(id, job_id, folder, year, created_at) VALUES"
      "(4, 1, '_NoDate/Trip', 2001, 0), (5, 2, '_NoDate/Other', 2001, 0)");
  const struct {
    const char* folder;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"_NoDate/Trip", 4},
      {"_NoDate/trip", std::nullopt},
      {"_NoDate/Trip/", std::nullopt},
      {"_NoDate/T_ip", std::nullopt},
      {"_NoDate/Other", std::nullopt},  // another job's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto id = find_folder_suggestion(db_, kJob, c.folder);
    ASSERT_TRUE(id) << id.error();
    // A folder without a suggestion is a success with an empty result, not an error.
    EXPECT_EQ(*id, c.id);
  }
}

// The fixes column is split at commas and each item compared whole. timezones_fixed counts files
// with tz_gps or tz_utc, a file with both once; timezones_from_gps counts tz_gps alone. "tzXgps"
// would slip through a LIKE pattern, in which the underscore matches any character.
TEST_F(DateDecisions, AFixWordCountsOnlyAsAWholeItemOfTheList) {
  const struct {
    const char* name;
    const char* fixes;
    std::uint64_t takeout, tz_fixed, tz_gps, scans;
  } cases[] = {
      {"none", "", 0, 0, 0, 0},
      {"zone from the position beside an offset", "tz_gps,clock_offset", 0, 1, 1, 0},
      {"zone from a UTC time", "tz_utc", 0, 1, 0, 0},
      {"both zone words count once", "tz_gps,tz_utc", 0, 1, 1, 0},
      {"last in the list", "clock_offset,takeout_date", 1, 0, 0, 0},
      {"scan and Takeout", "scan_date,takeout_date", 1, 0, 0, 1},
      {"the start of a longer word", "tz_gps2,scan_dates", 0, 0, 0, 0},
      {"the end of a longer word", "xtz_gps,my_takeout_date", 0, 0, 0, 0},
      {"another case", "TZ_GPS,Scan_Date", 0, 0, 0, 0},
      {"an underscore is no wildcard", "tzXgps,takeout-date,scanXdate", 0, 0, 0, 0},
      {"blanks make another word", " tz_gps", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty table means a count of 1 can only come from this case's own row.
    exec("DELETE FROM date_effective");
    effective(1, kJob, "2020-01-01T00:00:00", c.fixes);
    // Holds all four words, so each count would be one too high if the other job's row were
    // included.
    effective(2, kOtherJob, "2020-01-01T00:00:00", "tz_gps,tz_utc,takeout_date,scan_date");
    const auto s = summary();
    EXPECT_EQ(s.takeout_dates_repaired, c.takeout);
    EXPECT_EQ(s.timezones_fixed, c.tz_fixed);
    EXPECT_EQ(s.timezones_from_gps, c.tz_gps);
    EXPECT_EQ(s.scans_dated, c.scans);
    EXPECT_EQ(s.undated, 0u);
  }
}

// File 2 is undated and still counts as a dated scan, because that number follows the fix word,
// not the date. Files 1 and 3 count as enriched, while file 2 with the method "none" does not.
TEST_F(DateDecisions, SummaryCountsUndatedAndEnrichedOfTheJobOnly) {
  effective(1, kJob, nullptr, "");
  effective(2, kJob, nullptr, "scan_date");
  effective(3, kJob, "2001-02-03T04:05:06", "");
  effective(4, kOtherJob, nullptr, "");
  for (const auto& [file, job, method] :
       std::vector<std::tuple<int, int, const char*>>{{1, 1, "xmp"}, {2, 1, "none"}, {3, 1, "sidecar"}, {4, 2, "xmp"}})
    exec(
        fmt::format("INSERT INTO metadata_enriched(file_id, job_id, method, fields, identity, source_blake3, "
                    "library_blake3, at) VALUES({}, {}, '{}', '', '', '', '', 0)",
                    file, job, method));
  const auto s = summary();
  EXPECT_EQ(s.undated, 2u);
  EXPECT_EQ(s.scans_dated, 1u);
  EXPECT_EQ(s.enriched, 2u);
}

TEST_F(DateDecisions, ClockOffsetsByMostFilesThenBodyKey) {
  // No columns are named, so the values must keep the table's order: job, key, make, model,
  // serial, offset, support, files, status, time.
  exec(
      "INSERT INTO clock_offsets VALUES"
      "(1, 'b|m', 'B', 'M', NULL, 3600, 6, 10, 'proposed', 0),"
      "(1, 'a|m|1', 'A', 'M', '1', -420, 4, 10, 'accepted', 0),"
      "(1, 'c|m', NULL, NULL, NULL, 180, 5, 40, 'rejected', 0),"
      "(2, 'a|a', 'A', 'A', NULL, 60, 9, 99, 'proposed', 0)");
  // 40 files come first; the two bodies with 10 files follow by key, although "b|m" has the higher
  // support. Rejected rows are listed as well.
  const std::vector<ClockOffset> want = {
      {"c|m", std::nullopt, std::nullopt, std::nullopt, 180, 5, 40, "rejected"},
      {"a|m|1", "A", "M", "1", -420, 4, 10, "accepted"},
      {"b|m", "B", "M", std::nullopt, 3600, 6, 10, "proposed"},
  };
  EXPECT_EQ(summary().clock_offsets, want);
}

// File suggestions go by creation time, then by id: 2 and 7 share time 500 and 3 follows at 900.
// The folder ones come after them although their time is 10.
TEST_F(DateDecisions, FileSuggestionsComeBeforeFolderSuggestionsWhateverTheirTimes) {
  exec(
      "INSERT INTO date_suggestions(id, job_id, file_id, year, source, created_at, status, month) VALUES"
      "(7, 1, 70, 1999, 'game_guess', 500, 'pending', NULL),"
      "(3, 1, 30, 1998, 'game_guess', 900, 'accepted', 4),"
      "(2, 1, 20, 1997, 'game_guess', 500, 'rejected', NULL),"
      "(9, 2, 90, 1990, 'game_guess', 1, 'pending', NULL)");
  exec(
      "INSERT INTO folder_date_suggestions(id, job_id, folder, year, month, status, created_at) VALUES"
      "(5, 1, '_NoDate/B', 2004, 6, 'pending', 10),"
      "(1, 1, '_NoDate/A', 2003, NULL, 'accepted', 10),"
      "(8, 2, '_NoDate/C', 2003, NULL, 'pending', 0)");
  // These rows give the last number of a folder suggestion: three files for 5, and 0 for 1, which
  // has none. A file suggestion stands for one file.
  exec("INSERT INTO folder_date_files VALUES(5, 100), (5, 101), (5, 102), (8, 103)");
  const std::vector<DateSuggestion> want = {
      {"g:2", "game_guess", 20, std::nullopt, 1997, std::nullopt, "rejected", 1},
      {"g:7", "game_guess", 70, std::nullopt, 1999, std::nullopt, "pending", 1},
      {"g:3", "game_guess", 30, std::nullopt, 1998, 4, "accepted", 1},
      {"f:1", "folder", std::nullopt, "_NoDate/A", 2003, std::nullopt, "accepted", 0},
      {"f:5", "folder", std::nullopt, "_NoDate/B", 2004, 6, "pending", 3},
  };
  auto listed = list_date_suggestions(db_, kJob);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, want);
  EXPECT_EQ(summary().suggestions, want);
}

}  // namespace
}  // namespace pm::repair
