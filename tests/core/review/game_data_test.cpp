// The games' data: which photos qualify, the random sample, years, and the
// busy retry of the two writes.
#include "core/review/game_data.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::review {
namespace {

using ::testing::HasSubstr;

// What one SplitMix64 draw adds to the state. Starting from 0, the state divided by this is the
// number of draws made, which the tests use to count them.
constexpr std::uint64_t kIncrement = 0x9E3779B97F4A7C15ULL;

// A fresh job database of its own for each case.
struct Scratch {
  // Declared before db, so the connection is destroyed before its directory.
  test::TempDir dir;
  db::JobDatabase db;
  Scratch() {
    auto opened = db::open_job_database(dir / "jobs.db");
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(opened) << opened.error();
    if (opened) db = std::move(*opened);
  }
};

// A file row with a chosen id: what the sampling's pivots are drawn over.
void put_file(db::JobDatabase& db, std::int64_t id, test::FileRow row, const char* error = nullptr) {
  // The job id doubles as the source id. This runs again for each file of a job, so add_source has
  // to accept a repeat.
  test::add_source(db, row.job_id, row.job_id, fmt::format("/src{}", row.job_id));
  row.source_id = row.job_id;
  row.rel_path = fmt::format("f{}.jpg", id);
  const std::int64_t made = test::add_file(db, row);
  // The id is changed after the insert because add_file hands out its own. Callers must pick an id
  // that is still free.
  auto st = db.prepare("UPDATE files SET id=?1, error=?2 WHERE id=?3");
  ASSERT_TRUE(st) << st.error();
  st->bind(1, id).bind(3, made);
  if (error) st->bind_text(2, error);
  else st->bind_null(2);
  ASSERT_TRUE(st->run());
}

// The baseline that qualifies for the games: it has a content hash and leaves the other fields at
// their defaults. Cases change one property at a time from here.
test::FileRow photo(std::int64_t job = 1) {
  test::FileRow r;
  r.job_id = job;
  r.blake3 = "h";
  return r;
}

test::FileRow dated(std::string best_date) {
  test::FileRow r = photo();
  r.best_date = std::move(best_date);
  return r;
}

std::vector<std::int64_t> ids(const std::vector<SamplePhoto>& sample) {
  std::vector<std::int64_t> out;
  for (const auto& p : sample) out.push_back(p.file_id);
  return out;
}

// A condition that is true for every row and binds no values, so just the built-in rules for game
// photos decide.
const SampleCondition kAny{"1", {}};

TEST(SplitMix64, MatchesTheReferenceSequenceFromZero) {
  std::uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(splitmix64_next(state), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(splitmix64_next(state), 0x06C45D188009454FULL);
  EXPECT_EQ(splitmix64_next(state), 0xF88BB8A8724C81ECULL);
  // Four draws advance the state by exactly four increments, with unsigned wrap-around; the output
  // mixing never feeds back into it.
  EXPECT_EQ(state, 4 * kIncrement);
}

// From state 0 the pivots over ids 10..50 (span 41) are 33, 39, 11, 49, 18,
// 29, 23, 41, 50, 17, 30, 41: id 10 is never a pivot, so it is drawn only by
// a wrap below a pivot past the last qualifying photo.
TEST(GameSample, DrawsFromAFixedStateInOrder) {
  // A pivot picks the first qualifying id at or above it. With ids 10, 11 and 50, pivots 33 and 39
  // both give 50 and pivot 11 gives 11, so two photos cost three draws. When 50 is a video it
  // still widens the range but cannot be picked: 33 and 39 wrap to 10, then 11 gives 11.
  const struct {
    const char* name;
    std::vector<std::pair<std::int64_t, test::FileRow>> files;
    std::size_t wanted;
    std::vector<std::int64_t> sample;
    // Capped at four times the number wanted: asking for 3 spends at most 12, even if fewer photos
    // are found. With no file in the job there is no range to draw from, so it stays 0.
    std::uint64_t draws;  // state steps spent
  } cases[] = {
      {"ids 10, 11 and 50: the long gap before 50 draws it first",
       {{10, photo()}, {11, photo()}, {50, photo()}, {100, photo(2)}},
       2,
       {50, 11},
       3},
      {"at most four draws per photo wanted, repeats spent",
       {{10, photo()}, {11, photo()}, {50, photo()}, {100, photo(2)}},
       3,
       {50, 11},
       12},
      {"a pivot past the last photo wraps to the smallest id below it",
       {{10, photo()}, {11, photo()}, {50, [] { auto r = photo(); r.kind = "video"; return r; }()}},
       2,
       {10, 11},
       3},
      {"equal min and max: one photo, every later draw spent", {{10, photo()}}, 3, {10}, 12},
      {"no file of the job: nothing drawn", {{100, photo(2)}}, 2, {}, 0},
      {"no file qualifies: one draw ends it",
       {{10, [] { auto r = photo(); r.kind = "video"; return r; }()}, {11, [] { auto r = photo(); r.is_placeholder = 1; return r; }()}},
       2,
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch t;
    auto& conn = t.db;
    for (const auto& [id, row] : c.files) put_file(conn, id, row);
    std::uint64_t state = 0;
    auto sample = sample_game_photos(conn, 1, kAny, c.wanted, state);
    ASSERT_TRUE(sample) << sample.error();
    // The order matters too, since photos are returned as they were drawn and not sorted by id.
    EXPECT_EQ(ids(*sample), c.sample);
    EXPECT_EQ(state, c.draws * kIncrement) << "the state is handed back advanced by every draw";
  }
}

TEST(GameSample, OnlyGamePhotosAreDrawn) {
  // Takes the baseline photo and applies one change, so a case that is not drawn points to that
  // single property.
  const auto with = [](std::function<void(test::FileRow&)> change) {
    auto r = photo();
    change(r);
    return r;
  };
  // The size limit is inclusive: 1 << 29 is 536870912 bytes and still qualifies, while one more
  // byte does not. A decode_ok of 0 excludes the photo, whereas 1 or the untouched default lets it
  // through.
  const struct {
    const char* name;
    test::FileRow row;
    const char* error;
    bool drawn;
  } cases[] = {
      {"photo with a BLAKE3", photo(), nullptr, true},
      {"photo with only a light key", with([](auto& r) { r.light_key = "lk"; }), nullptr, true},
      {"no content id", with([](auto& r) { r.blake3.reset(); r.light_key.reset(); }), nullptr, false},
      {"video", with([](auto& r) { r.kind = "video"; }), nullptr, false},
      {"cloud placeholder", with([](auto& r) { r.is_placeholder = 1; }), nullptr, false},
      {"package", with([](auto& r) { r.is_package = 1; }), nullptr, false},
      {"read error", photo(), "EIO", false},
      {"decoded", with([](auto& r) { r.decode_ok = 1; }), nullptr, true},
      {"failed to decode", with([](auto& r) { r.decode_ok = 0; }), nullptr, false},
      {"exactly 512 MiB", with([](auto& r) { r.size = std::int64_t{1} << 29; }), nullptr, true},
      {"one byte over 512 MiB", with([](auto& r) { r.size = (std::int64_t{1} << 29) + 1; }), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch t;
    auto& conn = t.db;
    put_file(conn, 7, c.row, c.error);
    // With a single file the id range is 7 to 7, so every pivot is 7 and the starting state has no
    // effect on the result.
    std::uint64_t state = 1;
    auto sample = sample_game_photos(conn, 1, kAny, 1, state);
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(ids(*sample), c.drawn ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{});
  }
}

// Dated and undated are not opposites. A date of 1825 or 2027 is outside the game's years but is
// still a date, so the photo falls in neither group. An undated photo also drops out once its job
// has a suggestion for it, whatever the suggestion's source.
TEST(GameSample, DatedAndUndatedConditionsBindTheirYears) {
  // The current year passed in as 2026: 1825 and the year after are out.
  const struct {
    const char* name;
    test::FileRow row;
    bool suggestion;  // a date suggestion of the job (another source than the game's)
    bool dated, undated;
  } cases[] = {
      {"1825", dated("1825-12-31 23:59:59"), false, false, false},
      {"1826", dated("1826-01-01 00:00:00"), false, true, false},
      {"the current year", dated("2026-12-31 23:59:59"), false, true, false},
      {"the year after", dated("2027-01-01 00:00:00"), false, false, false},
      {"undated", photo(), false, false, true},
      {"undated with a suggestion", photo(), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch t;
    auto& conn = t.db;
    put_file(conn, 7, c.row);
    if (c.suggestion) {
      ASSERT_TRUE(conn.exec("INSERT INTO date_suggestions(job_id, file_id, year, source, created_at) "
                            "VALUES (1, 7, 1990, 'folder', 0)"));
    }
    // A suggestion of another job for the same id hides nothing.
    ASSERT_TRUE(conn.exec("INSERT INTO date_suggestions(job_id, file_id, year, source, created_at) "
                         "VALUES (2, 7, 1990, 'game_guess', 0)"));
    const auto only7 = [](bool yes) { return yes ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{}; };
    // Shared by both samples below; with one file in the job the pivot is the same from any state.
    std::uint64_t state = 0;
    auto in_dated = sample_game_photos(conn, 1, dated_condition(kFirstGameYear, 2026), 1, state);
    ASSERT_TRUE(in_dated) << in_dated.error();
    EXPECT_EQ(ids(*in_dated), only7(c.dated));
    auto in_undated = sample_game_photos(conn, 1, undated_condition(), 1, state);
    ASSERT_TRUE(in_undated) << in_undated.error();
    EXPECT_EQ(ids(*in_undated), only7(c.undated));
    // Uses the same condition as the dated sample, so both must agree on whether the photo is in
    // range.
    auto oldest = oldest_game_photo(conn, 1, dated_condition(kFirstGameYear, 2026));
    ASSERT_TRUE(oldest) << oldest.error();
    EXPECT_EQ(oldest->has_value(), c.dated);
  }
}

TEST(GameSample, OldestIsTheSmallestDateTheSmallerIdOnATie) {
  Scratch t;
  auto& conn = t.db;
  put_file(conn, 5, dated("1990-01-01 00:00:00"));
  put_file(conn, 9, dated("1950-06-01 00:00:00"));
  // Ties with id 9 on the date and is inserted after it, so insertion order cannot produce the
  // expected answer.
  put_file(conn, 3, dated("1950-06-01 00:00:00"));
  put_file(conn, 2, dated("1825-01-01 00:00:00"));  // older, but out of range
  auto oldest = oldest_game_photo(conn, 1, dated_condition(kFirstGameYear, 2026));
  ASSERT_TRUE(oldest) << oldest.error();
  ASSERT_TRUE(*oldest);
  EXPECT_EQ(**oldest, (SamplePhoto{3, "1950-06-01 00:00:00"}));
}

// At most four characters are read, sign included: "+200-01-01" gives 200 and "-001" gives -1. A
// shorter text is read as far as it goes, so "19" is year 19. A letter among the four, a leading
// space or a sign without digits gives no year.
TEST(PhotoYear, ReadsTheFirstFourCharactersAsASignedInteger) {
  const struct {
    const char* best_date;
    std::optional<std::int32_t> year;
  } cases[] = {
      {"2001-05-06 07:08:09", 2001}, {"1826", 1826},         {"+200-01-01", 200}, {"-001", -1},
      {"19", 19},                    {"20x1-01-01", {}},     {"", {}},            {"-", {}},
      {" 2001", {}},                 {"\xd9\xa1\xd9\xa9", {}},  // Arabic-Indic digits read as no year
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.best_date);
    EXPECT_EQ(photo_year(c.best_date), c.year);
  }
}

// The two writes meet a second connection's write lock. The writer's own busy
// wait is set to nothing, so every attempt meets the lock at once.
TEST(GameWriteRetry, BusyWritesWaitAndTryAgainOtherFailuresEndAtOnce) {
  using Write = std::function<Result<void>(db::JobDatabase&)>;
  // Both writes go through the same three scenarios, and the table name is used to count rows and
  // to provoke a failure that is not a lock.
  const struct {
    const char* name;
    Write write;
    const char* table;
  } writers[] = {
      {"feedback",
       [](db::JobDatabase& db) { return insert_game_feedback(db, 1, 4, "burst", "[1,2]", "[\"a\",null]", "same"); },
       "game_feedback"},
      {"year guess", [](db::JobDatabase& db) { return save_year_guess(db, 1, 7, "h7", 1990); }, "date_suggestions"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    const auto rows = [&](db::JobDatabase& db) {
      return *db.query_int64(fmt::format("SELECT count(*) FROM {}", w.table));
    };
    {
      SCOPED_TRACE("lock released after the first busy attempt: a retry succeeds");
      Scratch t;
      auto& conn = t.db;
      // A second connection to the same database file, needed because a connection does not block
      // itself.
      auto other = db::reopen_job_database(conn);
      ASSERT_TRUE(other) << other.error();
      // Takes the write lock at once, where a plain BEGIN would wait until the first write.
      ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
      // The other writer lets go as soon as the first attempt finds the lock
      // taken (and SQLite gives up at once), so the retry's outcome does not
      // hang on thread scheduling.
      struct Release {
        db::JobDatabase* other;
        int busy_calls = 0;
      } release{&*other};
      // Replaces the connection's busy timeout, as SQLite keeps one busy handler per connection.
      // Returning 0 tells SQLite to stop waiting and report busy, so the next attempt has to come
      // from the retry in the code under test.
      sqlite3_busy_handler(
          conn.handle(),
          [](void* ctx, int) -> int {
            auto* r = static_cast<Release*>(ctx);
            // Commits on the other connection, not on the one whose handler is running.
            if (r->busy_calls++ == 0) (void)r->other->exec("COMMIT");
            return 0;
          },
          &release);
      auto written = w.write(conn);
      // The handler holds a pointer to release, which is destroyed before the connection, so it
      // must be taken off first.
      sqlite3_busy_handler(conn.handle(), nullptr, nullptr);
      // One call means that the first attempt met the lock and the retry did not.
      EXPECT_EQ(release.busy_calls, 1);
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(rows(conn), 1);
    }
    {
      SCOPED_TRACE("lock held throughout: nine attempts, then the busy text");
      Scratch t;
      auto& conn = t.db;
      // With no waiting inside SQLite, the time measured below comes from the pauses between
      // attempts.
      sqlite3_busy_timeout(conn.handle(), 0);
      auto other = db::reopen_job_database(conn);
      ASSERT_TRUE(other) << other.error();
      ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
      const auto start = std::chrono::steady_clock::now();
      auto written = w.write(conn);
      const auto waited = std::chrono::steady_clock::now() - start;
      // Ends the other transaction before the assertions, so the lock is gone however they turn
      // out.
      ASSERT_TRUE(other->exec("ROLLBACK"));
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error(), HasSubstr("locked"));
      // A lower bound of 320 ms, since sleeping may take longer than asked but not less.
      EXPECT_GE(waited, std::chrono::milliseconds(8 * 40)) << "eight waits between nine attempts";
      EXPECT_EQ(rows(conn), 0);
    }
    {
      SCOPED_TRACE("any other failure: no retry");
      Scratch t;
      auto& conn = t.db;
      // Makes the write fail for a reason that waiting cannot cure.
      ASSERT_TRUE(conn.exec(fmt::format("DROP TABLE {}", w.table)));
      const auto start = std::chrono::steady_clock::now();
      auto written = w.write(conn);
      const auto waited = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(written);
      EXPECT_THAT(written.error(), HasSubstr("no such table"));
      // Finishing in less than the 320 ms of a full round of waits shows that the failure did not
      // go through all the retries.
      EXPECT_LT(waited, std::chrono::milliseconds(8 * 40));
    }
  }
}

}  // namespace
}  // namespace pm::review
