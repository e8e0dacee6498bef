// What the photo games read and write in the job database: the comparison's
// groups dealt as pairs, random sample photos with their dates, and the
// person's answers kept as feedback rows and year guesses.
//
// The games never change the plan. `game_feedback` is written and never read
// back; a year guess is only a `date_suggestions` row offered for
// confirmation later.
//
// Every SQL text is fixed here; outside values (ids, years, kinds, hashes)
// travel as bound parameters only.
// Thread safety: every function works on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::review {

// The first year a photo may be dealt or guessed as: older dates are taken
// for clock faults, not real years.
inline constexpr std::int32_t kFirstGameYear = 1826;
// Largest file dealt (512 MiB): bigger ones are too slow to show.
inline constexpr std::int64_t kMaxGamePhotoBytes = std::int64_t{1} << 29;

// The condition every dealt photo meets, on the `files` row `f`: a photo
// with a content id, neither a placeholder nor a package, read without an
// error, not known to fail decoding, at most kMaxGamePhotoBytes.
extern const std::string_view kGamePhotoCondition;

// A further condition on sampled photos: SQL text fixed in our code (on
// `files f`), whose own parameters are bound from ?3 on, in order (?1 is the
// job and ?2 the pivot id of the sampling).
struct SampleCondition {
  std::string_view sql;
  std::vector<std::int64_t> params;
};

// Dated photos: a `best_date` whose first four characters, as an integer,
// lie in [first_year, last_year].
SampleCondition dated_condition(std::int32_t first_year, std::int32_t last_year);
// Undated photos without any date suggestion of the job (of any source).
SampleCondition undated_condition();

// A sampled photo and its best date as stored (none for an undated one).
struct SamplePhoto {
  std::int64_t file_id = 0;
  std::optional<std::string> best_date;
  bool operator==(const SamplePhoto&) const = default;
};

// One SplitMix64 step: advances `state` by the sequence's increment and
// gives the output mix of the new state.
std::uint64_t splitmix64_next(std::uint64_t& state);

// Up to `wanted` distinct game photos of job `job_id` that also meet
// `extra`, in draw order. Each draw picks a pivot id in [min, max] of the
// job's file ids from `state` (advanced and kept by the caller, so a second
// call continues the sequence) and takes the first qualifying photo at or
// above it, else the smallest qualifying one below it. A photo drawn again
// spends the draw; at most 4 × `wanted` draws are made; no qualifying photo
// at all ends the drawing. Each draw costs two lookups by id and nothing
// counts the qualifying photos, so a photo after a long run of ids that do
// not qualify is drawn more often than one right after another. Fails with
// the database's text, and then gives no partial sample.
[[nodiscard]] Result<std::vector<SamplePhoto>> sample_game_photos(db::JobDatabase& db, std::int64_t job_id,
                                                                  const SampleCondition& extra, std::size_t wanted,
                                                                  std::uint64_t& state);

// The job's game photo meeting `extra` with the smallest `best_date` text,
// the smaller id on a tie; none when there is no such photo.
[[nodiscard]] Result<std::optional<SamplePhoto>> oldest_game_photo(db::JobDatabase& db, std::int64_t job_id,
                                                                   const SampleCondition& extra);

// The year of a dated photo: the first four characters of `best_date` read
// as a signed integer (an optional sign, then digits only); none when they
// do not read as one.
std::optional<std::int32_t> photo_year(std::string_view best_date);

// A group the pair game may deal from, with its class word as stored.
struct TwinCandidate {
  std::int64_t group_id = 0;
  std::string class_word;
  bool operator==(const TwinCandidate&) const = default;
};

// Up to `limit` groups of job `job_id` whose class is one of the six copy
// classes (screenshot groups are never dealt), in SQLite's random order.
[[nodiscard]] Result<std::vector<TwinCandidate>> read_twin_groups(db::JobDatabase& db, std::int64_t job_id,
                                                                  std::int64_t limit);

// Up to two members of group `group_id` whose files are game photos of job
// `job_id`: the keeper first when it qualifies, then by file id.
[[nodiscard]] Result<std::vector<std::int64_t>> read_twin_members(db::JobDatabase& db, std::int64_t job_id,
                                                                  std::int64_t group_id);

// The class word of group `group_id` of job `job_id`; none when the job
// has no such group.
[[nodiscard]] Result<std::optional<std::string>> read_group_class(db::JobDatabase& db, std::int64_t job_id,
                                                                  std::int64_t group_id);

// A group member and its BLAKE3 text (none when the file has none or its
// row is gone).
struct MemberHash {
  std::int64_t file_id = 0;
  std::optional<std::string> blake3;
  bool operator==(const MemberHash&) const = default;
};

// Every member of group `group_id`, keeper first, then by file id.
[[nodiscard]] Result<std::vector<MemberHash>> read_group_member_hashes(db::JobDatabase& db, std::int64_t group_id);

// The members' file ids and BLAKE3 texts, order kept.
std::vector<std::int64_t> member_file_ids(std::span<const MemberHash> members);
std::vector<std::optional<std::string>> member_blake3s(std::span<const MemberHash> members);

// How the two writes meet another connection's lock beyond the
// connection's own busy wait: wait kBusyWaitMs and try again, at most
// kBusyAttempts times in all.
inline constexpr int kBusyAttempts = 9;
inline constexpr int kBusyWaitMs = 40;

// Inserts one `game_feedback` row, `created_at` the time of the attempt
// that succeeds. `file_ids_json` and `blake3s_json` are stored as given.
// A busy or locked database is retried as above; any other failure, or the
// last busy one, is answered with the database's text.
[[nodiscard]] Result<void> insert_game_feedback(db::JobDatabase& db, std::int64_t job_id, std::int64_t group_id,
                                                std::string_view class_word, std::string_view file_ids_json,
                                                std::string_view blake3s_json, std::string_view kind);

// Keeps `year` as the game's guess for file `file_id` of job `job_id`: one
// `date_suggestions` row of source "game_guess" per job and file, a later
// guess replacing the year, hash and time of the earlier one. Retried and
// failing as `insert_game_feedback`.
[[nodiscard]] Result<void> save_year_guess(db::JobDatabase& db, std::int64_t job_id, std::int64_t file_id,
                                           const std::optional<std::string>& blake3, std::int32_t year);

}  // namespace pm::review
