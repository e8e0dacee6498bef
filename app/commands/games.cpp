/*
 * Deals copy pairs and photos to the games and stores what the player answers. The two dealing
 * commands only read, and may return fewer items than asked for; the two answering commands check
 * the group or file against the current job before they write. All four read their arguments first
 * and then hold the connection in a local guard until they return. Errors from arguments, state or
 * the lock pass through as they are, and later ones go through log_io_error.
 */
#include "app/commands/games.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/state.hpp"
#include "core/dates/date_time.hpp"
#include "core/review/game_data.hpp"

namespace pm::app {
namespace {

// The UTC calendar year of `unix_secs` (1970 for a clock before 1970).
std::int32_t utc_year(std::int64_t unix_secs) {
  // A time that from_unix cannot turn into a date also falls back to 1970.
  const auto dt = dates::from_unix(unix_secs);
  return dt ? dt->year : 1970;
}

Json game_photo_json(std::int64_t file_id, std::int32_t year) {
  Json j = Json::object();
  j["file_id"] = file_id;
  j["year"] = year;
  return j;
}

// The photo's GamePhoto, or none when its year does not read.
std::optional<Json> dated_photo_json(const review::SamplePhoto& p) {
  // A photo without a best date gives none as well, so callers need a single test for both cases.
  if (!p.best_date) return std::nullopt;
  const auto year = review::photo_year(*p.best_date);
  if (!year) return std::nullopt;
  return game_photo_json(p.file_id, *year);
}

Result<Json> game_twins(Call& c) {
  auto count = c.args().uint32("count");
  if (!count) return fail(std::move(count.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  // A count over the limit is cut, not refused: 500 asks for 200.
  const std::uint32_t n = std::min(*count, kMaxGameDeal);
  Json out = Json::array();
  // Zero is answered only after the lock, so a lock failure is still reported for an empty deal.
  if (n == 0) return out;
  // Three candidates per pair wanted: groups whose other members are videos
  // or placeholders give no pair.
  auto groups = review::read_twin_groups(**db, (*s)->job_id, std::int64_t{3} * n);
  if (!groups) return fail(log_io_error(groups.error()));
  for (const auto& g : *groups) {
    // Stops as soon as enough pairs are found. If too many candidates drop out, the list simply
    // stays shorter: for n = 2, six groups of which five are unusable give one pair.
    if (out.size() >= n) break;
    auto members = review::read_twin_members(**db, (*s)->job_id, g.group_id);
    if (!members) return fail(log_io_error(members.error()));
    // A pair needs exactly two members that are different files; a group of three is skipped, not
    // cut down to two.
    if (members->size() != 2 || (*members)[0] == (*members)[1]) continue;
    Json twin = Json::object();
    twin["group_id"] = g.group_id;
    twin["class"] = g.class_word;
    twin["a"] = (*members)[0];
    twin["b"] = (*members)[1];
    out.push_back(std::move(twin));
  }
  return out;
}

Result<Json> game_photos(Call& c) {
  auto dated = c.args().uint32("dated");
  if (!dated) return fail(std::move(dated.error()));
  auto undated = c.args().uint32("undated");
  if (!undated) return fail(std::move(undated.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));

  // One reading of the clock gives both the seed and the year, so the two
  // never disagree across a year's turn.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 would give a negative count, which would wrap to a huge unsigned seed;
  // it becomes 0, and the year below falls back to 1970 by the same test.
  std::uint64_t state = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  const std::int32_t year =
      utc_year(nanos < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // Built once and used for both the sample and the oldest photo, so the two follow the same range
  // of years.
  const auto dated_condition = review::dated_condition(review::kFirstGameYear, year);

  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  const std::int64_t job = (*s)->job_id;
  auto dated_sample = review::sample_game_photos(**db, job, dated_condition, std::min(*dated, kMaxGameDeal), state);
  if (!dated_sample) return fail(log_io_error(dated_sample.error()));
  auto undated_sample =
      review::sample_game_photos(**db, job, review::undated_condition(), std::min(*undated, kMaxGameDeal), state);
  if (!undated_sample) return fail(log_io_error(undated_sample.error()));
  // Searched over the whole job, so the oldest photo need not be among those dealt.
  auto oldest = review::oldest_game_photo(**db, job, dated_condition);
  if (!oldest) return fail(log_io_error(oldest.error()));

  Json dated_list = Json::array();
  // A photo whose year does not read is dropped here, after the draw, so this list can be shorter
  // than the sample.
  for (const auto& p : *dated_sample)
    if (auto j = dated_photo_json(p)) dated_list.push_back(std::move(*j));
  Json undated_list = Json::array();
  for (const auto& p : *undated_sample) undated_list.push_back(p.file_id);
  Json out = Json::object();
  out["dated"] = std::move(dated_list);
  out["undated"] = std::move(undated_list);
  // No oldest photo and one with an unreadable year both end as null; the key is present either
  // way.
  std::optional<Json> oldest_json = *oldest ? dated_photo_json(**oldest) : std::nullopt;
  out["oldest"] = oldest_json ? std::move(*oldest_json) : Json(nullptr);
  return out;
}

Result<Json> game_feedback(Call& c) {
  auto group_id = c.args().int64("groupId");
  if (!group_id) return fail(std::move(group_id.error()));
  auto kind = c.args().text("kind");
  if (!kind) return fail(std::move(kind.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  // Exactly as given: " same" or "Same" is a fault of the caller, not an answer.
  if (*kind != "same" && *kind != "not_same") return fail(log_io_error(fmt::format("Unknown feedback: {}", *kind)));
  const std::int64_t job = (*s)->job_id;
  // Also serves as the check that the group belongs to this job. It has to come first, because the
  // member query below takes only the group id.
  auto class_word = review::read_group_class(**db, job, *group_id);
  if (!class_word) return fail(log_io_error(class_word.error()));
  if (!*class_word) return fail(log_io_error(fmt::format("no group {}", *group_id)));
  auto members = review::read_group_member_hashes(**db, *group_id);
  if (!members) return fail(log_io_error(members.error()));
  Json ids = Json::array();
  for (const auto id : review::member_file_ids(*members)) ids.push_back(id);
  Json hashes = Json::array();
  // A missing hash is stored as null, not left out, so the list keeps one entry per hash returned.
  for (const auto& h : review::member_blake3s(*members)) hashes.push_back(h ? Json(*h) : Json(nullptr));
  // dump_json never throws: a damaged hash text is stored in its lossy form.
  auto inserted = review::insert_game_feedback(**db, job, *group_id, **class_word, dump_json(ids), dump_json(hashes),
                                               *kind);
  if (!inserted) return fail(log_io_error(inserted.error()));
  return Json(nullptr);
}

Result<Json> game_suggest_year(Call& c) {
  auto file_id = c.args().int64("fileId");
  if (!file_id) return fail(std::move(file_id.error()));
  auto year = c.args().int32("year");
  if (!year) return fail(std::move(year.error()));
  auto s = c.state();
  if (!s) return fail(std::move(s.error()));
  auto db = lock_db(**s);
  if (!db) return fail(std::move(db.error()));
  // Both ends are allowed. The upper one is taken from the clock on each call, so the current year
  // is a valid guess.
  if (*year < review::kFirstGameYear || *year > dates::current_year())
    return fail(log_io_error(fmt::format("Year out of range: {}", *year)));
  const std::int64_t job = (*s)->job_id;
  // Only whether a date exists matters here, so its text is not kept; the hash is carried along to
  // be saved with the guess.
  struct FileDate {
    bool dated = false;
    std::optional<std::string> blake3;
  };
  Result<std::optional<FileDate>> file;
  {
    // Finalized before the write: it holds no read open meanwhile.
    auto st = (*db)->prepare("SELECT best_date, blake3 FROM files WHERE id=?1 AND job_id=?2");
    if (!st) return fail(log_io_error(st.error()));
    st->bind(1, *file_id).bind(2, job);
    file = st->query_one([](const db::Statement& r) { return FileDate{!r.is_null(0), r.opt_text(1)}; });
  }
  if (!file) return fail(log_io_error(file.error()));
  if (!*file) return fail(log_io_error(fmt::format("no file {}", *file_id)));
  // A guess is only taken for a photo without a date, so it never competes with one already
  // stored.
  if ((*file)->dated) return fail(log_io_error("This photo already has a date."));
  auto saved = review::save_year_guess(**db, job, *file_id, (*file)->blake3, *year);
  if (!saved) return fail(log_io_error(saved.error()));
  return Json(nullptr);
}

}  // namespace

void register_game_commands(CommandTable& table) {
  table.add("game_twins", Mode::async, game_twins);
  table.add("game_photos", Mode::async, game_photos);
  table.add("game_feedback", Mode::async, game_feedback);
  table.add("game_suggest_year", Mode::async, game_suggest_year);
}

}  // namespace pm::app
