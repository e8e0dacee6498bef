/*
 * Works out one final date, time zone, position, caption and title for each kept photo or video of
 * a job and stores them in date_effective. build_effective_dates loads the files and their merge
 * values, picks a date candidate per file and gathers clock shots from the candidates. Then, in
 * one transaction, it stores the clock offsets, loads the accepted decisions and replaces the
 * job's rows. The files and candidates lists are matched by index, so neither may be sorted or
 * filtered alone. date_candidate and effective_date_for_file work on loaded values only and never
 * touch the database.
 */
#include "core/repair/effective.hpp"

#include <cmath>
#include <limits>

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/repair/clock.hpp"
#include "core/repair/row_reader.hpp"
#include "core/repair/tz.hpp"

namespace pm::repair {
namespace {

using dates::DateTime;
using dates::Precision;

// Cuts at the last slash or backslash, since paths may use either. The result is a view into
// `path` and must not outlive it; a path that ends in a separator gives an empty view.
std::string_view last_component(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Folds only A to Z. Other bytes, such as those of accented letters in UTF-8, must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_midnight(const DateTime& d) { return d.hour == 0 && d.minute == 0 && d.second == 0; }

// Trimmed, trailing NULs removed, trimmed again, lower-cased; none when empty.
std::optional<std::string> clean_identity(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = text::trim_white_space(*text);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  // The second trim removes blanks that stood before the NULs: "Canon ", padded with NULs, still
  // ends in a space after the loop.
  s = text::trim_white_space(s);
  if (s.empty()) return std::nullopt;
  return text::to_lower(s);
}

std::optional<DateTime> shift_seconds(const DateTime& d, std::int64_t seconds) {
  return dates::from_unix(dates::to_unix(d) + seconds);
}

// Whole minutes of an offset in seconds, truncated toward zero.
std::int32_t whole_minutes(std::int64_t seconds) { return static_cast<std::int32_t>(seconds / 60); }

// The sources whose dates a clock offset may move. It is asked about the candidate's source, so a
// merged date is judged by where the copy got it, and "scan_name" never qualifies.
bool is_camera_date_source(const std::optional<std::string>& s) {
  return s && (*s == "quicktime" || *s == "takeout_json" || *s == "exif_original" || *s == "exif_digitized");
}

// The first day of the decided month (January without one); none for a
// month above 12 or a date the calendar does not have.
std::optional<std::pair<DateTime, Precision>> decided_date(const YearMonth& ym) {
  if (ym.month && *ym.month > 12) return std::nullopt;
  auto d = dates::make_date_time(ym.year, ym.month.value_or(1), 1);
  if (!d) return std::nullopt;
  // 1994 with month 7 gives 1994-07-01 with month precision; 1994 alone gives 1994-01-01 with year
  // precision. The precision tells later steps that the day is only a filler.
  return std::pair{*d, ym.month ? Precision::month : Precision::year};
}

// Only decides between text and none: text that is not blank comes back with its outer white space
// intact.
std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (text && text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// read_input fetches these columns by number, so a column added or moved here must be changed
// there too. The left joins keep files that have no sidecar or no event. A file needs at least one
// of its two content keys, and one that was set aside gets no row.
constexpr std::string_view kFilesSql =
    "SELECT f.id, f.kind, f.source_id, f.rel_path, f.zip_entry, f.best_date, f.date_source, "
    "coalesce(f.date_is_utc,0), f.tz_offset_min, f.exif_dto, f.qt_date, f.is_scan, f.make, f.model, f.serial, "
    "f.gps_lat, f.gps_lon, f.gps_alt, sc.geo_lat, sc.geo_lon, sc.geo_alt, sc.description, sc.title, "
    "f.folder_name, f.album, f.collection, o.event_id "
    "FROM files f JOIN ledger l ON l.file_id=f.id AND l.outcome='kept' "
    "LEFT JOIN sidecars sc ON sc.id=f.sidecar_id "
    "LEFT JOIN organize_files o ON o.file_id=f.id "
    "WHERE f.job_id=?1 AND f.kind IN ('photo','video') AND (f.blake3 IS NOT NULL OR f.light_key IS NOT NULL) "
    "AND NOT EXISTS (SELECT 1 FROM apply_set_aside a WHERE a.file_id=f.id) "
    "ORDER BY f.id";

Result<EffectiveInput> read_input(const db::Statement& row) {
  RowReader r(row);
  EffectiveInput f;
  f.id = r.int64(0);
  f.kind = r.text(1);
  f.source_id = r.int64(2);
  f.rel_path = r.text(3);
  f.zip_entry = r.text(4);
  f.best_date = r.opt_date(5);
  f.date_source = r.opt_text(6);
  f.date_is_utc = r.int64(7) != 0;
  f.tz_offset_min = r.opt_offset(8);
  f.exif_dto = r.opt_date(9);
  f.qt_date = r.opt_date(10);
  f.is_scan = r.int64(11) != 0;
  f.make = r.opt_text(12);
  f.model = r.opt_text(13);
  f.serial = r.opt_text(14);
  {
    // Read in column order into locals first; make_position then turns an incomplete pair into no
    // position at all.
    const auto lat = r.opt_real(15), lon = r.opt_real(16), alt = r.opt_real(17);
    f.gps = make_position(lat, lon, alt);
  }
  {
    const auto lat = r.opt_real(18), lon = r.opt_real(19), alt = r.opt_real(20);
    f.sidecar_gps = make_position(lat, lon, alt);
  }
  // A blank description becomes none here, so it cannot end up as a caption. The title is kept as
  // read, because effective_date_for_file does its own blank test.
  f.sidecar_description = non_blank_text(r.opt_text(21));
  f.sidecar_title = r.opt_text(22);
  f.folder_name = r.opt_text(23);
  f.album = r.opt_text(24);
  f.collection = r.opt_text(25);
  f.event_id = r.opt_int64(26);
  // The reads above return plain values, so a bad column shows up only here; the struct must not
  // be used before this check.
  if (auto ok = r.done(); !ok) return fail(std::move(ok.error()));
  return f;
}

// Expects [lat, lon] or [lat, lon, alt]. An altitude that is not a number is dropped alone, while
// a bad latitude or longitude drops the whole position.
std::optional<Position> merged_position(const Json& v) {
  if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number()) return std::nullopt;
  std::optional<double> alt;
  if (v.size() >= 3 && v[2].is_number()) alt = v[2].get<double>();
  return make_position(v[0].get<double>(), v[1].get<double>(), alt);
}

std::optional<std::string> merged_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return non_blank_text(v.get<std::string>());
}

// Collects the dates of the files that the merge plan names as date sources. They come from the
// files table because the source word, UTC flag and zone are needed along with the date.
[[nodiscard]] Result<std::unordered_map<std::int64_t, SourceDate>> load_source_dates(db::JobDatabase& db,
                                                                                       std::int64_t job_id) {
  std::unordered_map<std::int64_t, SourceDate> out;
  auto st = db.prepare(
      "SELECT f.id, f.best_date, f.date_source, coalesce(f.date_is_utc,0), f.tz_offset_min FROM files f "
      "WHERE f.id IN (SELECT source_file_id FROM merge_plan WHERE job_id=?1 AND field='date')");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
    RowReader r(row);
    const std::int64_t id = r.int64(0);
    const auto date = r.opt_date(1);
    auto source = r.opt_text(2);
    const bool utc = r.int64(3) != 0;
    const auto tz = r.opt_offset(4);
    if (auto ok = r.done(); !ok) return ok;
    // A file that lacks either its date or its source word is left out, so load_merged_fields
    // finds nothing for it.
    if (date && source) out[id] = SourceDate{std::move(*source), *date, utc, tz};
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Folds the plan's rows into one entry per keeper. Rows come in id order, so a later row for the
// same field replaces the earlier one, even when its value does not parse and leaves none.
[[nodiscard]] Result<std::unordered_map<std::int64_t, MergedFields>> load_merged_fields(
    db::JobDatabase& db, std::int64_t job_id, const std::unordered_map<std::int64_t, SourceDate>& source_dates) {
  std::unordered_map<std::int64_t, MergedFields> out;
  auto st = db.prepare(
      "SELECT keeper_file_id, field, value, source_file_id FROM merge_plan "
      "WHERE job_id=?1 AND field IN ('date','gps','caption','title') ORDER BY id");
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
    RowReader r(row);
    const std::int64_t keeper = r.int64(0);
    const std::string field = r.text(1);
    const std::string value = r.text(2);
    const std::int64_t source = r.int64(3);
    if (auto ok = r.done(); !ok) return ok;
    // This creates the entry even if every field ends up empty, so readers must test each field
    // and not only whether the keeper is present.
    MergedFields& m = out[keeper];
    if (field == "date") {
      // The keeper's own date is already in its files row; such a plan row changes nothing.
      if (source == keeper) return {};
      const auto it = source_dates.find(source);
      m.date = it == source_dates.end() ? std::nullopt : std::optional<SourceDate>(it->second);
      return {};
    }
    // A value that does not parse counts as JSON null.
    auto parsed = parse_json(value);
    const Json v = parsed ? std::move(*parsed) : Json(nullptr);
    if (field == "gps") {
      m.gps = merged_position(v);
    } else if (field == "caption") {
      m.caption = merged_text(v);
    } else {
      m.title = merged_text(v);
    }
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// Shared by the file and folder suggestions: `sql` must select file id, year and month in that
// order and take the job id as ?1. The values are not checked here; decided_date refuses bad ones
// when they are used.
[[nodiscard]] Result<void> load_year_months(db::JobDatabase& db, std::string_view sql, std::int64_t job_id,
                                            std::unordered_map<std::int64_t, YearMonth>& into) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, job_id);
  return st->for_each_row([&](db::Statement& row) -> Result<void> {
    RowReader r(row);
    const std::int64_t file = r.int64(0);
    const std::int64_t year = r.int64(1);
    const auto month = r.opt_int64(2);
    if (auto ok = r.done(); !ok) return ok;
    into[file] = YearMonth{year, month};
    return {};
  });
}

[[nodiscard]] Result<AcceptedDecisions> load_decisions(db::JobDatabase& db, std::int64_t job_id) {
  AcceptedDecisions d;
  auto offsets =
      db.prepare("SELECT body_key, offset_seconds FROM clock_offsets WHERE job_id=?1 AND status='accepted'");
  if (!offsets) return fail(offsets.error());
  offsets->bind(1, job_id);
  auto walked = offsets->for_each_row([&](db::Statement& row) -> Result<void> {
    RowReader r(row);
    std::string key = r.text(0);
    const std::int64_t secs = r.int64(1);
    if (auto ok = r.done(); !ok) return ok;
    // Matched later by exact comparison with what body_key_of builds, so a change to that key
    // format would detach the offsets accepted so far.
    d.clock_offsets[std::move(key)] = secs;
    return {};
  });
  if (!walked) return fail(walked.error());
  // Read in id order: the last accepted suggestion of a file, and the
  // highest accepted folder of a file in several, replace the others.
  if (auto ok = load_year_months(db,
                                 "SELECT file_id, year, month FROM date_suggestions "
                                 "WHERE job_id=?1 AND status='accepted' ORDER BY id",
                                 job_id, d.suggestions);
      !ok)
    return fail(ok.error());
  if (auto ok = load_year_months(db,
                                 "SELECT ff.file_id, s.year, s.month FROM folder_date_suggestions s "
                                 "JOIN folder_date_files ff ON ff.suggestion_id=s.id "
                                 "WHERE s.job_id=?1 AND s.status='accepted' ORDER BY s.id",
                                 job_id, d.folder_dates);
      !ok)
    return fail(ok.error());
  return d;
}

[[nodiscard]] Result<void> insert_row(db::Statement& insert, std::int64_t job_id, const EffectiveDate& e) {
  // One prepared statement serves all files. SQLite needs the reset before new values are bound
  // and keeps the old bindings through it, so every parameter is bound on each call, NULLs
  // included; a skipped one would carry over the previous file's value.
  insert.reset();
  insert.bind(1, e.file_id).bind(2, job_id);
  if (e.date) {
    insert.bind_text(3, dates::format_date_time(*e.date));
  } else {
    insert.bind_null(3);
  }
  insert.bind_opt(4, e.tz_offset_min ? std::optional<std::int64_t>(*e.tz_offset_min) : std::nullopt);
  if (e.tz_source) {
    insert.bind_text(5, *e.tz_source);
  } else {
    insert.bind_null(5);
  }
  insert.bind_text(6, dates::precision_word(e.precision));
  // Joined with bare commas, as in "takeout_date,tz_gps". The summary searches for a word between
  // two commas, so a space here would hide it. No fixes give an empty string, not NULL.
  std::string fixes;
  for (auto f : e.fixes) {
    if (!fixes.empty()) fixes += ',';
    fixes += f;
  }
  insert.bind_text(7, fixes);
  if (e.gps) {
    insert.bind(8, e.gps->lat).bind(9, e.gps->lon);
    if (e.gps->alt) {
      insert.bind(10, *e.gps->alt);
    } else {
      insert.bind_null(10);
    }
    insert.bind_text(11, e.gps_from.value_or(""));
  } else {
    insert.bind_null(8).bind_null(9).bind_null(10).bind_null(11);
  }
  insert.bind_opt_text(12, e.caption).bind_opt_text(13, e.title).bind_opt_text(14, e.body_key);
  return insert.run();
}

}  // namespace

// Gives true after a rebuild and false when the stored rows were left as they are. Calling it
// again before the library build starts replaces the job's rows in full.
Result<bool> build_effective_dates(db::JobDatabase& db, std::int64_t job_id) {
  // Once the library build has started its rows are what it reads: they
  // are built once if missing, and never changed after.
  {
    auto started = db.prepare(
        "SELECT EXISTS(SELECT 1 FROM apply_runs WHERE job_id=?1), "
        "EXISTS(SELECT 1 FROM date_effective WHERE job_id=?1)");
    if (!started) return fail(started.error());
    started->bind(1, job_id);
    auto got = started->query_one([](db::Statement& r) { return r.int64(0) != 0 && r.int64(1) != 0; });
    if (!got) return fail(got.error());
    if (*got && **got) return false;
  }

  std::vector<EffectiveInput> files;
  {
    auto st = db.prepare(kFilesSql);
    if (!st) return fail(st.error());
    st->bind(1, job_id);
    auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
      auto f = read_input(row);
      if (!f) return fail(std::move(f.error()));
      files.push_back(std::move(*f));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  // Must come before load_merged_fields, which looks up each date's source file in this map.
  auto source_dates = load_source_dates(db, job_id);
  if (!source_dates) return fail(source_dates.error());
  auto merged = load_merged_fields(db, job_id, *source_dates);
  if (!merged) return fail(merged.error());

  // Hands out pointers into the map, which stay valid because nothing changes `merged` after this
  // point.
  auto merged_of = [&](std::int64_t id) -> const MergedFields* {
    const auto it = merged->find(id);
    return it == merged->end() ? nullptr : &it->second;
  };
  std::vector<DateCandidate> candidates;
  candidates.reserve(files.size());
  // One candidate for each file, in the same order: the insert loop below pairs them by index.
  for (const auto& f : files) candidates.push_back(date_candidate(f, merged_of(f.id)));
  const ClockShots shots = collect_shots(files, candidates);

  // From here on one transaction: a failure leaves the job's rows and clock
  // offsets as they were.
  auto tx = db::Transaction::begin(db);
  if (!tx) return fail(tx.error());
  // Must run before load_decisions, which reads the same clock_offsets table and has to see the
  // rows this run leaves there.
  if (auto ok = store_clock_offsets(db, job_id, shots, dates::now_unix()); !ok) return fail(ok.error());
  auto decisions = load_decisions(db, job_id);
  if (!decisions) return fail(decisions.error());
  {
    // Clears all of the job's rows, so a file that no longer qualifies loses its row instead of
    // keeping an outdated one.
    auto del = db.prepare("DELETE FROM date_effective WHERE job_id=?1");
    if (!del) return fail(del.error());
    del->bind(1, job_id);
    if (auto ok = del->run(); !ok) return fail(ok.error());
  }
  auto insert = db.prepare(
      "INSERT INTO date_effective(file_id, job_id, date, tz_offset_min, tz_source, precision, fixes, gps_lat, "
      "gps_lon, gps_alt, gps_from, caption, title, body_key) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!insert) return fail(insert.error());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto row = effective_date_for_file(files[i], candidates[i], merged_of(files[i].id), *decisions);
    if (auto ok = insert_row(*insert, job_id, row); !ok) return fail(ok.error());
  }
  // Each return above this line leaves the transaction without a commit.
  if (auto ok = tx->commit(); !ok) return fail(ok.error());
  return true;
}


// Built once on first use and kept for the life of the program, so the reference may be stored.
// The date rules take their zone lookups as an argument, so other rules can be passed in.
const ZoneRules& system_zone_rules() {
  static const ZoneRules rules{&zone_name_at, &zone_offset_at_local, &zone_offset_at_utc};
  return rules;
}

std::optional<Position> make_position(std::optional<double> lat, std::optional<double> lon,
                                      std::optional<double> alt) {
  if (!lat || !lon || !std::isfinite(*lat) || !std::isfinite(*lon)) return std::nullopt;
  // Exactly 0,0 counts as no position. A single zero is kept: 0 with 32.5 is a point on the
  // equator.
  if (*lat == 0 && *lon == 0) return std::nullopt;
  return Position{*lat, *lon, alt};
}

// A lower number is a stronger source. A missing or unknown word gets 9, so each of the six named
// sources outranks it and two such words never replace each other.
int date_source_order(const std::optional<std::string>& s) {
  if (!s) return 9;
  if (*s == "exif_original") return 0;
  if (*s == "exif_digitized") return 1;
  if (*s == "quicktime") return 2;
  if (*s == "takeout_json") return 3;
  if (*s == "file_name") return 4;
  if (*s == "folder_name") return 5;
  return 9;
}

// The stored flag decides when it is set. Otherwise a photo counts as a scan only if make, model
// and EXIF date are all missing and its path holds a scan word; a video needs the flag.
bool is_scan_like(const EffectiveInput& f) {
  if (f.is_scan) return true;
  return f.kind == "photo" && !f.make && !f.model && !f.exif_dto && dates::has_scan_word(f.path());
}

// Chooses the date a file starts from: its own, a stronger one from a merged copy, or, for a scan,
// one found in names. Clock offsets, accepted suggestions and zones come later, in
// effective_date_for_file.
DateCandidate date_candidate(const EffectiveInput& f, const MergedFields* merged) {
  DateCandidate c;
  c.date_source = f.date_source;
  c.date = f.best_date;
  c.date_is_utc = f.date_is_utc;
  c.tz_offset_min = f.tz_offset_min;
  const bool scan_like = is_scan_like(f);

  if (merged && merged->date) {
    const SourceDate& m = *merged->date;
    // A lower rank wins: a file with a quicktime date (2) takes a merged exif_original (0). A scan
    // dated by its folder (5) takes takeout_json (3) but not exif_original (0). Equal ranks keep
    // the file's own date.
    const int rank = date_source_order(m.date_source);
    // A scan's own camera dates are the scanning day: only dates its copies
    // took from the print's names or Takeout may replace them.
    if (rank < date_source_order(f.date_source) && (!scan_like || rank >= 3)) {
      // All four values move together, because the UTC flag and the zone only make sense for the
      // date they came with.
      c.date_source = m.date_source;
      c.date = m.best_date;
      c.date_is_utc = m.date_is_utc;
      c.tz_offset_min = m.tz_offset_min;
      c.fixes.push_back("merged_date");
    }
  }

  // A view into c.date_source: it must not be read again once that field is reassigned below.
  const std::string_view source = c.date_source ? std::string_view(*c.date_source) : std::string_view{};
  if (source == "file_name") {
    c.fixes.push_back("filename_date");
    // Midnight is taken to mean that the name gave a day without a time, so the precision drops to
    // day.
    c.precision = c.date && is_midnight(*c.date) ? Precision::day : Precision::second;
  } else if (source == "folder_name") {
    c.fixes.push_back("foldername_date");
    // Parsed again only to learn whether the folder names a day: one that gives just year and
    // month lowers the precision to month. The date itself is not changed.
    const auto folder = dates::parse_folder_name(f.path()).date;
    c.precision = folder && !folder->day ? Precision::month : Precision::day;
  } else if (source == "takeout_json") {
    // Takeout counts as a repair only if the file had no camera date of its own, or if it is
    // flagged as a scan, whose camera dates do not tell when the picture was taken.
    if ((!f.exif_dto && !f.qt_date) || f.is_scan) c.fixes.push_back("takeout_date");
  }

  // Reached by a scan whose date is missing or comes from the camera fields. If its names give no
  // date, the candidate stays as it was.
  if (scan_like && source != "file_name" && source != "folder_name" && source != "takeout_json") {
    if (const auto found = dates::scan_date_from_names(f.path(), f.album, f.collection)) {
      c.date = found->date;
      c.date_source = "scan_name";
      // The old zone and UTC flag belonged to the date just replaced; if kept, they would shift
      // the new one.
      c.tz_offset_min.reset();
      c.date_is_utc = false;
      c.precision = found->precision;
    }
  }
  return c;
}

// Either the maker or the model is enough, and both are trimmed before matching.
bool is_phone(const std::optional<std::string>& make, const std::optional<std::string>& model) {
  if (make && dates::phone_maker_re().matches(text::trim_white_space(*make))) return true;
  return model && dates::phone_model_re().matches(text::trim_white_space(*model));
}

// Builds "canon|eos 80d|123" from "Canon", "EOS 80D" and "123". The first bar is always written,
// so a maker alone gives "canon|" and a model alone "|eos 80d", and the two cannot be confused. A
// serial number alone is not enough for a key.
std::optional<std::string> body_key_of(const std::optional<std::string>& make,
                                       const std::optional<std::string>& model,
                                       const std::optional<std::string>& serial) {
  const auto mk = clean_identity(make);
  const auto md = clean_identity(model);
  if (!mk && !md) return std::nullopt;
  std::string key = mk.value_or("");
  key += '|';
  key += md.value_or("");
  if (const auto sn = clean_identity(serial)) {
    key += '|';
    key += *sn;
  }
  return key;
}

// Turns a candidate into the row to store. The order matters: the position is settled first
// because the zone lookup needs it, then the camera clock is corrected, then a missing date is
// filled from decisions, and only then is the zone worked out.
EffectiveDate effective_date_for_file(const EffectiveInput& f, const DateCandidate& c, const MergedFields* merged,
                                      const AcceptedDecisions& decisions, const ZoneRules& zones) {
  EffectiveDate out;
  out.file_id = f.id;

  // The file's own position wins over the sidecar's, and that over a merged one; gps_from records
  // which was used.
  if (f.gps) {
    out.gps = f.gps;
    out.gps_from = "exif";
  } else if (f.sidecar_gps) {
    out.gps = f.sidecar_gps;
    out.gps_from = "takeout_json";
  } else if (merged && merged->gps) {
    out.gps = merged->gps;
    out.gps_from = "merged";
  }

  // Scans and phones have no camera body whose clock could be off.
  const bool scan = is_scan_like(f);
  if (!scan && !is_phone(f.make, f.model)) out.body_key = body_key_of(f.make, f.model, f.serial);

  if (merged && merged->caption) {
    out.caption = merged->caption;
  } else {
    out.caption = f.sidecar_description;
  }

  if (merged && merged->title) {
    // A title that only repeats the file name is dropped, ignoring ASCII case: "IMG_1.JPG" says
    // nothing new about trip/img_1.jpg. A merged title skips this test.
    out.title = merged->title;
  } else if (f.sidecar_title && !text::trim_white_space(*f.sidecar_title).empty() &&
             !ascii_iequal(*f.sidecar_title, last_component(f.path()))) {
    out.title = f.sidecar_title;
  }

  out.date = c.date;
  out.precision = c.precision;
  out.fixes = c.fixes;

  // Before the zone: every later step sees the corrected wall clock. Dates
  // from names or decisions carry no camera clock and are never moved.
  if (out.body_key && out.date && is_camera_date_source(c.date_source)) {
    if (const auto it = decisions.clock_offsets.find(*out.body_key); it != decisions.clock_offsets.end()) {
      // The offset is added: 3600 turns 10:00 into 11:00. If the shifted time is no valid date,
      // the old one stays and no fix is recorded.
      if (const auto moved = shift_seconds(*out.date, it->second)) {
        out.date = moved;
        out.fixes.push_back("clock_offset");
      }
    }
  }

  // Decisions only fill a gap; a date found by any earlier step is never overridden by them.
  if (!out.date) {
    // An accepted suggestion that gives no date does not make way for the
    // folder date.
    if (const auto s = decisions.suggestions.find(f.id); s != decisions.suggestions.end()) {
      if (const auto d = decided_date(s->second)) {
        out.date = d->first;
        out.precision = d->second;
        out.fixes.push_back("suggestion");
      }
    } else if (const auto fd = decisions.folder_dates.find(f.id); fd != decisions.folder_dates.end()) {
      if (const auto d = decided_date(fd->second)) {
        out.date = d->first;
        out.precision = d->second;
        out.fixes.push_back("folder_date");
      }
    }
  }

  if (out.date) {
    const std::string_view own_source = c.date_source == "quicktime" ? "quicktime" : "exif";
    // Without the UTC flag the date is already local time, so this branch only adds a zone and
    // leaves the date as it is.
    if (!c.date_is_utc) {
      if (c.tz_offset_min) {
        out.tz_offset_min = c.tz_offset_min;
        out.tz_source = own_source;
      } else if (out.precision == Precision::second && out.gps) {
        if (const auto zone = zones.name_at(out.gps->lat, out.gps->lon)) {
          if (const auto secs = zones.offset_at_local(*zone, dates::to_unix(*out.date))) {
            // For example, 19800 seconds are stored as 330 minutes.
            out.tz_offset_min = whole_minutes(*secs);
            out.tz_source = "gps";
            out.fixes.push_back("tz_gps");
          }
        }
      }
    } else {
      bool zoned = false;
      // With an offset of 120, 10:00 UTC becomes 12:00 local. An offset of 0 does not settle the
      // zone, so the position is tried next. If a non-zero offset cannot be applied, the position
      // is not tried and the date stays in UTC.
      if (c.tz_offset_min && *c.tz_offset_min != 0) {
        if (const auto local = dates::add_minutes(*out.date, *c.tz_offset_min)) {
          out.date = local;
          out.tz_offset_min = c.tz_offset_min;
          out.tz_source = own_source;
          zoned = true;
        }
      } else if (out.gps) {
        if (const auto zone = zones.name_at(out.gps->lat, out.gps->lon)) {
          // The date is still UTC here, so the offset is looked up by UTC instant, unlike the
          // local lookup in the branch above.
          if (const auto secs = zones.offset_at_utc(*zone, dates::to_unix(*out.date))) {
            const std::int32_t minutes = whole_minutes(*secs);
            // The date, zone and fix are set only once the shifted date is known to be valid, so a
            // failure leaves the row untouched for the UTC fallback.
            if (const auto local = dates::add_minutes(*out.date, minutes)) {
              out.date = local;
              out.tz_offset_min = minutes;
              out.tz_source = "gps";
              out.fixes.push_back("tz_gps");
              zoned = true;
            }
          }
        }
      }
      // Neither an offset nor a position gave a local time: the date stays as it is, marked as UTC
      // with offset 0.
      if (!zoned) {
        out.tz_offset_min = 0;
        out.tz_source = "utc";
        out.fixes.push_back("tz_utc");
      }
    }
  }

  // Tested last, because the comparison needs the final date. A scan that still carries its own
  // EXIF date was not repaired and gets no mark.
  if (scan && out.date && (!f.exif_dto || *out.date != *f.exif_dto)) out.fixes.push_back("scan_date");
  return out;
}

}  // namespace pm::repair
