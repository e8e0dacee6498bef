/*
 * Runs the job database's connection layer against real SQLite files in temporary folders: exact
 * bytes in and out, the statement cache, error text, row walks, strict column readers,
 * transactions and guarded opening. Tests outside the opening group start from open_fresh, which
 * supplies the job and source rows that insert_file refers to by fixed id. The opening tests keep
 * a first connection alive while the file on disk is swapped or deleted, then check both the error
 * text and that nothing was created at a forbidden path.
 */
#include "core/db/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/fs/roots.hpp"
#include "tests/support/temp.hpp"

namespace pm::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TempDir;

// The job and the source both get id 1 because insert_file writes those ids as constants; with
// foreign keys enforced, a file row without them would be refused.
JobDatabase open_fresh(const TempDir& dir) {
  auto db = open_job_database(dir / "photo-marmix.db");
  // EXPECT and not ASSERT: the fatal macros return without a value, so they compile only in
  // functions returning void.
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE(db->exec("INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
                       "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/src')"));
  return std::move(*db);
}

// Returns the new row's id, or the error text of the prepare or the run. The pair of rel_path and
// entry must be new for source 1, or the unique key refuses the row.
Result<std::int64_t> insert_file(JobDatabase& db, std::string_view rel_path, std::string_view entry) {
  auto stmt = db.cached(
      "INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext) "
      "VALUES (1, 1, ?1, ?2, 0, 0, 'photo', 'jpg')");
  if (!stmt) return fail(stmt.error());
  // Bind errors are not looked at here. They come back from the run, as the "parameter out of
  // range" case below shows.
  stmt->bind_text(1, rel_path).bind_text(2, entry);
  auto ran = stmt->run();
  if (!ran) return fail(ran.error());
  // SQLite keeps this id per connection, so it is read right after the insert, before another
  // insert on db can replace it.
  return db.last_insert_rowid();
}

// A conversion that replaces bad bytes would turn both "caf\xe9.jpg" and "caf\xe8.jpg" into
// "caf\xef\xbf\xbd.jpg", making one name out of the first three.
TEST(JobDatabaseText, NamesAreStoredAndReadAsExactBytes) {
  TempDir dir;
  auto db = open_fresh(dir);
  // Names a disk may hold that are not UTF-8 (Latin-1, a cut sequence) and
  // what a lossy conversion would make of them: all must stay distinct.
  const std::vector<std::string> names = {
      "caf\xe9.jpg", "caf\xe8.jpg", "caf\xef\xbf\xbd.jpg", "caf\xc3\xa9.jpg", "a\xc3", "a\xc3\xc3",
      "a\xed\xa0\x80", "",  // zip members may be unnamed as far as we care
  };
  std::vector<std::int64_t> ids;
  // Only rel_path differs between these rows, so two names stored as the same bytes would already
  // fail here on the unique key.
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto id = insert_file(db, n, "");
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  // ids[i] belongs to names[i]. Comparing the id as well as the text shows that the lookup found
  // the row stored for this very name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    auto stmt = db.prepare("SELECT rel_path, id FROM files WHERE rel_path = ?1");
    stmt->bind_text(1, names[i]);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(0), names[i]);
    EXPECT_EQ(stmt->int64(1), ids[i]);
    EXPECT_FALSE(*stmt->step()) << "matched more than one row";
  }
  // The same bytes again collide with the unique key, as they must.
  auto again = insert_file(db, names[0], "");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("UNIQUE constraint failed"));
}

