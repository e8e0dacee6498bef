/*
 * Picks random or oldest photos and copy groups out of the job database and writes the players'
 * answers back. Sampling turns steps of the caller's SplitMix64 state into pivot ids and looks up
 * a photo by id from there, so nothing has to count or shuffle the photos. The SQL fragments share
 * one numbering, which the queries and `bind_extra` must both keep: ?1 the job, ?2 the pivot, ?3
 * on the further condition. Reads hand a failure straight back, while the two writes go through
 * `with_busy_retry`.
 */
#include "core/review/game_data.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/dates/date_time.hpp"

namespace pm::review {
namespace {

// An odd step: added again and again modulo 2^64, it takes the state through every 64-bit value
// before one repeats.
constexpr std::uint64_t kSplitMixIncrement = 0x9E3779B97F4A7C15ULL;

// Starts at ?3 even where the query has no ?2, as in `oldest_game_photo`, so that one condition
// text fits both kinds of query.
void bind_extra(db::Statement& st, const SampleCondition& extra) {
  int index = 3;
  for (const std::int64_t v : extra.params) st.bind(index++, v);
}

// Runs `attempt` until it succeeds, fails for a reason other than another
// connection's lock, or has been tried kBusyAttempts times.
template <typename Attempt>
Result<void> with_busy_retry(db::JobDatabase& db, Attempt&& attempt) {
  // With 9 attempts there are at most 8 waits of 40 ms, 320 ms of sleeping in all; the ninth
  // failure returns without a wait.
  for (int n = 1;; ++n) {
    auto done = attempt();
    if (done) return {};
    if (!db.last_failure_busy() || n >= kBusyAttempts) return done;
    std::this_thread::sleep_for(std::chrono::milliseconds(kBusyWaitMs));
  }
}

}  // namespace

// The literal 536870912 is 2^29 and must stay equal to kMaxGamePhotoBytes. The text needs the
// `files` row under the alias `f`. A decode_ok of NULL passes as not yet known, but a NULL size
// fails the comparison and leaves the photo out.
const std::string_view kGamePhotoCondition =
    "f.kind='photo' AND (f.blake3 IS NOT NULL OR f.light_key IS NOT NULL) AND f.is_placeholder=0 "
    "AND f.is_package=0 AND f.error IS NULL AND (f.decode_ok IS NULL OR f.decode_ok=1) AND f.size<=536870912";

// Both years are included, and a first year above the last matches nothing. SQLite's CAST takes
// the leading digits and ignores the rest, so it accepts texts that `photo_year` refuses: "19x4"
// counts as year 19 here and as none there.
SampleCondition dated_condition(std::int32_t first_year, std::int32_t last_year) {
  return {"f.best_date IS NOT NULL AND CAST(substr(f.best_date,1,4) AS INTEGER) BETWEEN ?3 AND ?4",
          {first_year, last_year}};
}

// Because suggestions of any source exclude a photo, one that got a guess through
// `save_year_guess` is no longer drawn with this condition.
SampleCondition undated_condition() {
  return {"f.best_date IS NULL AND NOT EXISTS (SELECT 1 FROM date_suggestions d WHERE d.job_id=f.job_id AND "
          "d.file_id=f.id)",
          {}};
}

// The sum wraps modulo 2^64. Only the sum is kept in `state`; the mixing works on a copy, so the
// sequence depends on nothing but the starting state.
std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += kSplitMixIncrement;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

Result<std::vector<SamplePhoto>> sample_game_photos(db::JobDatabase& db, std::int64_t job_id,
                                                    const SampleCondition& extra, std::size_t wanted,
                                                    std::uint64_t& state) {
  std::vector<SamplePhoto> sample;
  if (wanted == 0) return sample;
  auto range = db.prepare("SELECT min(id), max(id) FROM files WHERE job_id=?1");
  if (!range) return fail(std::move(range.error()));
  range->bind(1, job_id);
  auto bounds = range->query_one([](const db::Statement& r) {
    return std::pair(r.opt_int64(0), r.opt_int64(1));
  });
  if (!bounds) return fail(std::move(bounds.error()));
  // An aggregate over no rows still gives one row, with NULL in both columns, so a job without
  // files is caught by the two inner tests.
  if (!*bounds || !(*bounds)->first || !(*bounds)->second) return sample;
  const std::int64_t min_id = *(*bounds)->first;
  const std::int64_t max_id = *(*bounds)->second;
  // In unsigned arithmetic: max − min may exceed what a signed 64-bit value
  // holds when ids span the whole range.
  const std::uint64_t diff = static_cast<std::uint64_t>(max_id) - static_cast<std::uint64_t>(min_id);
  // The span is at least 1, so the modulo below is always defined. For ids 5 to 9 the difference
  // is 4 and the span 5, and z % 5 gives pivots 5 to 9. A difference above the signed maximum
  // gives span 1, which makes min_id the pivot of every draw.
  const std::uint64_t span =
      max_id > min_id && diff <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? diff + 1 : 1;

  // NOT INDEXED forbids the table's named indexes but still allows lookup by rowid. The query can
  // then walk up from the pivot and stop at the first match, where an index on another column
  // could mean collecting and sorting the matches first.
  const std::string base = fmt::format(
      "SELECT f.id, f.best_date FROM files f NOT INDEXED WHERE f.job_id=?1 AND {} AND {}", kGamePhotoCondition,
      extra.sql);
  auto at_or_above = db.prepare(base + " AND f.id>=?2 ORDER BY f.id LIMIT 1");
  if (!at_or_above) return fail(std::move(at_or_above.error()));
  auto below = db.prepare(base + " AND f.id<?2 ORDER BY f.id LIMIT 1");
  if (!below) return fail(std::move(below.error()));
  // Job and condition values are bound once. The draws only rebind ?2 after a reset, which in
  // SQLite keeps the other bindings.
  for (db::Statement* st : {&*at_or_above, &*below}) {
    st->bind(1, job_id);
    bind_extra(*st, extra);
  }
  // Held at the largest size_t when four times `wanted` would overflow; 10 wanted photos allow 40
  // draws.
  const std::size_t draws = wanted > std::numeric_limits<std::size_t>::max() / 4
                                ? std::numeric_limits<std::size_t>::max()
                                : wanted * 4;
  for (std::size_t draw = 0; draw < draws && sample.size() < wanted; ++draw) {
    const std::uint64_t z = splitmix64_next(state);
    // Added in unsigned arithmetic so that negative ids work too: min_id -3 with offset 5 gives 2.
    const auto pivot = static_cast<std::int64_t>(static_cast<std::uint64_t>(min_id) + z % span);
    std::optional<SamplePhoto> found;
    // The two queries split the ids at the pivot, so a miss in both proves that no photo
    // qualifies. With qualifying ids 4 and 9, pivot 6 finds 9, and pivot 10 finds nothing above
    // and wraps round to 4.
    for (db::Statement* st : {&*at_or_above, &*below}) {
      st->reset();
      st->bind(2, pivot);
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (*row) {
        found = SamplePhoto{st->int64(0), st->opt_text(1)};
        break;
      }
    }
    if (!found) break;  // nothing qualifies at all
    bool drawn = false;
    for (const auto& p : sample) drawn = drawn || p.file_id == found->file_id;
    if (!drawn) sample.push_back(std::move(*found));
  }
  return sample;
}

// Dates are compared as text, and SQLite sorts NULL first. Unless `extra` demands a date, an
// undated photo would therefore win.
Result<std::optional<SamplePhoto>> oldest_game_photo(db::JobDatabase& db, std::int64_t job_id,
                                                     const SampleCondition& extra) {
  auto st = db.prepare(fmt::format(
      "SELECT f.id, f.best_date FROM files f WHERE f.job_id=?1 AND {} AND {} ORDER BY f.best_date, f.id LIMIT 1",
      kGamePhotoCondition, extra.sql));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id);
  bind_extra(*st, extra);
  return st->query_one([](const db::Statement& r) { return SamplePhoto{r.int64(0), r.opt_text(1)}; });
}

