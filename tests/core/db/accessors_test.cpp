/*
 * Runs the settings, ledger, library and file-hash accessors against a real SQLite database file.
 * The fixture opens it in a temporary directory and seeds it before each test, so no test relies
 * on rows left by another. Rows are also read or planted with plain SQL, to check what is stored
 * apart from what the accessors report, and to set up states they cannot write. The last test adds
 * a second connection and a trace callback, so that a competing write lands in the middle of
 * record_file_blake3.
 */
#include "core/db/accessors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "tests/support/temp.hpp"

namespace pm::db {
namespace {

using ::testing::HasSubstr;
using test::TempDir;

// A job database with job 1 (and job 2), one source and files 1 to 4.
class Accessors : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on an unopened database. Parent rows go
  // in before the rows that point at them, ids are fixed because tests name them by number, and
  // blake3 is left out so that it starts as NULL.
  void SetUp() override {
    auto opened = open_job_database(dir_ / "photo-marmix.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.exec(
        "INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0), (2, 'other', 0);"
        "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/src');"
        "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext) VALUES"
        " (1, 1, 1, 'a.jpg', 1, 0, 'photo', 'jpg'), (2, 1, 1, 'b.jpg', 1, 0, 'photo', 'jpg'),"
        " (3, 1, 1, 'c.jpg', 1, 0, 'photo', 'jpg'), (4, 1, 1, 'd.jpg', 1, 0, 'photo', 'jpg');"));
  }

  // Returns the first column of the first row, so it also serves for one-row queries that are not
  // counts, such as a job_id or an IS NULL test.
  std::int64_t count(const char* sql) {
    auto stmt = db_.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    EXPECT_TRUE(*stmt->step());
    return stmt->int64(0);
  }

  // Declared before db_ and so destroyed after it: the connection goes before the directory object
  // that its file was opened under.
  TempDir dir_;
  JobDatabase db_;
};

TEST_F(Accessors, SettingsAreKeyedByJobAndKey) {
  // Applied in order, as the second application-wide row must replace the first. The lone byte
  // \xe9 is not valid UTF-8, so a store that repaired text would fail here.
  const struct {
    std::int64_t job;
    const char* key;
    std::string value;
  } writes[] = {
      {kAppWideJob, "onboarded", "0"},
      {kAppWideJob, "onboarded", "1"},  // last write wins
      {1, "onboarded", "job one's own"},
      {1, "library", "/media/disk/Library \xe9"},  // bytes kept
      {2, "library", ""},
  };
  for (const auto& w : writes) ASSERT_TRUE(put_setting(db_, w.job, w.key, w.value));
  const struct {
    const char* name;
    std::int64_t job;
    const char* key;
    // nullopt means no row, which has to stay distinct from a stored empty value.
    std::optional<std::string> want;
  } reads[] = {
      {"application-wide", kAppWideJob, "onboarded", "1"},
      {"same key, job's row", 1, "onboarded", "job one's own"},
      {"exact bytes", 1, "library", "/media/disk/Library \xe9"},
      {"empty value is a value", 2, "library", ""},
      {"missing row", 2, "onboarded", std::nullopt},
      {"keys are case-sensitive", kAppWideJob, "Onboarded", std::nullopt},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    auto got = get_setting(db_, r.job, r.key);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, r.want);
  }
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE job_id=0 AND key='onboarded'"), 1);
}

