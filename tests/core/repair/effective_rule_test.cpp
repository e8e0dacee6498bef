/*
 * Checks the rule that decides which date, zone, position, caption and title a file ends up with.
 * It works in two steps: date_candidate() picks a date and its source from the file, a merged copy
 * and the names around it, then effective_date_for_file() adds accepted decisions, the camera's
 * clock offset and the zone. Each step is tested alone, the second one from candidates made by
 * hand. candidate_line() and date_line() flatten a result into one text, so a case pins all its
 * date columns together. Fixed fake zones keep offsets predictable; only the daylight-saving test
 * uses the system's zone data.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/repair/effective.hpp"

namespace pm::repair {
namespace {

using dates::DateTime;
using dates::Precision;

// The text must be one the parser accepts, because the result is dereferenced without a check.
DateTime at(const char* text) { return *dates::parse_stored_date_time(text); }

// Zones for the rule alone: a fixed +02:00 zone at latitude 48.85, a zone
// whose offset has extra seconds (+01:59:30) at latitude 10, and nothing
// elsewhere.
std::optional<std::string> fake_name_at(double lat, double) {
  // Comparing doubles exactly works here because kInPlus2 uses the same literal; 48.8566 would
  // find no zone.
  if (lat == 48.85) return "Test/Plus2";
  if (lat == 10) return "Test/Odd";
  return std::nullopt;
}
std::optional<std::int64_t> fake_offset(std::string_view zone, std::int64_t) {
  if (zone == "Test/Plus2") return 7200;
  // 7170 seconds are 119.5 minutes. The expected lines show 119, so the half minute is cut off and
  // not rounded up to 120.
  if (zone == "Test/Odd") return 7170;
  return std::nullopt;
}
// Local and UTC readings get the same offset from these zones, so the cases built on them do not
// depend on which lookup is used.
const ZoneRules kFakeZones{&fake_name_at, &fake_offset, &fake_offset};

const Position kInPlus2{48.85, 2.35, std::nullopt};
const Position kInOdd{10, 10, std::nullopt};
const Position kNoZone{-60, -60, std::nullopt};

// Keeps the order of the list, so the expected lines also check in which order the fixes were
// added.
std::string fixes_text(const std::vector<std::string_view>& fixes) {
  std::string s;
  for (auto f : fixes) s += (s.empty() ? "" : ",") + std::string(f);
  return s;
}

// The row's date columns as one line: date, offset, zone source, precision,
// fixes.
std::string date_line(const EffectiveDate& e) {
  // A dash stands for an absent value. The precision is printed even without a date, so an undated
  // file reads "- - - second []".
  return (e.date ? dates::format_date_time(*e.date) : "-") + " " +
         (e.tz_offset_min ? std::to_string(*e.tz_offset_min) : "-") + " " +
         std::string(e.tz_source.value_or("-")) + " " + std::string(dates::precision_word(e.precision)) + " [" +
         fixes_text(e.fixes) + "]";
}

// The id 7 is what the suggestions and folder dates below are filed under, and make and model give
// the body key "canon|canon eos r5" of the clock offsets. Changing any of them here would silently
// detach those decisions from the file.
EffectiveInput camera(const char* path = "trip/DSC_0001.JPG") {
  EffectiveInput f;
  f.id = 7;
  f.kind = "photo";
  f.rel_path = path;
  f.make = "Canon";
  f.model = "Canon EOS R5";
  return f;
}

// The defaults describe a local time, exact to the second, without an offset of its own.
DateCandidate dated(const char* date, const char* source, bool utc = false,
                    std::optional<std::int32_t> tz = std::nullopt, Precision p = Precision::second) {
  DateCandidate c;
  c.date = at(date);
  c.date_source = source;
  c.date_is_utc = utc;
  c.tz_offset_min = tz;
  c.precision = p;
  return c;
}

// Unlike date_line() this shows the date's source and whether it is UTC, since no zone has been
// applied at this stage.
std::string candidate_line(const DateCandidate& c) {
  return (c.date ? dates::format_date_time(*c.date) : "-") + " " + c.date_source.value_or("-") + " " +
         (c.date_is_utc ? "utc" : "local") + " " + (c.tz_offset_min ? std::to_string(*c.tz_offset_min) : "-") +
         " " + std::string(dates::precision_word(c.precision)) + " [" + fixes_text(c.fixes) + "]";
}

// Sets the file's stored date and source only; the EXIF date stays absent unless a test adds it,
// and that absence matters for the Takeout fix word.
EffectiveInput own(const char* path, const char* date, const char* source) {
  EffectiveInput f = camera(path);
  f.best_date = at(date);
  f.date_source = source;
  return f;
}

MergedFields merged_from(const char* date, const char* source, bool utc = false,
                         std::optional<std::int32_t> tz = std::nullopt) {
  MergedFields m;
  m.date = SourceDate{source, at(date), utc, tz};
  return m;
}

// A copy's date replaces the file's own only if its source ranks strictly better; at equal rank
// the file keeps its date. Scans go by other rules: camera dates of copies are passed over, since
// they would tell the day of scanning, and a year found in the names is used instead. A Takeout
// date, or a file-name date from a copy, still stands for a scan.
TEST(DateCandidate, MergedDatesSourceWordsAndScanNames) {
  // The flag and the offset of 60 have to travel with the date; the file's own date has no offset,
  // so a 60 in the result can only come from the copy.
  const MergedFields exif_copy = merged_from("2010-07-01 09:00:00", "exif_original", true, 60);
  const MergedFields takeout_copy = merged_from("2010-07-01 09:00:00", "takeout_json");
  const MergedFields file_name_copy = merged_from("1975-01-01 00:00:00", "file_name");

  EffectiveInput takeout_own = own("trip/a.jpg", "2011-01-01 10:00:00", "takeout_json");
  takeout_own.date_is_utc = true;
  EffectiveInput takeout_with_exif = takeout_own;
  // With an EXIF date beside it, the Takeout date is kept but no longer reported as a repair.
  // Flagging the file as a scan, as the next copy does, brings the fix word back.
  takeout_with_exif.exif_dto = at("2011-01-01 10:00:00");
  EffectiveInput flagged_takeout_with_exif = takeout_with_exif;
  flagged_takeout_with_exif.is_scan = true;
  // Nothing flags this file; it counts as a scan because of the word in its path and the absence
  // of make and model. Its folder also supplies the year 1968.
  EffectiveInput scan_digitized = own("Scans 1968/print.jpg", "2015-03-01 12:00:00", "exif_digitized");
  scan_digitized.make.reset();
  scan_digitized.model.reset();
  EffectiveInput scan_undated = scan_digitized;
  scan_undated.best_date.reset();
  scan_undated.date_source.reset();
  EffectiveInput print_1962 = own("scans/print.jpg", "2015-03-01 12:00:00", "exif_original");
  print_1962.is_scan = true;
  print_1962.exif_dto = at("2015-03-01 12:00:00");
  // The path holds no year, so 1962 can only come from the album. The next variant drops the album
  // and falls back to the file's own 2015 date.
  print_1962.album = "Family 1962";
  EffectiveInput print_no_names = print_1962;
  print_no_names.album.reset();
  EffectiveInput scan_with_takeout = own("scans/print 1960.jpg", "2015-03-01 12:00:00", "takeout_json");
  scan_with_takeout.is_scan = true;
  // Make and model are still set here, so the path alone does not make it a scan and its 1960 is
  // ignored.
  EffectiveInput camera_in_scans = own("scans 1960/print.jpg", "2015-03-01 12:00:00", "exif_digitized");

  // Precision depends on the source. A file-name date at exactly 00:00:00 is taken as a day, while
  // one second later it is a full time. The folder "2019-07 Trip" gives a month, and a folder date
  // whose folder is now just "Trip" counts as a day. A year read from a scan's names is stored as
  // January 1 with the precision year.
  const struct {
    const char* name;
    EffectiveInput file;
    const MergedFields* merged;
    std::string out;
  } cases[] = {
      {"better-ranked copy replaces the own date", takeout_own, &exif_copy,
       "2010-07-01 09:00:00 exif_original utc 60 second [merged_date]"},
      {"worse-ranked copy does not", own("trip/a.jpg", "2011-01-01 10:00:00", "exif_original"), &takeout_copy,
       "2011-01-01 10:00:00 exif_original local - second []"},
      {"equal rank does not", own("trip/a.jpg", "2011-01-01 10:00:00", "takeout_json"), &takeout_copy,
       "2011-01-01 10:00:00 takeout_json local - second [takeout_date]"},
      {"undated file takes any copy", EffectiveInput(camera()), &takeout_copy,
       "2010-07-01 09:00:00 takeout_json local - second [merged_date,takeout_date]"},
      {"scan takes no camera date of a copy, reads its names", scan_digitized, &exif_copy,
       "1968-01-01 00:00:00 scan_name local - year []"},
      {"undated scan takes a copy's file-name date", scan_undated, &file_name_copy,
       "1975-01-01 00:00:00 file_name local - day [merged_date,filename_date]"},
      {"undated scan takes no camera date of a copy", scan_undated, &exif_copy,
       "1968-01-01 00:00:00 scan_name local - year []"},
      {"file name at midnight is a day", own("a/20190704.jpg", "2019-07-04 00:00:00", "file_name"), nullptr,
       "2019-07-04 00:00:00 file_name local - day [filename_date]"},
      {"file name one second later", own("a/20190704_000001.jpg", "2019-07-04 00:00:01", "file_name"), nullptr,
       "2019-07-04 00:00:01 file_name local - second [filename_date]"},
      {"folder month", own("2019-07 Trip/a.jpg", "2019-07-01 00:00:00", "folder_name"), nullptr,
       "2019-07-01 00:00:00 folder_name local - month [foldername_date]"},
      {"folder day", own("2019-07-04 Trip/a.jpg", "2019-07-04 00:00:00", "folder_name"), nullptr,
       "2019-07-04 00:00:00 folder_name local - day [foldername_date]"},
      {"folder date unreadable now", own("Trip/a.jpg", "2019-07-04 00:00:00", "folder_name"), nullptr,
       "2019-07-04 00:00:00 folder_name local - day [foldername_date]"},
      {"Takeout date without camera dates", takeout_own, nullptr,
       "2011-01-01 10:00:00 takeout_json utc - second [takeout_date]"},
      {"Takeout date beside an EXIF date", takeout_with_exif, nullptr,
       "2011-01-01 10:00:00 takeout_json utc - second []"},
      {"Takeout date of a flagged scan beside an EXIF date", flagged_takeout_with_exif, nullptr,
       "2011-01-01 10:00:00 takeout_json utc - second [takeout_date]"},
      {"the 1962 print", print_1962, nullptr, "1962-01-01 00:00:00 scan_name local - year []"},
      {"scan without a name date keeps its own", print_no_names, nullptr,
       "2015-03-01 12:00:00 exif_original local - second []"},
      {"scan with a Takeout date keeps it", scan_with_takeout, nullptr,
       "2015-03-01 12:00:00 takeout_json local - second [takeout_date]"},
      {"a camera's photo in a scans folder is no scan", camera_in_scans, nullptr,
       "2015-03-01 12:00:00 exif_digitized local - second []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidate_line(date_candidate(c.file, c.merged)), c.out);
  }
}

// Lower ranks win. An absent source shares the last place, 9, with scan_name, which is why an
// undated file accepts a copy with any of the sources ranked 0 to 5.
TEST(DateSourceOrder, Ranks) {
  const struct {
    std::optional<std::string> source;
    int rank;
  } cases[] = {{"exif_original", 0}, {"exif_digitized", 1}, {"quicktime", 2}, {"takeout_json", 3},
               {"file_name", 4},     {"folder_name", 5},    {"scan_name", 9}, {std::nullopt, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("absent"));
    EXPECT_EQ(date_source_order(c.source), c.rank);
  }
}

// Accepted dates fill in undated files only, a suggestion before a folder date. A clock offset
// moves camera dates, EXIF or QuickTime, and not a file-name date. The zone comes last: the date's
// own offset is preferred to the position, and a UTC date with neither stays at offset 0 with the
// fix word tz_utc.
TEST(EffectiveDateForFile, DatesOffsetsDecisionsAndZones) {
  AcceptedDecisions offset_3600;
  // The key must be spelled exactly as the rule builds it from camera(), lower-cased and joined
  // with a bar.
  offset_3600.clock_offsets["canon|canon eos r5"] = 3600;
  AcceptedDecisions suggest_1994;
  suggest_1994.suggestions[7] = {1994, std::nullopt};
  AcceptedDecisions suggest_month_13;
  suggest_month_13.suggestions[7] = {1994, 13};
  // A valid folder date lies ready beside the bad suggestion. The file still stays undated,
  // because a suggestion, once present, is not passed over for the folder date.
  suggest_month_13.folder_dates[7] = {1990, 5};
  AcceptedDecisions folder_may_1990;
  folder_may_1990.folder_dates[7] = {1990, 5};
  AcceptedDecisions suggest_feb_30;  // a year with no valid calendar month
  suggest_feb_30.suggestions[7] = {0, 2};

  EffectiveInput with_gps = camera();
  with_gps.gps = kInPlus2;
  EffectiveInput with_odd_gps = camera();
  with_odd_gps.gps = kInOdd;
  EffectiveInput sidecar_in_plus2 = camera();
  sidecar_in_plus2.sidecar_gps = kInPlus2;
  EffectiveInput outside_zones = camera();
  outside_zones.gps = kNoZone;
  EffectiveInput phone = camera();
  phone.make = "Apple";
  phone.model = "iPhone 12";

  // When offset and zone both apply, 22:30 UTC plus 3600 seconds is 23:30, and 120 minutes more
  // give 01:30 the next day; the fixes are listed in that order. With the odd zone 22:30 moves by
  // 119 whole minutes to 00:29:00. A local date is never moved by its zone, only labelled, and
  // gets none at day precision, whereas a UTC date is converted even then. An own offset is marked
  // quicktime for a QuickTime date and exif for the others here, and on a UTC date an own offset
  // of 0 counts as missing.
  const struct {
    const char* name;
    EffectiveInput file;
    DateCandidate candidate;
    AcceptedDecisions decisions;
    std::string out;
  } cases[] = {
      {"offset moves an EXIF date", camera(), dated("2020-05-01 10:00:00", "exif_original"), offset_3600,
       "2020-05-01 11:00:00 - - second [clock_offset]"},
      {"offset moves a QuickTime date", camera(), dated("2020-05-01 10:00:00", "quicktime"), offset_3600,
       "2020-05-01 11:00:00 - - second [clock_offset]"},
      {"offset leaves a file-name date", camera(), dated("2020-05-01 10:00:00", "file_name"), offset_3600,
       "2020-05-01 10:00:00 - - second []"},
      {"offset leaves a phone's date", phone, dated("2020-05-01 10:00:00", "exif_original"), offset_3600,
       "2020-05-01 10:00:00 - - second []"},
      {"offset across midnight", camera(), dated("2020-12-31 23:30:00", "exif_original"), offset_3600,
       "2021-01-01 00:30:00 - - second [clock_offset]"},
      {"suggestion without month", camera(), DateCandidate{}, suggest_1994,
       "1994-01-01 00:00:00 - - year [suggestion]"},
      {"suggestion month 13 blocks the folder date", camera(), DateCandidate{}, suggest_month_13,
       "- - - second []"},
      {"suggestion with no calendar date", camera(), DateCandidate{}, suggest_feb_30, "- - - second []"},
      {"folder date with month", camera(), DateCandidate{}, folder_may_1990,
       "1990-05-01 00:00:00 - - month [folder_date]"},
      {"suggestion ignored for a dated file", camera(), dated("2020-05-01 10:00:00", "exif_original"),
       suggest_1994, "2020-05-01 10:00:00 - - second []"},
      {"local with own offset", with_gps, dated("2020-05-01 10:00:00", "exif_original", false, 180), {},
       "2020-05-01 10:00:00 180 exif second []"},
      {"local with own QuickTime offset", camera(), dated("2020-05-01 10:00:00", "quicktime", false, -300), {},
       "2020-05-01 10:00:00 -300 quicktime second []"},
      {"local from position", with_gps, dated("2020-05-01 10:00:00", "exif_original"), {},
       "2020-05-01 10:00:00 120 gps second [tz_gps]"},
      {"local from the sidecar's position", sidecar_in_plus2, dated("2020-05-01 10:00:00", "exif_original"), {},
       "2020-05-01 10:00:00 120 gps second [tz_gps]"},
      {"local offset with extra seconds truncated", with_odd_gps, dated("2020-05-01 10:00:00", "exif_original"),
       {}, "2020-05-01 10:00:00 119 gps second [tz_gps]"},
      {"local day precision gets no zone", with_gps,
       dated("2020-05-01 00:00:00", "file_name", false, std::nullopt, Precision::day), {},
       "2020-05-01 00:00:00 - - day []"},
      {"local position without zone", outside_zones, dated("2020-05-01 10:00:00", "exif_original"), {},
       "2020-05-01 10:00:00 - - second []"},
      {"UTC without offset or position", camera(), dated("2021-06-01 22:30:00", "quicktime", true), {},
       "2021-06-01 22:30:00 0 utc second [tz_utc]"},
      {"UTC moved into the position's zone", with_gps, dated("2021-06-01 22:30:00", "quicktime", true), {},
       "2021-06-02 00:30:00 120 gps second [tz_gps]"},
      {"UTC with day precision still zoned", with_gps,
       dated("2021-06-01 22:30:00", "takeout_json", true, std::nullopt, Precision::day), {},
       "2021-06-02 00:30:00 120 gps day [tz_gps]"},
      {"UTC with extra-second offset moves whole minutes", with_odd_gps,
       dated("2021-06-01 22:30:00", "quicktime", true), {}, "2021-06-02 00:29:00 119 gps second [tz_gps]"},
      {"UTC with own offset", camera(), dated("2021-06-01 22:30:00", "quicktime", true, 120), {},
       "2021-06-02 00:30:00 120 quicktime second []"},
      {"UTC with own offset beats the position", with_gps, dated("2021-06-01 22:30:00", "takeout_json", true, -60),
       {}, "2021-06-01 21:30:00 -60 exif second []"},
      {"UTC with own offset 0 counts as none", camera(), dated("2021-06-01 22:30:00", "quicktime", true, 0), {},
       "2021-06-01 22:30:00 0 utc second [tz_utc]"},
      {"UTC position without zone", outside_zones, dated("2021-06-01 22:30:00", "quicktime", true), {},
       "2021-06-01 22:30:00 0 utc second [tz_utc]"},
      {"offset applied before the zone", with_gps, dated("2021-06-01 22:30:00", "quicktime", true), offset_3600,
       "2021-06-02 01:30:00 120 gps second [clock_offset,tz_gps]"},
      {"undated file gets no zone", with_gps, DateCandidate{}, {}, "- - - second []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(date_line(effective_date_for_file(c.file, c.candidate, nullptr, c.decisions, kFakeZones)), c.out);
  }
}

// The fix word scan_date marks a scan whose date says something other than when it was scanned. It
// is left out when the date is the EXIF one and when there is no date.
TEST(EffectiveDateForFile, ScanDateOnlyWhenTheDateIsNotTheScanningDay) {
  EffectiveInput scanned = camera("Scans/print.jpg");
  scanned.is_scan = true;
  scanned.exif_dto = at("2015-03-01 12:00:00");
  // This one has no flag and no EXIF date; its path and the missing make and model make it a scan.
  EffectiveInput unflagged = camera("Old Photos/print.jpg");
  unflagged.make.reset();
  unflagged.model.reset();

  const struct {
    const char* name;
    EffectiveInput file;
    DateCandidate candidate;
    std::string out;
  } cases[] = {
      {"date is its EXIF original", scanned, dated("2015-03-01 12:00:00", "exif_original"),
       "2015-03-01 12:00:00 - - second []"},
      {"date from its folder name", scanned,
       dated("1987-06-01 00:00:00", "folder_name", false, std::nullopt, Precision::month),
       "1987-06-01 00:00:00 - - month [scan_date]"},
      {"scan word in the path, no camera", unflagged,
       dated("1962-01-01 00:00:00", "scan_name", false, std::nullopt, Precision::year),
       "1962-01-01 00:00:00 - - year [scan_date]"},
      {"undated scan", scanned, DateCandidate{}, "- - - second []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = effective_date_for_file(c.file, c.candidate, nullptr, {}, kFakeZones);
    EXPECT_EQ(date_line(e), c.out);
    // scanned still carries Canon as its make, so this shows that being a scan is what withholds
    // the key, and without a key no clock offset can be found for it.
    EXPECT_FALSE(e.body_key);
  }
}

// The two orders of preference run opposite ways. For the position the file's own comes first,
// then its sidecar's, then the merged one; for caption and title the merged text comes before the
// sidecar's.
TEST(EffectiveDateForFile, PositionCaptionAndTitleOrigins) {
  MergedFields merged_all;
  // Each origin has its own coordinates, (1, 1) here and (2, 2) and (3, 3) below, so the value
  // alone tells where a position came from.
  merged_all.gps = Position{1, 1, std::nullopt};
  merged_all.caption = "merged caption";
  // The leading blanks must come out unchanged: titles are passed on as stored, not trimmed.
  merged_all.title = "  merged title";
  MergedFields caption_only;
  caption_only.caption = "from a copy";

  EffectiveInput own_sidecar = camera("trip/IMG_1.JPG");
  own_sidecar.gps = Position{2, 2, 5.0};
  own_sidecar.sidecar_gps = Position{3, 3, std::nullopt};
  own_sidecar.sidecar_description = "sidecar caption";
  own_sidecar.sidecar_title = "Sunset";
  EffectiveInput sidecar_only = own_sidecar;
  sidecar_only.gps.reset();
  EffectiveInput title_is_name = camera("trip/IMG_1.JPG");
  // Equal to the file name apart from case, so it tells nothing new and is dropped.
  title_is_name.sidecar_title = "img_1.jpg";
  EffectiveInput title_with_blank = camera("trip/IMG_1.JPG");
  // The comparison does not trim, so one leading blank is enough to make this a title of its own.
  // A title of nothing but blanks, as in the next variant, is dropped all the same.
  title_with_blank.sidecar_title = " img_1.jpg";
  EffectiveInput blank_title = camera("trip/IMG_1.JPG");
  blank_title.sidecar_title = " \t";
  EffectiveInput zip_member = camera("archive.zip");
  // For a member of an archive the title is compared with the entry's name, IMG_2.JPG, and not
  // with archive.zip.
  zip_member.zip_entry = "inner/IMG_2.JPG";
  zip_member.sidecar_title = "IMG_2.jpg";

  const struct {
    const char* name;
    EffectiveInput file;
    const MergedFields* merged;
    std::optional<Position> gps;
    std::optional<std::string_view> gps_from;
    std::optional<std::string> caption, title;
  } cases[] = {
      {"own position wins", own_sidecar, &merged_all, Position{2, 2, 5.0}, "exif", "merged caption",
       "  merged title"},
      {"sidecar before merged", sidecar_only, &merged_all, Position{3, 3, std::nullopt}, "takeout_json",
       "merged caption", "  merged title"},
      {"sidecar alone", sidecar_only, nullptr, Position{3, 3, std::nullopt}, "takeout_json", "sidecar caption",
       "Sunset"},
      {"merged position", camera(), &merged_all, Position{1, 1, std::nullopt}, "merged", "merged caption",
       "  merged title"},
      {"caption without position", camera(), &caption_only, std::nullopt, std::nullopt, "from a copy",
       std::nullopt},
      {"title spelling the name dropped", title_is_name, nullptr, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"title with a leading blank kept", title_with_blank, nullptr, std::nullopt, std::nullopt, std::nullopt,
       " img_1.jpg"},
      {"blank title dropped", blank_title, nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"title against the zip member's name", zip_member, nullptr, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The undated candidate shows that position, caption and title do not depend on the file
    // having a date.
    const auto e = effective_date_for_file(c.file, DateCandidate{}, c.merged, {}, kFakeZones);
    EXPECT_EQ(e.gps, c.gps);
    EXPECT_EQ(e.gps_from, c.gps_from);
    EXPECT_EQ(e.caption, c.caption);
    EXPECT_EQ(e.title, c.title);
  }
}

// The key joins make, model and, if present, serial with bars, after trimming blanks and NULs and
// lower-casing. Make or model must remain, so a serial alone gives no key, while an absent make
// leaves the bar in front, as in "|x100v". A phone, known by its make or by how its model begins,
// gets no key; "X SM-G991B" is therefore still a camera.
TEST(BodyKey, CleanedIdentityAndPhones) {
  const std::optional<std::string> none;
  // The texts with NULs are built with explicit lengths, 23 and 2, because a plain literal would
  // end at the first NUL.
  const struct {
    const char* name;
    std::optional<std::string> make, model, serial;
    std::optional<std::string> key;  // of the per-file rule
  } cases[] = {
      {"make and model", "Canon", "Canon EOS R5", none, "canon|canon eos r5"},
      {"model only", none, "X100V", none, "|x100v"},
      {"make only", "Leica", none, none, "leica|"},
      {"serial only", none, none, "1234", none},
      {"padded with blanks and NULs", std::string("  NIKON CORPORATION \0\0 ", 23), "NIKON D750", none,
       "nikon corporation|nikon d750"},
      {"with serial", "Canon", "Canon EOS R5", " 0123AB ", "canon|canon eos r5|0123ab"},
      {"blank serial", "Canon", "Canon EOS R5", "  ", "canon|canon eos r5"},
      {"NULs only count as absent", std::string("\0\0", 2), "X100V", none, "|x100v"},
      {"Unicode lower-casing", "ÖLYMPUS", "E-M1", none, "ölympus|e-m1"},
      {"phone by make", " Apple", "Anything", none, none},
      {"phone by model", "Unknown Co", "Galaxy S21", none, none},
      {"phone model pattern at start only", "Unknown Co", "X SM-G991B", none, "unknown co|x sm-g991b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EffectiveInput f = camera();
    // All three fields are overwritten, absent ones too; otherwise the Canon values from camera()
    // would show through in the cases that leave make or model out.
    f.make = c.make;
    f.model = c.model;
    f.serial = c.serial;
    EXPECT_EQ(effective_date_for_file(f, DateCandidate{}, nullptr, {}, kFakeZones).body_key, c.key);
  }
}

// The system's zones: the embedded boundary data and the zone database.
TEST(EffectiveDateForFile, DaylightSavingNightsFromThePosition) {
  EffectiveInput in_paris = camera();
  in_paris.gps = Position{48.8566, 2.3522, std::nullopt};
  // On 2021-10-31 the clock in Paris shows 02:30 twice, at +120 and again at +60, and the first is
  // taken. On 2021-03-28 it jumps from 02:00 to 03:00 at 01:00 UTC, so 02:30 does not exist; read
  // as UTC it lies after the jump and gets +120.
  const struct {
    const char* name;
    DateCandidate candidate;
    std::string out;
  } cases[] = {
      {"repeated hour takes summer time", dated("2021-10-31 02:30:00", "exif_original"),
       "2021-10-31 02:30:00 120 gps second [tz_gps]"},
      {"skipped hour takes the offset at that UTC reading", dated("2021-03-28 02:30:00", "exif_original"),
       "2021-03-28 02:30:00 120 gps second [tz_gps]"},
      {"winter", dated("2021-01-10 12:00:00", "exif_original"), "2021-01-10 12:00:00 60 gps second [tz_gps]"},
      {"UTC in summer", dated("2021-06-01 22:30:00", "quicktime", true),
       "2021-06-02 00:30:00 120 gps second [tz_gps]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaving out the zones argument selects the system's zone data in place of the fakes.
    EXPECT_EQ(date_line(effective_date_for_file(in_paris, c.candidate, nullptr, {})), c.out);
  }
  EffectiveInput at_null_island = camera();
  // Latitude and longitude 0 end like a file without a position: the UTC time stays as it is, with
  // offset 0 and tz_utc.
  at_null_island.gps = Position{0, 0, std::nullopt};
  EXPECT_EQ(date_line(effective_date_for_file(at_null_island, dated("2021-06-01 22:30:00", "quicktime", true),
                                              nullptr, {})),
            "2021-06-01 22:30:00 0 utc second [tz_utc]");
}

}  // namespace
}  // namespace pm::repair
