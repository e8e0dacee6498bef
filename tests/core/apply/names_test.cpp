/*
 * Checks the two rules that turn a kept file's source, path and date into its place in the
 * library, each as a table of inputs and expected paths. month_destination files by year and
 * month, and mirrors the source below _NoDate when the date is unusable or the name is reduced to
 * an underscore. plan_destination takes the path a plan lists for the file's id and otherwise
 * gives what the month rule gives.
 */
#include "core/apply/names.hpp"

#include <gtest/gtest.h>

namespace pm::apply {
namespace {

// Only the first seven bytes of the date count, so 2019-07x passes. Years run from 1800 to 2200,
// both included. An undated zip member goes below its archive's path without the extension:
// exports/all.zip with x/b.jpg gives exports/all/x/b.jpg.
TEST(MonthDestination, DatedFilesGoByMonthOthersMirrorTheirSource) {
  const struct {
    const char* name;
    NamingInput input;
    const char* dest;
  } cases[] = {
      {"dated file", {1, "Phone", "DCIM/IMG_0042.JPG", "", "2019-07-04 10:00:00"}, "2019/2019-07/IMG_0042.JPG"},
      {"shortest usable date", {1, "Phone", "a.jpg", "", "2019-07x"}, "2019/2019-07/a.jpg"},
      {"zip member named after the member", {1, "Cloud", "exports/all.zip", "2018/May/IMG_1.jpg", "2018-05-01"},
       "2018/2018-05/IMG_1.jpg"},
      {"year 1800", {1, "S", "a.jpg", "", "1800-01-01"}, "1800/1800-01/a.jpg"},
      {"year 2200", {1, "S", "a.jpg", "", "2200-12-31"}, "2200/2200-12/a.jpg"},
      {"year 1799", {1, "S", "old/a.jpg", "", "1799-12-31"}, "_NoDate/S/old/a.jpg"},
      {"year 2201", {1, "S", "a.jpg", "", "2201-01-01"}, "_NoDate/S/a.jpg"},
      {"month 13", {1, "S", "a.jpg", "", "2019-13-01"}, "_NoDate/S/a.jpg"},
      {"month 00", {1, "S", "a.jpg", "", "2019-00-01"}, "_NoDate/S/a.jpg"},
      {"too short", {1, "S", "a.jpg", "", "2019-0"}, "_NoDate/S/a.jpg"},
      {"seven bytes are enough", {1, "S", "a.jpg", "", "2019-07"}, "2019/2019-07/a.jpg"},
      {"no dash", {1, "S", "a.jpg", "", "2019/07/01"}, "_NoDate/S/a.jpg"},
      {"letters in the year", {1, "S", "a.jpg", "", "20x9-07-01"}, "_NoDate/S/a.jpg"},
      {"no date", {1, "Old Disk", "Trips/Rome/a.jpg", "", std::nullopt}, "_NoDate/Old Disk/Trips/Rome/a.jpg"},
      {"undated zip member", {1, "Cloud", "exports/all.zip", "x/b.jpg", std::nullopt}, "_NoDate/Cloud/exports/all/x/b.jpg"},
      {"name made safe to _", {1, "S", "pics/...", "", "2019-07-01"}, "_NoDate/S/pics/_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(month_destination(c.input), c.dest);
  }
}

TEST(PlanDestination, ThePlanRulesWhereItListsTheFile) {
  // Only id 1 is listed. Id 2 has the same month but does not join the Rome folder, and a file
  // without an id cannot be looked up, so both fall back to the month rule.
  const PlanMap plan = {{1, "2019/2019-07 Rome/IMG_1.jpg"}};
  const struct {
    const char* name;
    NamingInput input;
    const char* dest;
  } cases[] = {
      {"listed", {1, "S", "a.jpg", "", "2019-07-01"}, "2019/2019-07 Rome/IMG_1.jpg"},
      {"added after the plan", {2, "S", "b.jpg", "", "2019-07-01"}, "2019/2019-07/b.jpg"},
      {"no id", {std::nullopt, "S", "c.jpg", "", std::nullopt}, "_NoDate/S/c.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_destination(plan, c.input), c.dest);
  }
}

}  // namespace
}  // namespace pm::apply
