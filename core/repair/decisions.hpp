// The person's date decisions and the dates summary: the refusal of every
// change once the library build has started, the range check of a
// suggested date, the folder-suggestion lookup, the `dates_rev` counter that
// tells the organize plan its dates changed, and the summary the dates panel
// shows.
//
// A fix word counts only as a whole item of a `fixes` comma list: the list,
// with a comma added at both ends, must hold the word between two commas.
// The test is an exact byte search, never LIKE: "_" is a wildcard there and
// every fix word holds one.
// Thread safety: every call runs on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::repair {

inline constexpr std::string_view kDatesApplyStartedText =
    "apply_started: dates can only be changed before the copy starts";

// The earliest year a suggestion may carry: before it no photograph exists.
inline constexpr std::int32_t kFirstSuggestedYear = 1826;

// One clock_offsets row as the rebuild wrote it.
struct ClockOffset {
  std::string body_key;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::int64_t offset_seconds = 0;
  std::int64_t support = 0;
  std::int64_t files = 0;
  std::string status;  // proposed, accepted or rejected
  bool operator==(const ClockOffset&) const = default;
};

// A file's suggestion (id "g:<row>") or a folder's (id "f:<row>").
struct DateSuggestion {
  std::string id;
  std::string kind;  // the row's source for a file, "folder" for a folder
  std::optional<std::int64_t> file_id;
  std::optional<std::string> folder;
  std::int64_t year = 0;
  std::optional<std::int64_t> month;
  std::string status;  // pending, accepted or rejected
  std::int64_t files = 0;
  bool operator==(const DateSuggestion&) const = default;
};

struct DatesSummary {
  std::uint64_t takeout_dates_repaired = 0;
  std::uint64_t timezones_fixed = 0;  // tz_gps or tz_utc
  std::uint64_t timezones_from_gps = 0;
  std::vector<ClockOffset> clock_offsets;  // most files first, then body key
  std::uint64_t undated = 0;
  std::vector<DateSuggestion> suggestions;  // file suggestions, then folder ones
  std::uint64_t scans_dated = 0;
  std::uint64_t enriched = 0;  // metadata_enriched rows with a method other than none
  bool operator==(const DatesSummary&) const = default;
};

// Which table a suggestion id names, and its row.
struct SuggestionId {
  bool folder = false;  // "f:": folder_date_suggestions; "g:": date_suggestions
  std::int64_t row = 0;
  bool operator==(const SuggestionId&) const = default;
};

// "g:" or "f:" followed by a signed 64-bit decimal (an optional sign, then
// digits only); none for anything else, an overflow included.
std::optional<SuggestionId> parse_suggestion_id(std::string_view id);

// Nothing while dates may still change; kDatesApplyStartedText once the
// job has an apply_runs row; else the database's text.
[[nodiscard]] Result<void> ensure_dates_open(db::JobDatabase& db, std::int64_t job_id);

// Nothing when `year` lies between kFirstSuggestedYear and the current UTC
// year and `month`, when given, between 1 and 12; else
// "Date out of range: <year>-<month>", the month shown as 1 when none was
// given. Wider than the commands' arguments so that a stored row's values
// are checked, and shown, as they are.
[[nodiscard]] Result<void> check_suggested_date(std::int64_t year, std::optional<std::int64_t> month);

// The id of the job's folder suggestion for exactly `folder`; none when the
// job has none.
[[nodiscard]] Result<std::optional<std::int64_t>> find_folder_suggestion(db::JobDatabase& db, std::int64_t job_id,
                                                                         std::string_view folder);

// Raises the job's dates_rev setting by one. A missing value, or one that
// is not a signed 64-bit decimal integer (an optional sign and digits
// only), becomes 1; so does the largest one, which has no successor: the
// value must still change.
[[nodiscard]] Result<void> bump_dates_rev(db::JobDatabase& db, std::int64_t job_id);

// The job's file suggestions by creation time, then id, followed by its
// folder suggestions in the same order, each with its file count.
[[nodiscard]] Result<std::vector<DateSuggestion>> list_date_suggestions(db::JobDatabase& db, std::int64_t job_id);

// The summary of the effective dates as they are stored now, without a
// rebuild (for a caller that has just rebuilt them).
[[nodiscard]] Result<DatesSummary> read_dates_summary(db::JobDatabase& db, std::int64_t job_id);

// Rebuilds the effective dates (which leaves them alone once the library
// build has started), then reads the summary. The first failure's text.
[[nodiscard]] Result<DatesSummary> build_dates_summary(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::repair