// "2019-07-01" gives 2019, "-12" gives -12 and "987" gives 987. An empty text, a lone sign or
// "19-0" gives none. At most four digits are read, so the value cannot overflow.
std::optional<std::int32_t> photo_year(std::string_view best_date) {
  // Characters, not bytes: a non-ASCII byte among the first four can only
  // belong to a character that is no digit, so the text does not read.
  const std::string_view head = best_date.substr(0, 4);
  std::size_t i = 0;
  bool negative = false;
  if (!head.empty() && (head[0] == '+' || head[0] == '-')) {
    negative = head[0] == '-';
    i = 1;
  }
  if (i == head.size()) return std::nullopt;
  std::int32_t value = 0;
  for (; i < head.size(); ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    value = value * 10 + (head[i] - '0');
  }
  return negative ? -value : value;
}

// The limit applies after shuffling, so any matching group can be among the results; SQLite takes
// a negative limit as no limit. A group returned here may still have fewer than two dealable
// photos, which only `read_twin_members` shows.
Result<std::vector<TwinCandidate>> read_twin_groups(db::JobDatabase& db, std::int64_t job_id, std::int64_t limit) {
  auto st = db.prepare(
      "SELECT id, class FROM analysis_groups WHERE job_id=?1 AND class IN "
      "('duplicate','same_photo','resaved','smaller_copy','burst','lookalike') ORDER BY random() LIMIT ?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind(2, limit);
  std::vector<TwinCandidate> out;
  auto walked = st->for_each_row(
      [&](const db::Statement& r) { out.push_back(TwinCandidate{r.int64(0), std::string(r.text(1))}); });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

// Fewer than two ids come back when members fail the photo condition or belong to another job, so
// the caller must check the size before dealing a pair. The SQL text is the same on each call,
// which lets the cached statement be used again.
Result<std::vector<std::int64_t>> read_twin_members(db::JobDatabase& db, std::int64_t job_id,
                                                    std::int64_t group_id) {
  auto st = db.cached(fmt::format(
      "SELECT m.file_id FROM analysis_members m JOIN files f ON f.id=m.file_id WHERE m.group_id=?1 AND f.job_id=?2 "
      "AND {} ORDER BY m.is_keeper DESC, m.file_id LIMIT 2",
      kGamePhotoCondition));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, group_id).bind(2, job_id);
  std::vector<std::int64_t> out;
  auto walked = st->for_each_row([&](const db::Statement& r) { out.push_back(r.int64(0)); });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

Result<std::optional<std::string>> read_group_class(db::JobDatabase& db, std::int64_t job_id,
                                                    std::int64_t group_id) {
  auto st = db.prepare("SELECT class FROM analysis_groups WHERE id=?1 AND job_id=?2");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, group_id).bind(2, job_id);
  return st->query_one([](const db::Statement& r) { return std::string(r.text(0)); });
}

// The LEFT JOIN keeps a member whose file row is gone, with no hash. There is no job test here,
// unlike in `read_group_class`.
Result<std::vector<MemberHash>> read_group_member_hashes(db::JobDatabase& db, std::int64_t group_id) {
  auto st = db.prepare(
      "SELECT m.file_id, f.blake3 FROM analysis_members m LEFT JOIN files f ON f.id=m.file_id WHERE m.group_id=?1 "
      "ORDER BY m.is_keeper DESC, m.file_id");
  if (!st) return fail(std::move(st.error()));
  st->bind(1, group_id);
  std::vector<MemberHash> out;
  auto walked =
      st->for_each_row([&](const db::Statement& r) { out.push_back(MemberHash{r.int64(0), r.opt_text(1)}); });
  if (!walked) return fail(std::move(walked.error()));
  return out;
}

std::vector<std::int64_t> member_file_ids(std::span<const MemberHash> members) {
  std::vector<std::int64_t> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.file_id);
  return out;
}