TEST_F(Accessors, LedgerOutcomeWordsRoundTripExactly) {
  const struct {
    const char* text;
    std::optional<LedgerOutcome> want;
  } cases[] = {
      {"kept", LedgerOutcome::kept},
      {"duplicate_of", LedgerOutcome::duplicate_of},
      {"merged_into", LedgerOutcome::merged_into},
      {"set_aside", LedgerOutcome::set_aside},
      {"unreadable", LedgerOutcome::unreadable},
      {"skipped_non_media", LedgerOutcome::skipped_non_media},
      {"skipped", LedgerOutcome::skipped},
      {"Kept", std::nullopt},
      {"kept ", std::nullopt},
      {"", std::nullopt},
      {"duplicate-of", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ledger_outcome(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(ledger_outcome_text(*c.want), c.text);
    }
  }
}

TEST_F(Accessors, RecordOutcomeReplacesEverythingButTheJob) {
  // The first record sets a target path and the second does not, so a NULL path afterwards proves
  // that the old value was cleared, not merged. The second also passes job 2, yet the row must
  // stay with job 1.
  ASSERT_TRUE(record_outcome(db_, 1, 1, LedgerOutcome::kept, "first", std::nullopt, "/lib/a.jpg"));
  ASSERT_TRUE(record_outcome(db_, 2, 1, LedgerOutcome::duplicate_of, "same bytes", 2, std::nullopt));
  auto entry = load_outcome(db_, 1);
  ASSERT_TRUE(entry) << entry.error();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->outcome, LedgerOutcome::duplicate_of);
  EXPECT_EQ((*entry)->reason, "same bytes");
  EXPECT_EQ((*entry)->target_file_id, 2);
  EXPECT_EQ(count("SELECT count(*) FROM ledger"), 1);
  EXPECT_EQ(count("SELECT job_id FROM ledger WHERE file_id=1"), 1);
  EXPECT_EQ(count("SELECT target_path IS NULL FROM ledger WHERE file_id=1"), 1);

  const struct {
    const char* name;
    const char* stored;  // nullptr: no row
    std::optional<LedgerOutcome> want;
  } reads[] = {
      {"newer build's word reads as skipped", "quarantined", LedgerOutcome::skipped},
      {"capitalised word reads as skipped", "Kept", LedgerOutcome::skipped},
      {"no row", nullptr, std::nullopt},
  };
  // File 1 already has a row, so the cases use files 2, 3 and 4. The unknown words go in by SQL
  // because record_outcome takes the enum and cannot express them.
  std::int64_t file = 2;
  for (const auto& r : reads) {
    SCOPED_TRACE(r.name);
    if (r.stored) {
      auto stmt = db_.prepare("INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, ?1, ?2)");
      stmt->bind(1, file).bind_text(2, r.stored);
      ASSERT_TRUE(stmt->run());
    }
    auto got = load_outcome(db_, file);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->has_value(), r.want.has_value());
    if (*got && r.want) {
      EXPECT_EQ((*got)->outcome, *r.want);
    }
    ++file;
  }
  // The ledger points at real files.
  auto dangling = record_outcome(db_, 1, 99, LedgerOutcome::kept, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(dangling);
  EXPECT_THAT(dangling.error(), HasSubstr("FOREIGN KEY constraint failed"));
}

TEST_F(Accessors, LibraryFilesAreNeverReplaced) {
  ASSERT_TRUE(insert_library_file(db_, 1, 1, "2019/2019-07-14 Trip/a.jpg", "b3a", 10));
  // The extra file's path sits in a different table from the copies, and library_path_taken has to
  // look in both.
  ASSERT_TRUE(db_.exec(
      "INSERT INTO library_extras(job_id, dest_path, file_id, kind, blake3, size)"
      " VALUES (1, '2019/2019-07-14 Trip/a.jpg.xmp', 1, 'xmp_sidecar', 'b3x', 5)"));
  const struct {
    const char* name;
    std::int64_t job, file;
    const char* path;
    const char* says;
  } inserts[] = {
      {"same file again", 1, 1, "other.jpg", "UNIQUE constraint failed: library_files.file_id"},
      {"same path again", 1, 2, "2019/2019-07-14 Trip/a.jpg", "UNIQUE constraint failed"},
      {"unknown file", 1, 99, "x.jpg", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : inserts) {
    SCOPED_TRACE(c.name);
    auto r = insert_library_file(db_, c.job, c.file, c.path, "b3", 1);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.says));
  }
  EXPECT_EQ(*library_path_of_file(db_, 1), "2019/2019-07-14 Trip/a.jpg");
  EXPECT_EQ(*library_path_of_file(db_, 2), std::nullopt);

  // Paths belong to a job and compare by exact case: the same path is free for job 2, and trip
  // does not match Trip.
  const struct {
    const char* name;
    std::int64_t job;
    const char* path;
    bool taken;
  } lookups[] = {
      {"a copy", 1, "2019/2019-07-14 Trip/a.jpg", true},
      {"only an extra file", 1, "2019/2019-07-14 Trip/a.jpg.xmp", true},
      {"another job", 2, "2019/2019-07-14 Trip/a.jpg", false},
      {"letter case differs", 1, "2019/2019-07-14 trip/a.jpg", false},
      {"free", 1, "2019/b.jpg", false},
  };
  for (const auto& c : lookups) {
    SCOPED_TRACE(c.name);
    auto taken = library_path_taken(db_, c.job, c.path);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, c.taken);
  }
}