// The bytes are bound by reference and must outlive the statement's use; cases is declared outside
// the loop, so they do. typeof tells an empty value from NULL, which reading the bytes alone might
// not.
TEST(JobDatabaseText, BytesBoundWithoutACopyAreStoredExactly) {
  TempDir dir;
  auto db = open_fresh(dir);
  const struct {
    std::string bytes;
    bool blob;
    const char* type;
  } cases[] = {
      {"caf\xe9.jpg", false, "text"},
      {"", false, "text"},  // empty text, never NULL
      {std::string("\0\xff\x01", 3), true, "blob"},
      {"", true, "blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::to_string(c.bytes.size()));
    {
      // The inner block ends the loan. Asking for the same SQL after it therefore tests what the
      // returned statement still holds.
      auto stmt = db.cached("SELECT ?1, typeof(?1)");
      ASSERT_TRUE(stmt) << stmt.error();
      if (c.blob) stmt->bind_blob_ref(1, c.bytes);
      else stmt->bind_text_ref(1, c.bytes);
      ASSERT_TRUE(*stmt->step());
      EXPECT_EQ(c.blob ? stmt->blob(0) : stmt->text(0), c.bytes);
      EXPECT_EQ(stmt->text(1), c.type);
    }
    // Given back to the cache, the statement holds no pointer to the bytes.
    auto again = db.cached("SELECT ?1, typeof(?1)");
    // Nothing is bound this time, and SQLite reads an unbound parameter as NULL. A leftover
    // binding would answer "text" or "blob".
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->text(1), "null");
  }
}

TEST(JobDatabaseStatements, CacheHoldsSixteenAndLendsCleanStatements) {
  TempDir dir;
  auto db = open_fresh(dir);
  // Texts 0 to 19 pass through a cache of sixteen: 0 to 3 are pushed out and 4 to 19 stay, so
  // "SELECT 4" is the oldest when the loop ends.
  for (int i = 0; i < 20; ++i) {
    auto stmt = db.cached(fmt::format("SELECT {} + ?1", i));
    ASSERT_TRUE(stmt) << stmt.error();
    stmt->bind(1, 1);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->int64(0), i + 1);
  }
  EXPECT_EQ(db.cached_count(), kStatementCacheSize);
  // Least recently used goes first: "SELECT 4" was used just now, so the
  // next new statement evicts "SELECT 5", the oldest left.
  ASSERT_TRUE(db.cached("SELECT 4 + ?1"));
  // Each temporary is given back at the end of its own check, so both statements are in the cache
  // again when the list below is taken.
  ASSERT_TRUE(db.cached("SELECT 99"));
  std::vector<std::string> held;
  // This asks SQLite for the connection's live statements and does not rely on the cache's own
  // count. An evicted statement that was never finalized would still turn up here.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s))
    held.emplace_back(sqlite3_sql(s));
  EXPECT_THAT(held, ::testing::Contains("SELECT 4 + ?1"));
  EXPECT_THAT(held, ::testing::Not(::testing::Contains("SELECT 5 + ?1")));
  EXPECT_THAT(held, ::testing::Contains("SELECT 6 + ?1"));
  EXPECT_EQ(held.size(), kStatementCacheSize);

  {
    // A borrowed statement comes back without its old bindings.
    auto first = db.cached("SELECT ?1");
    first->bind(1, 42);
    ASSERT_TRUE(*first->step());
  }
  // Stays borrowed until the test ends, which is what makes the later request for the same SQL
  // overlap with it.
  auto second = db.cached("SELECT ?1");
  ASSERT_TRUE(*second->step());
  EXPECT_TRUE(second->is_null(0));

  // The same SQL used twice at once: the second is a fresh statement.
  auto nested = db.cached("SELECT ?1");
  nested->bind(1, 7);
  ASSERT_TRUE(*nested->step());
  EXPECT_EQ(nested->int64(0), 7);
  // Had both names shared one statement, this would read 7 and not NULL.
  EXPECT_TRUE(second->is_null(0));
}

