/*
 * Guards and reports the stored results of date repair for one job. Before a decision is stored, a
 * caller can ask here whether dates are still open, whether a year and month are in range, and
 * which row a suggestion id means. The ids that list_date_suggestions prints are the ones
 * parse_suggestion_id takes apart, so the two must change together. The summary only counts what
 * date_effective and the suggestion tables hold, so its numbers are as fresh as the last rebuild.
 * A failed statement ends the call and its text goes back to the caller.
 */
#include "core/repair/decisions.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "core/dates/date_time.hpp"
#include "core/db/accessors.hpp"
#include "core/repair/effective.hpp"

namespace pm::repair {
namespace {

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  // from_chars accepts no leading "+", so it is cut off by hand: "+12" is parsed as "12".
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars takes a "-" of its own: after a "+" it would make "+-5" a number.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // A parse that stops early is refused too: "12x" leaves ptr at the "x", and an overflow is
  // reported in ec.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// `condition` is pasted into the SQL as it stands, so it must be text fixed in the code, and ?1 is
// the only parameter that gets a value.
Result<std::uint64_t> count(db::JobDatabase& db, std::int64_t job_id, std::string_view condition) {
  auto st = db.prepare(fmt::format("SELECT count(*) FROM date_effective WHERE job_id=?1 AND {}", condition));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto n = st->query_one([](const db::Statement& r) { return r.int64(0); });
  if (!n) return fail(std::move(n.error()));
  // A missing row or a negative number gives 0, so the cast to unsigned cannot wrap.
  return static_cast<std::uint64_t>(*n && **n > 0 ? **n : 0);
}

// The condition that `fixes` holds `word` as a whole item. The words are
// fixed in our code, never outside input.
std::string has_fix(std::string_view word) { return fmt::format("instr(',' || fixes || ',', ',{},') > 0", word); }

Result<std::vector<ClockOffset>> read_clock_offsets(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare(
      "SELECT body_key, make, model, serial, offset_seconds, support, files, status FROM clock_offsets "
      "WHERE job_id=?1 ORDER BY files DESC, body_key");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  std::vector<ClockOffset> out;
  auto walked = st->for_each_row([&](const db::Statement& r) {
    // The values fill ClockOffset by position: the column order of the SELECT and the field order
    // of the struct must stay the same.
    out.push_back(ClockOffset{std::string(r.text(0)), r.opt_text(1), r.opt_text(2), r.opt_text(3), r.int64(4),
                              r.int64(5), r.int64(6), std::string(r.text(7))});
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

}  // namespace

std::optional<SuggestionId> parse_suggestion_id(std::string_view id) {
  const auto colon = id.find(':');
  // This test comes first because it proves that id[0] exists and that substr(2) is in range:
  // "g:12" gives row 12 of the file suggestions, while "", "12" and "gg:1" stop here.
  if (colon != 1 || (id[0] != 'g' && id[0] != 'f')) return std::nullopt;
  const auto row = parse_decimal(id.substr(2));
  if (!row) return std::nullopt;
  return SuggestionId{id[0] == 'f', *row};
}

Result<void> ensure_dates_open(db::JobDatabase& db, std::int64_t job_id) {
  auto st = db.prepare("SELECT EXISTS(SELECT 1 FROM apply_runs WHERE job_id=?1)");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto started = st->query_one([](const db::Statement& r) { return r.int64(0) != 0; });
  if (!started) return fail(std::move(started.error()));
  if (*started && **started) return fail(std::string(kDatesApplyStartedText));
  return {};
}

// The upper bound is read from the clock on each call, so a year refused in December can pass in
// January.
Result<void> check_suggested_date(std::int64_t year, std::optional<std::int64_t> month) {
  if (year < kFirstSuggestedYear || year > dates::current_year())
    return fail(fmt::format("Date out of range: {}-{}", year, month.value_or(1)));
  if (month && (*month < 1 || *month > 12)) return fail(fmt::format("Date out of range: {}-{}", year, *month));
  return {};
}

Result<std::optional<std::int64_t>> find_folder_suggestion(db::JobDatabase& db, std::int64_t job_id,
                                                           std::string_view folder) {
  auto st = db.prepare("SELECT id FROM folder_date_suggestions WHERE job_id=?1 AND folder=?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, folder);
  auto id = st->query_one([](const db::Statement& r) { return r.int64(0); });
  if (!id) return fail(std::move(id.error()));
  // An empty optional inside a successful result means that no row matched; only a database error
  // is a failure.
  return *id;
}

Result<void> bump_dates_rev(db::JobDatabase& db, std::int64_t job_id) {
  auto old = db::get_setting(db, job_id, db::kSettingDatesRev);
  if (!old) return fail(std::move(old.error()));
  const auto rev = *old ? parse_decimal(**old) : std::nullopt;
  // "41" becomes 42, "-3" becomes -2 and "abc" becomes 1. The comparison with the maximum runs
  // before the addition, which would otherwise overflow.
  const std::int64_t next = rev && *rev < std::numeric_limits<std::int64_t>::max() ? *rev + 1 : 1;
  return db::put_setting(db, job_id, db::kSettingDatesRev, fmt::format("{}", next));
}

Result<std::vector<DateSuggestion>> list_date_suggestions(db::JobDatabase& db, std::int64_t job_id) {
  std::vector<DateSuggestion> out;
  {
    auto st = db.prepare(
        "SELECT id, source, file_id, year, month, status FROM date_suggestions WHERE job_id=?1 "
        "ORDER BY created_at, id");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id);
    auto walked = st->for_each_row([&](const db::Statement& r) {
      // A file suggestion covers exactly one file, so its count is the constant 1 and its folder
      // stays empty.
      out.push_back(DateSuggestion{fmt::format("g:{}", r.int64(0)), std::string(r.text(1)), r.int64(2), std::nullopt,
                                   r.int64(3), r.opt_int64(4), std::string(r.text(5)), 1});
    });
    if (!walked) return fail(std::move(walked.error()));
  }
  // The subquery keeps a folder suggestion without files in the list, with a count of 0; a plain
  // join would drop it.
  auto st = db.prepare(
      "SELECT s.id, s.folder, s.year, s.month, s.status, "
      "(SELECT count(*) FROM folder_date_files f WHERE f.suggestion_id=s.id) "
      "FROM folder_date_suggestions s WHERE s.job_id=?1 ORDER BY s.created_at, s.id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto walked = st->for_each_row([&](const db::Statement& r) {
    out.push_back(DateSuggestion{fmt::format("f:{}", r.int64(0)), "folder", std::nullopt, std::string(r.text(1)),
                                 r.int64(2), r.opt_int64(3), std::string(r.text(4)), r.int64(5)});
  });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<DatesSummary> read_dates_summary(db::JobDatabase& db, std::int64_t job_id) {
  DatesSummary s;
  // Writes the field only when the count succeeded, and passes the error on otherwise.
  const auto tally = [&](std::uint64_t& field, const std::string& condition) -> Result<void> {
    auto n = count(db, job_id, condition);
    if (!n) return fail(std::move(n.error()));
    field = *n;
    return {};
  };
  if (auto r = tally(s.takeout_dates_repaired, has_fix("takeout_date")); !r) return fail(std::move(r.error()));
  // The parentheses are needed because count() puts "job_id=?1 AND" in front: without them the OR
  // would also count tz_utc rows of other jobs.
  if (auto r = tally(s.timezones_fixed, fmt::format("({} OR {})", has_fix("tz_gps"), has_fix("tz_utc"))); !r)
    return fail(std::move(r.error()));
  // These files are already part of timezones_fixed, so the two numbers must not be added up.
  if (auto r = tally(s.timezones_from_gps, has_fix("tz_gps")); !r) return fail(std::move(r.error()));
  auto offsets = read_clock_offsets(db, job_id);
  if (!offsets) return fail(std::move(offsets.error()));
  s.clock_offsets = std::move(*offsets);
  if (auto r = tally(s.undated, "date IS NULL"); !r) return fail(std::move(r.error()));
  auto suggestions = list_date_suggestions(db, job_id);
  if (!suggestions) return fail(std::move(suggestions.error()));
  s.suggestions = std::move(*suggestions);
  if (auto r = tally(s.scans_dated, has_fix("scan_date")); !r) return fail(std::move(r.error()));
  // count() reads only date_effective, so this table needs its own statement. A NULL method is not
  // counted either, since NULL<>'none' is not true in SQL.
  auto st = db.prepare("SELECT count(*) FROM metadata_enriched WHERE job_id=?1 AND method<>'none'");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  auto enriched = st->query_one([](const db::Statement& r) { return r.int64(0); });
  if (!enriched) return fail(std::move(enriched.error()));
  s.enriched = static_cast<std::uint64_t>(*enriched && **enriched > 0 ? **enriched : 0);
  return s;
}

// Whether the rebuild wrote rows or left them alone makes no difference here: both are successes,
// and the summary is read from what is stored.
Result<DatesSummary> build_dates_summary(db::JobDatabase& db, std::int64_t job_id) {
  auto rebuilt = build_effective_dates(db, job_id);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return read_dates_summary(db, job_id);
}

}  // namespace pm::repair