// A missing hash keeps its place as none, so entry i here belongs to entry i of `member_file_ids`
// for the same members.
std::vector<std::optional<std::string>> member_blake3s(std::span<const MemberHash> members) {
  std::vector<std::optional<std::string>> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(m.blake3);
  return out;
}

Result<void> insert_game_feedback(db::JobDatabase& db, std::int64_t job_id, std::int64_t group_id,
                                  std::string_view class_word, std::string_view file_ids_json,
                                  std::string_view blake3s_json, std::string_view kind) {
  // Preparing is part of the attempt because a lock can already stop SQLite there, when it reads
  // the schema.
  return with_busy_retry(db, [&]() -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO game_feedback(job_id, group_id, class, file_ids, blake3s, kind, created_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7)");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id)
        .bind(2, group_id)
        .bind_text(3, class_word)
        .bind_text(4, file_ids_json)
        .bind_text(5, blake3s_json)
        .bind_text(6, kind)
        .bind(7, dates::now_unix());
    return st->run();
  });
}

// The upsert needs a unique index on (job_id, file_id, source); without one SQLite refuses the
// statement. A guess without a hash clears the hash stored by the earlier guess.
Result<void> save_year_guess(db::JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                             const std::optional<std::string>& blake3, std::int32_t year) {
  return with_busy_retry(db, [&]() -> Result<void> {
    auto st = db.prepare(
        "INSERT INTO date_suggestions(job_id, file_id, blake3, year, source, created_at) "
        "VALUES (?1,?2,?3,?4,'game_guess',?5) ON CONFLICT(job_id, file_id, source) "
        "DO UPDATE SET year=excluded.year, blake3=excluded.blake3, created_at=excluded.created_at");
    if (!st) return fail(std::move(st.error()));
    st->bind(1, job_id).bind(2, file_id).bind_opt_text(3, blake3).bind(4, year).bind(5, dates::now_unix());
    return st->run();
  });
}

}  // namespace pm::review