TEST_F(Accessors, RecordedHashIsNeverOverwritten) {
  const std::string h1(64, 'a'), h2(64, 'b');
  ASSERT_TRUE(db_.exec("UPDATE files SET blake3='" + h1 + "' WHERE id=2"));
  // File 2 already holds h1, and the cases run in order on the same rows: the refused h2 must
  // leave h1 stored.
  const struct {
    const char* name;
    std::int64_t file;
    std::string value;
    const char* says;  // nullptr: succeeds
    std::string stored_after;
  } cases[] = {
      {"fills a NULL", 1, h1, nullptr, h1},
      {"same value again", 2, h1, nullptr, h1},
      {"different value", 2, h2, "file 2: BLAKE3 bbbb", h1},
      {"no such file", 99, h1, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record_file_blake3(db_, c.file, c.value);
    // This case fails although its says is null, and there is no row to read back, so it is
    // checked apart.
    if (c.file == 99) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "no file 99");
      continue;
    }
    if (c.says) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), HasSubstr(c.says));
      EXPECT_THAT(r.error(), HasSubstr("differs from the recorded " + h1));
    } else {
      EXPECT_TRUE(r) << r.error();
    }
    auto stmt = db_.prepare("SELECT blake3 FROM files WHERE id=?1");
    stmt->bind(1, c.file);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->text(0), c.stored_after);
  }
}

// Handed by pointer to the trace callback. The other connection is borrowed, and fired both limits
// the write to one time and lets the test see that it took place.
struct RaceHook {
  JobDatabase* other = nullptr;
  std::string sql;
  bool fired = false;
};

// Runs the other connection's write the moment our guarded UPDATE starts,
// before it takes any lock: the window between our read and our update.
int race_on_update(unsigned, void* ctx, void* stmt, void*) {
  auto* hook = static_cast<RaceHook*>(ctx);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  // Recognises the statement by its opening text, so rewording the UPDATE in record_file_blake3
  // stops the hook from firing; the ASSERT on hook.fired then fails the test instead of letting it
  // pass without a race.
  if (!hook->fired && sql && std::string_view(sql).starts_with("UPDATE files SET blake3")) {
    hook->fired = true;
    EXPECT_TRUE(hook->other->exec(hook->sql));
  }
  return 0;
}

TEST_F(Accessors, HashStoredByAnotherConnectionMeanwhileIsCompared) {
  auto other = open_job_database(dir_ / "photo-marmix.db");
  ASSERT_TRUE(other) << other.error();
  const std::string theirs(64, 'c'), ours(64, 'd');
  const struct {
    const char* name;
    std::string stored_meanwhile;
    bool ok;
  } cases[] = {
      {"a different hash", theirs, false},
      {"the same hash", ours, true},
  };
  // Moves on to a new file for each case, because both need a hash that is still NULL at the
  // start.
  std::int64_t file = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RaceHook hook{&*other, fmt::format("UPDATE files SET blake3='{}' WHERE id={}", c.stored_meanwhile, file)};
    sqlite3_trace_v2(db_.handle(), SQLITE_TRACE_STMT, race_on_update, &hook);
    auto r = record_file_blake3(db_, file, ours);
    // Tracing ends before hook goes out of scope, since SQLite holds a bare pointer to it.
    sqlite3_trace_v2(db_.handle(), 0, nullptr, nullptr);
    ASSERT_TRUE(hook.fired);
    // The hash is NULL at first, the other connection then stores one, and the guarded update must
    // not overwrite it. What decides is the value found there: ours against a stored theirs is an
    // error, ours against ours a success.
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(r.error(), HasSubstr("differs from the recorded " + theirs));
    }
    ++file;
  }
}

}  // namespace
}  // namespace pm::db