TEST(JobDatabaseStatements, FailuresCarrySqliteText) {
  TempDir dir;
  auto db = open_fresh(dir);
  const struct {
    const char* name;
    const char* sql;
    int bind_index;
    const char* says;
  } cases[] = {
      {"syntax", "SELEKT 1", 0, "syntax error"},
      {"unknown table", "SELECT * FROM nowhere", 0, "no such table: nowhere"},
      {"parameter out of range", "SELECT ?1", 2, "binding parameter 2"},
      {"not null", "INSERT INTO jobs(name, created_at) VALUES (NULL, 0)", 0, "NOT NULL constraint failed: jobs.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stmt = db.prepare(c.sql);
    // The first two cases fail while SQLite compiles the text, so there is nothing to run. The
    // other two compile and fail in run.
    if (!stmt) {
      EXPECT_THAT(stmt.error(), HasSubstr(c.says));
      continue;
    }
    // SQLite numbers parameters from 1, which leaves 0 free to mean that nothing is bound.
    if (c.bind_index) stmt->bind(c.bind_index, 1);
    auto ran = stmt->run();
    ASSERT_FALSE(ran);
    EXPECT_THAT(ran.error(), HasSubstr(c.says));
  }
}

// The overflow comes from abs of the smallest 64-bit integer, whose positive counterpart does not
// fit. It is written as -9223372036854775807-1 because 9223372036854775808 is not an integer
// literal to SQLite.
TEST(JobDatabaseStatements, ForEachRowVisitsUntilTheFirstFailure) {
  TempDir dir;
  auto db = open_fresh(dir);
  // Rows 1..4; the third overflows inside SQLite when `overflow_at` is 3.
  constexpr std::string_view kRows =
      "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v+1 FROM n WHERE v<4) "
      "SELECT CASE WHEN v=?1 THEN abs(-9223372036854775807-1) ELSE v END FROM n";
  // seen includes a row the callback refuses, but not one whose step fails. So refusing row 2 and
  // overflowing at row 3 both give {1, 2}, by different routes.
  const struct {
    const char* name;
    int overflow_at;      // 0: no failing step
    int refuse_at;        // 0: the row callback never fails
    bool bad_binding;
    std::vector<std::int64_t> seen;
    const char* says;     // empty: success
  } cases[] = {
      {"every row in order", 0, 0, false, {1, 2, 3, 4}, ""},
      {"a failing row ends the walk", 0, 2, false, {1, 2}, "refused 2"},
      {"a failing step ends the walk", 3, 0, false, {1, 2}, "integer overflow"},
      {"a binding error comes before any row", 0, 0, true, {}, "binding parameter 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stmt = db.prepare(kRows);
    ASSERT_TRUE(stmt) << stmt.error();
    // v starts at 1, so a bound 0 matches no row and nothing overflows. refuse_at uses 0 in the
    // same way.
    stmt->bind(1, c.overflow_at);
    // kRows has a single parameter, so index 2 is out of range. The error waits for the walk,
    // which must report it before calling back.
    if (c.bad_binding) stmt->bind(2, 1);
    std::vector<std::int64_t> seen;
    auto walked = stmt->for_each_row([&](const Statement& row) -> Result<void> {
      // Recorded before the refusal is decided, so the refused row counts as visited.
      seen.push_back(row.int64(0));
      if (row.int64(0) == c.refuse_at) return fail(fmt::format("refused {}", c.refuse_at));
      return {};
    });
    EXPECT_EQ(seen, c.seen);
    if (std::string_view(c.says).empty()) {
      EXPECT_TRUE(walked) << walked.error();
    } else {
      ASSERT_FALSE(walked);
      EXPECT_THAT(walked.error(), HasSubstr(c.says));
    }
  }
  // A callback without a result sees every row too.
  auto stmt = db.prepare(kRows);
  stmt->bind(1, 0);
  std::int64_t sum = 0;
  ASSERT_TRUE(stmt->for_each_row([&](const Statement& row) { sum += row.int64(0); }));
  EXPECT_EQ(sum, 10);
}

TEST(JobDatabaseStatements, StrictReadersNameTheStorageClass) {
  TempDir dir;
  auto db = open_fresh(dir);
  // One column of each class. SQLite's plain integer read would turn 'x' into 0 and 2.5 into 2;
  // the strict readers must report an error for these.
  auto stmt = db.prepare("SELECT 1 AS a, 'x' AS b, NULL AS c, 2.5 AS d");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->strict_int64(0), 1);
  EXPECT_EQ(*stmt->strict_text(1), "x");
  EXPECT_EQ(stmt->strict_int64(1).error(), "Invalid column type Text at index: 1, name: b");
  EXPECT_EQ(stmt->strict_text(2).error(), "Invalid column type Null at index: 2, name: c");
  EXPECT_EQ(stmt->strict_int64(3).error(), "Invalid column type Real at index: 3, name: d");
}

TEST(JobDatabaseTransaction, DroppedTransactionRollsBack) {
  TempDir dir;
  auto db = open_fresh(dir);
  {
    // Never committed, so leaving the block has to undo the insert.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(insert_file(db, "gone.jpg", ""));
  }
  {
    // SQLite refuses a BEGIN inside another transaction, so this one also depends on the first
    // having really ended.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(insert_file(db, "kept.jpg", ""));
    ASSERT_TRUE(tx->commit());
  }
  auto stmt = db.prepare("SELECT group_concat(rel_path) FROM files");
  ASSERT_TRUE(*stmt->step());
  // group_concat joins every name in the table, so a surviving "gone.jpg" would show in the text.
  EXPECT_EQ(stmt->text(0), "kept.jpg");
}

// Start-up opens (and alone may create) the database; what happens to the
// file afterwards must never lead a later opening through a link or make a
// fresh empty file. The first connection stays open throughout, as the
// command connection does.
TEST(JobDatabaseOpen, LaterOpeningsRefuseLinksAndNeverCreate) {
  namespace fs = std::filesystem;
  struct Where {
    fs::path dir, data, db, elsewhere, other;
  };
  enum class Change { kNothing, kLinkToMissing, kLinkToOtherDatabase, kDataFolderLink, kDeleted };
  // kSqliteStepAfterCheck calls connect directly. It stands for a change that lands after the
  // guard has looked, when only SQLite's own opening is left to refuse.
  enum class Opening { kGuarded, kSecondConnection, kSqliteStepAfterCheck, kGuardedOutside };
  const struct {
    const char* name;
    Change change;
    Opening opening;
    const char* says;
    // A member pointer, because the real paths exist only once each case has made its temporary
    // folder.
    fs::path Where::*must_not_exist;
    const char* suffix;  // appended to that path
  } cases[] = {
      {"file swapped for a link to a missing file", Change::kLinkToMissing, Opening::kGuarded,
       "target is a symlink", &Where::elsewhere, "/x.db"},
      {"file swapped for a link, met by a job's second connection", Change::kLinkToMissing,
       Opening::kSecondConnection, "target is a symlink", &Where::elsewhere, "/x.db"},
      {"file swapped for a link between the check and SQLite", Change::kLinkToMissing,
       Opening::kSqliteStepAfterCheck, "unable to open", &Where::elsewhere, "/x.db"},
      {"file swapped for a link to another database", Change::kLinkToOtherDatabase, Opening::kSecondConnection,
       "target is a symlink", &Where::other, "-wal"},
      {"data folder swapped for a link", Change::kDataFolderLink, Opening::kGuarded, "outside the writable roots",
       &Where::elsewhere, "/photo-marmix.db"},
      {"file deleted after start-up", Change::kDeleted, Opening::kGuarded, "the file is missing", &Where::db, ""},
      {"file deleted, met by a job's second connection", Change::kDeleted, Opening::kSecondConnection,
       "the file is missing", &Where::db, ""},
      {"file deleted between the check and SQLite", Change::kDeleted, Opening::kSqliteStepAfterCheck,
       "unable to open", &Where::db, ""},
      {"a database outside the writable roots", Change::kNothing, Opening::kGuardedOutside,
       "outside the writable roots", &Where::other, "-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Where w{dir.path(), dir / "data", dir / "data/photo-marmix.db", dir / "elsewhere",
                  dir / "elsewhere/other.db"};
    fs::create_directories(w.elsewhere);
    // Closed again at once: SQLite removes its log then, so a later opening
    // of it would show as a new "-wal" file.
    ASSERT_TRUE(open_job_database(w.other));
    ASSERT_FALSE(fs::exists(w.other.native() + "-wal"));
    auto roots = new_writable_roots(w.data);
    ASSERT_TRUE(roots) << roots.error();
    // The only opening of w.db that may create it. first lives to the end of the case, and
    // reopen_job_database works from it.
    auto first = open_job_database(*roots, w.db, IfMissing::kCreate);
    ASSERT_TRUE(first) << first.error();

    // Removing a path that does not exist returns false and does not throw, so absent side files
    // do no harm.
    const auto remove_database = [&] {
      for (const char* end : {"", "-wal", "-shm"}) fs::remove(w.db.native() + end);
    };
    switch (c.change) {
      case Change::kNothing: break;
      case Change::kLinkToMissing:
        remove_database();
        fs::create_symlink(w.elsewhere / "x.db", w.db);
        break;
      case Change::kLinkToOtherDatabase:
        // This target is a real database, so its existence proves nothing; the case looks for a
        // new "-wal" beside it instead.
        remove_database();
        fs::create_symlink(w.other, w.db);
        break;
      case Change::kDataFolderLink:
        // w.db now leads to elsewhere/photo-marmix.db, which does not exist. A file created
        // through the linked folder would appear there.
        fs::rename(w.data, w.dir / "data.moved");
        fs::create_directory_symlink(w.elsewhere, w.data);
        break;
      case Change::kDeleted: remove_database(); break;
    }

    // The placeholder text matches none of the expected messages, so a case that opened nothing
    // would fail.
    Result<JobDatabase> opened = fail("not opened");
    switch (c.opening) {
      case Opening::kGuarded: opened = open_job_database(*roots, w.db); break;
      case Opening::kSecondConnection: opened = reopen_job_database(*first); break;
      case Opening::kSqliteStepAfterCheck: opened = JobDatabase::connect(w.db, IfMissing::kFail); break;
      case Opening::kGuardedOutside: opened = open_job_database(*roots, w.other); break;
    }
    // Checked while opened is still alive: closing a wrongly opened database would remove its
    // "-wal" and hide the trace. The suffix is joined as text, since path's / operator would let
    // "/x.db" replace the whole path.
    EXPECT_FALSE(fs::exists(fs::path((w.*c.must_not_exist).native() + c.suffix)));
    if (opened) {
      ADD_FAILURE() << "opened";
      continue;
    }
    EXPECT_THAT(opened.error(), HasSubstr(c.says));
    // The prefix is expected from the guarded entry points only; a direct connect is not held to
    // it.
    if (c.opening != Opening::kSqliteStepAfterCheck) {
      EXPECT_THAT(opened.error(), StartsWith("opening the job database: "));
    }
  }
}

// The connection a job opens beside another reaches the same file.
TEST(JobDatabaseOpen, SecondConnectionSeesTheFirstOnesRows) {
  TempDir dir;
  auto roots = new_writable_roots(dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  auto first = open_job_database(*roots, dir / "data/photo-marmix.db", IfMissing::kCreate);
  ASSERT_TRUE(first) << first.error();
  // Runs outside any transaction, so the row is committed at once and another connection can see
  // it.
  ASSERT_TRUE(first->exec("INSERT INTO jobs(id, name, created_at) VALUES (4, 'library', 0)"));
  auto second = reopen_job_database(*first);
  ASSERT_TRUE(second) << second.error();
  auto job = second->query_int64("SELECT id FROM jobs");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(*job, std::optional<std::int64_t>(4));

  // Without the guarded opening there is nothing to open again by.
  auto bare = JobDatabase::connect(dir / "data/photo-marmix.db", IfMissing::kFail);
  ASSERT_TRUE(bare) << bare.error();
  auto again = reopen_job_database(*bare);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("not opened by the guard"));
}

}  // namespace
}  // namespace pm::db
