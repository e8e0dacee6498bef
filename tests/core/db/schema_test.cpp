/*
 * Checks the schema of the job database: what a new file contains, how older, newer, empty or
 * damaged files open, and which rows the constraints accept. dump_schema turns a file's catalogue
 * into text in a fixed order, so two databases, or a database and schema_tables.txt, compare as
 * strings. make_file_at stops after a chosen number of batches to produce an older file, which
 * open_job_database must then bring to kSchemaVersion. Failing batches are tried by giving
 * apply_schema an altered list, and simultaneous openings by forking processes.
 */
#include "core/db/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "tests/support/temp.hpp"

namespace pm::db {
namespace {

using ::testing::HasSubstr;
using test::TempDir;

std::vector<std::string> strings(JobDatabase& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error();
  std::vector<std::string> out;
  if (!stmt) return out;
  // Two conditions end the loop: the Result is false when a step fails, and *row is false after
  // the last row. A failed step therefore shows only as a shorter list.
  while (auto row = stmt->step()) {
    if (!*row) break;
    // Copied into a string because SQLite's column text is valid only until the next step.
    out.emplace_back(stmt->text(0));
  }
  return out;
}

// Every table's columns, keys, foreign keys and the named indexes, in the
// canonical text of schema_tables.txt.
std::string dump_schema(JobDatabase& db) {
  std::ostringstream out;
  for (const auto& table : strings(db,
           "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' "
           "ORDER BY name")) {
    out << "table " << table << "\n";
    // "notnull" is quoted because NOTNULL is an SQL keyword. The columns are not sorted
    // afterwards, so their order in the table is part of what is compared.
    auto cols = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    cols->bind_text(1, table);
    std::vector<std::pair<std::int64_t, std::string>> pk;
    while (*cols->step()) {
      out << "  " << cols->text(0) << " " << cols->text(1);
      if (cols->int64(2)) out << " notnull";
      // A missing default is NULL here. A present one is the SQL expression as text, so a string
      // default keeps its quotes.
      if (!cols->is_null(3)) out << " default " << cols->text(3);
      out << "\n";
      if (cols->int64(4)) pk.emplace_back(cols->int64(4), std::string(cols->text(0)));
    }
    std::sort(pk.begin(), pk.end());
    if (!pk.empty()) {
      out << "  pk ";
      for (std::size_t i = 0; i < pk.size(); ++i) out << (i ? "," : "") << pk[i].second;
      out << "\n";
    }
    std::vector<std::string> uniques;
    // Origin 'u' marks indexes that SQLite made for UNIQUE constraints. Their names are generated,
    // so only their columns are written. The table name is spliced into the text because strings
    // takes no bindings.
    for (const auto& index : strings(db, "SELECT name FROM pragma_index_list('" + table +
                                             "') WHERE origin='u'")) {
      std::string cols_text;
      // Ordered by seqno because a key on (a, b) is not the same index as one on (b, a).
      auto ic = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
      ic->bind_text(1, index);
      while (*ic->step()) cols_text += (cols_text.empty() ? "" : ",") + std::string(ic->text(0));
      uniques.push_back("  unique " + cols_text + "\n");
    }
    // Sorted so that the text does not depend on the order in which SQLite lists the indexes.
    std::sort(uniques.begin(), uniques.end());
    for (const auto& u : uniques) out << u;
    std::vector<std::string> fks;
    // from, table and to are SQL keywords and must be quoted to serve as column names. A foreign
    // key over several columns yields one row, and so one line, per column pair.
    auto fk = db.prepare("SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?1)");
    fk->bind_text(1, table);
    while (*fk->step())
      fks.push_back(fmt::format("  fk {}>{}.{}\n", fk->text(0), fk->text(1), fk->text(2)));
    std::sort(fks.begin(), fks.end());
    for (const auto& f : fks) out << f;
  }
  // Indexes that SQLite makes for constraints have no SQL text, so the NULL test leaves just those
  // created by a CREATE INDEX statement.
  for (const auto& index : strings(db,
           "SELECT name FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL ORDER BY name")) {
    std::string cols_text;
    auto ic = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    ic->bind_text(1, index);
    while (*ic->step()) cols_text += (cols_text.empty() ? "" : ",") + std::string(ic->text(0));
    out << "index " << index << " " << cols_text << "\n";
  }
  return out.str();
}

// If the file cannot be read this returns an empty string, so the comparison with a real dump
// fails and does not pass unnoticed.
std::string expected_schema() {
  std::ifstream in(std::string(PM_SOURCE_DIR) + "/tests/core/db/schema_tables.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// -999 stands for an unreadable version. It equals no version these tests expect, so the caller's
// comparison fails as well.
std::int64_t version_of(JobDatabase& db) {
  auto v = read_user_version(db);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : -999;
}

// A file left at `version` by this build's own earlier batches.
void make_file_at(const std::filesystem::path& path, std::int64_t version) {
  // Uses connect because open_job_database would bring the file to the last version at once. A
  // failed ASSERT in this helper leaves only the helper, and the calling test goes on.
  auto db = JobDatabase::connect(path, IfMissing::kCreate);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
  auto all = migrations();
  // A file at version N has had the first N batches, so batch index N is the next one it lacks.
  // Version 0 passes an empty list, yet apply_schema must still make the jobs table, since the
  // migration test inserts into it at that version.
  auto applied = apply_schema(*db, all.first(static_cast<std::size_t>(version)));
  ASSERT_TRUE(applied) << applied.error();
  ASSERT_EQ(version_of(*db), version);
}

TEST(JobDatabaseSchema, FreshFileHasEveryTableAndIndexAtTheLastVersion) {
  TempDir dir;
  auto db = open_job_database(dir / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(version_of(*db), kSchemaVersion);
  EXPECT_EQ(dump_schema(*db), expected_schema());
  // No name filter here, so an internal sqlite_ table would count towards the 33 although
  // dump_schema leaves it out.
  EXPECT_EQ(strings(*db, "SELECT count(*) FROM sqlite_schema WHERE type='table'"),
            std::vector<std::string>{"33"});
  // Their writers create these on demand.
  EXPECT_THAT(strings(*db, "SELECT name FROM sqlite_schema WHERE name LIKE '%_runs'"),
              ::testing::Not(::testing::Contains(::testing::AnyOf("verify_runs", "backup_runs"))));
}

TEST(JobDatabaseSchema, ConnectionSettingsAreApplied) {
  TempDir dir;
  auto db = open_job_database(dir / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  // Values are in the form SQLite reports them: synchronous 1 is NORMAL, temp_store 2 is MEMORY,
  // and a negative cache_size counts KiB, here 256 MiB. WAL mode and the page size live in the
  // file; the others belong to a connection and must be set at every opening.
  const struct { const char* pragma; const char* value; } cases[] = {
      {"PRAGMA journal_mode", "wal"},      {"PRAGMA synchronous", "1"},
      {"PRAGMA foreign_keys", "1"},        {"PRAGMA cache_size", "-262144"},
      {"PRAGMA temp_store", "2"},          {"PRAGMA busy_timeout", "5000"},
      {"PRAGMA page_size", "16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pragma);
    EXPECT_EQ(strings(*db, c.pragma), std::vector<std::string>{c.value});
  }
}

TEST(JobDatabaseSchema, EveryEarlierVersionMigratesToTheLast) {
  TempDir fresh_dir;
  auto fresh = open_job_database(fresh_dir / "fresh.db");
  ASSERT_TRUE(fresh) << fresh.error();
  // A database that never migrated is the reference, so old and new files must end up with the
  // same schema text, column order included.
  const std::string want = dump_schema(*fresh);
  for (std::int64_t v = 0; v < kSchemaVersion; ++v) {
    SCOPED_TRACE(v);
    TempDir dir;
    const auto path = dir / "photo-marmix.db";
    make_file_at(path, v);
    {
      // The row goes in at the old version, and the block closes this connection before the
      // migration starts. Finding the row afterwards shows that the batches kept existing data.
      auto old = JobDatabase::connect(path, IfMissing::kFail);
      ASSERT_TRUE(old->exec("INSERT INTO jobs(id, name, created_at) VALUES (7, 'library', 1)"));
    }
    auto db = open_job_database(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(version_of(*db), kSchemaVersion);
    EXPECT_EQ(dump_schema(*db), want);
    EXPECT_EQ(strings(*db, "SELECT name FROM jobs WHERE id=7"), std::vector<std::string>{"library"});
    // An older file keeps the page size it was made with.
    EXPECT_EQ(strings(*db, "PRAGMA page_size"), std::vector<std::string>{"4096"});
  }
}

TEST(JobDatabaseSchema, OddVersionsOpen) {
  const struct {
    const char* name;
    std::int64_t stored;
    std::int64_t after;
  } cases[] = {
      {"negative runs every batch", -3, kSchemaVersion},
      {"current stays", kSchemaVersion, kSchemaVersion},
      {"newer build's file is used as it is", kSchemaVersion + 4, kSchemaVersion + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "photo-marmix.db";
    {
      auto db = JobDatabase::connect(path, IfMissing::kCreate);
      ASSERT_TRUE(db->exec(fmt::format("PRAGMA user_version = {}", c.stored)));
    }
    auto db = open_job_database(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(version_of(*db), c.after);
    // Reopening runs nothing more and changes nothing.
    const std::string before = dump_schema(*db);
    // db is still open here, so the second opening must also work beside a live connection.
    auto again = open_job_database(path);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(version_of(*again), c.after);
    EXPECT_EQ(dump_schema(*again), before);
  }
}

TEST(JobDatabaseSchema, FailingBatchLeavesTheFileAtItsOldVersion) {
  // The failing batch is the first one the file lacks, or the last one, so
  // that batches before it ran in the same opening.
  std::vector<std::pair<std::int64_t, std::int64_t>> cases;  // (version of the file, failing batch)
  // With three batches this would give (0,0), (0,2), (1,1), (1,2) and (2,2).
  for (std::int64_t k = 0; k < kSchemaVersion; ++k) {
    cases.emplace_back(k, k);
    // For the last version both choices name the same batch, so the pair is added once.
    if (k != kSchemaVersion - 1) cases.emplace_back(k, kSchemaVersion - 1);
  }
  for (const auto& [k, bad] : cases) {
    SCOPED_TRACE(fmt::format("from version {}, batch {} fails", k, bad));
    TempDir dir;
    const auto path = dir / "photo-marmix.db";
    make_file_at(path, k);
    std::string before;
    {
      auto db = JobDatabase::connect(path, IfMissing::kFail);
      before = dump_schema(*db);
    }
    // A failing statement at the batch's end: everything the opening did
    // before must vanish with it, or the next open would meet a duplicate
    // column.
    std::vector<std::string_view> broken(migrations().begin(), migrations().end());
    // broken holds only views, so this string needs a name and must live until apply_schema has
    // run. The leading newline keeps the added statement out of a line comment that might end the
    // batch.
    const std::string poisoned = std::string(broken[bad]) + "\nALTER TABLE no_such_table ADD COLUMN x;";
    broken[bad] = poisoned;
    {
      // apply_schema is called directly because it accepts the altered list, while
      // open_job_database takes none.
      auto db = JobDatabase::connect(path, IfMissing::kFail);
      auto applied = apply_schema(*db, broken);
      ASSERT_FALSE(applied);
      EXPECT_THAT(applied.error(), HasSubstr("no such table: no_such_table"));
      // Must be k even when earlier batches succeeded: from version 0 with the last batch failing,
      // the file returns to 0 and not to the last good step.
      EXPECT_EQ(version_of(*db), k);
      EXPECT_EQ(dump_schema(*db), before);
      // SQLite reports autocommit as on exactly when no transaction is open, so this catches a
      // missing rollback.
      EXPECT_TRUE(sqlite3_get_autocommit(db->handle())) << "transaction left open";
    }
    auto db = open_job_database(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(version_of(*db), kSchemaVersion);
  }
}

TEST(JobDatabaseSchema, BadFilesAndPathsFailWithTheReason) {
  // The length 16 keeps the NUL that ends SQLite's header string; a plain literal would lose it.
  // An empty content writes no file, so the last case fails on its name alone.
  const struct {
    const char* name;
    std::string content;  // written first unless empty
    std::string file;
    const char* says;
  } cases[] = {
      {"text file", "hello, this is not a database at all\n" + std::string(600, 'x'), "notes.db",
       "file is not a database"},
      {"database header with garbage pages",
       std::string("SQLite format 3\0", 16) + std::string(4096, '\xff'), "broken.db", "database"},
      {"non-UTF-8 path", "", "caf\xe9.db", "not valid Unicode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.content.empty()) dir.write(c.file, c.content);
    auto db = open_job_database(dir / c.file);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error(), HasSubstr(c.says));
  }
  // Kept out of the table because the loop joins each name to the temporary folder, which would
  // make it absolute.
  auto relative = open_job_database("photo-marmix.db");
  ASSERT_FALSE(relative);
  EXPECT_THAT(relative.error(), HasSubstr("not absolute"));
}

TEST(JobDatabaseOpen, PathMustLieInsideTheWritableRoots) {
  TempDir dir;
  auto roots = new_writable_roots(dir / "data");
  ASSERT_TRUE(roots) << roots.error();
  std::filesystem::create_directories(dir / "elsewhere");
  // The link lies inside the root but its target does not, and the target is missing. Creating a
  // database through it would put x.db in elsewhere.
  std::filesystem::create_symlink(dir / "elsewhere/x.db", dir / "data/link.db");
  const struct {
    const char* name;
    std::filesystem::path path;
    const char* says;  // nullptr: opens
    std::filesystem::path must_not_exist;
  } cases[] = {
      {"fresh path in missing folders", dir / "data/a/b/photo-marmix.db", nullptr, {}},
      {"outside every root", dir / "elsewhere/photo-marmix.db", "outside the writable roots",
       dir / "elsewhere/photo-marmix.db"},
      {"relative", "data/photo-marmix.db", "not an absolute path", {}},
      {"climbing out", dir / "data/../elsewhere/p.db", "'..' is not allowed", dir / "elsewhere/p.db"},
      {"a link standing in for the file", dir / "data/link.db", "target is a symlink",
       dir / "elsewhere/x.db"},
      {"missing folder outside", dir / "outside/new/photo-marmix.db", "outside the writable roots",
       dir / "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creation is allowed in every case, so a refusal must come from the path and not from a
    // missing file.
    auto db = open_job_database(*roots, c.path, IfMissing::kCreate);
    if (!c.says) {
      ASSERT_TRUE(db) << db.error();
      EXPECT_EQ(version_of(*db), kSchemaVersion);
      EXPECT_TRUE(std::filesystem::exists(c.path));
      continue;
    }
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error(), HasSubstr(c.says));
    // In the missing folder case this names the folder itself: the path has to be judged before
    // any parent folder is made.
    if (!c.must_not_exist.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.must_not_exist));
    }
  }
}

TEST(JobDatabaseSchema, EmptyFileBecomesADatabase) {
  TempDir dir;
  // SQLite treats a file of zero bytes as an empty database with user_version 0, so opening should
  // build the schema in it and not reject it.
  dir.write("photo-marmix.db", "");
  auto db = open_job_database(dir / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(version_of(*db), kSchemaVersion);
}

TEST(JobDatabaseSchema, ProcessesOpeningOneNewFileAtOnceAgree) {
  constexpr int kProcesses = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const auto path = dir / "photo-marmix.db";
    // The pipe is a starting gate. Nothing is ever written to it; closing its write end is the
    // signal.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      // The parent has no connection open at this point, since the db at the end of a round closes
      // with that round. SQLite connections must not be carried across a fork.
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Each child drops its own copy of the write end. Otherwise the pipe would never count as
        // closed, and its read would wait forever.
        close(go[1]);
        char byte;
        // Start together: every child blocks until the pipe closes.
        while (read(go[0], &byte, 1) > 0) {
        }
        auto db = open_job_database(path);
        // Exit codes: 0 for an opened database at the last version, 1 for a failed opening, 2 for
        // a version that is wrong or unreadable.
        int code = 1;
        if (db) {
          auto v = read_user_version(*db);
          code = v && *v == kSchemaVersion ? 0 : 2;
        }
        if (!db) fprintf(stderr, "child open: %s\n", db.error().c_str());
        _exit(code);  // no atexit handlers: they would clean the parent's folders
      }
      children.push_back(pid);
    }
    close(go[0]);
    // Once the children have closed their copies, this was the last write end, so their reads
    // return 0 and the openings race.
    close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // WIFEXITED comes first because the exit code means something only for a child that ended by
      // itself and not by a signal.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    auto db = open_job_database(path);
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(dump_schema(*db), expected_schema());
  }
}

TEST(JobDatabaseSchema, ConstraintsOfTheStoredFormat) {
  TempDir dir;
  auto db = open_job_database(dir / "photo-marmix.db");
  ASSERT_TRUE(db) << db.error();
  // Parents come before children, as the foreign keys require. File 2 gets a ledger row and file 3
  // none, which is the difference the two DELETE cases test.
  ASSERT_TRUE(db->exec(
      "INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
      "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/p');"
      "INSERT INTO files(id, job_id, source_id, rel_path, size, mtime, kind, ext)"
      "  VALUES (1, 1, 1, 'a.zip', 1, 0, 'other', 'zip');"
      "INSERT INTO files(id, job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext)"
      "  VALUES (2, 1, 1, 'a.zip', 'x/1.jpg', 1, 0, 'photo', 'jpg'),"
      "         (3, 1, 1, 'a.zip', 'x/2.jpg', 1, 0, 'photo', 'jpg');"
      "INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, 2, 'kept');"));
  const struct {
    const char* name;
    const char* sql;
    const char* says;  // nullptr: succeeds
  } cases[] = {
      {"same file again", "INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext) "
                          "VALUES (1, 1, 'a.zip', 'x/1.jpg', 1, 0, 'photo', 'jpg')",
       "UNIQUE constraint failed"},
      {"source path again is ignored",
       "INSERT INTO sources(job_id, kind, path) VALUES (1, 'disk', '/p') ON CONFLICT DO NOTHING", nullptr},
      {"file with a ledger row", "DELETE FROM files WHERE id=2", "FOREIGN KEY constraint failed"},
      {"second ledger row", "INSERT INTO ledger(job_id, file_id, outcome) VALUES (1, 2, 'skipped')",
       "UNIQUE constraint failed"},
      {"source of another job's id", "INSERT INTO sources(job_id, kind, path) VALUES (99, 'folder', '/q')",
       "FOREIGN KEY constraint failed"},
      {"file without its source",
       "INSERT INTO files(job_id, source_id, rel_path, size, mtime, kind, ext) VALUES (1, 42, 'b', 1, 0, 'photo', 'jpg')",
       "FOREIGN KEY constraint failed"},
      {"file without ledger row", "DELETE FROM files WHERE id=3", nullptr},
  };
  // The cases share one database and run in order. Refused statements change nothing, so later
  // cases still meet the rows inserted above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = db->exec(c.sql);
    if (c.says) {
      ASSERT_FALSE(ran);
      EXPECT_THAT(ran.error(), HasSubstr(c.says));
    } else {
      EXPECT_TRUE(ran) << ran.error();
    }
  }
  // The ignored insert had kind 'disk'. A single 'folder' shows that the old row was neither
  // replaced nor joined by a second one.
  EXPECT_EQ(strings(*db, "SELECT kind FROM sources"), std::vector<std::string>{"folder"});
  ASSERT_TRUE(db->exec(
      "INSERT INTO date_suggestions(job_id, file_id, year, source, created_at) VALUES (1, 1, 2001, 'game_guess', 0);"
      "INSERT INTO folder_date_suggestions(job_id, folder, year, created_at) VALUES (1, '_NoDate/a', 2001, 0);"));
  // Neither insert names a status, so "pending" comes from the column defaults. The vector stands
  // in parentheses because braces do not shield its comma from the macro.
  EXPECT_EQ(strings(*db, "SELECT status FROM date_suggestions UNION ALL SELECT status FROM folder_date_suggestions"),
            (std::vector<std::string>{"pending", "pending"}));
}

}  // namespace
}  // namespace pm::db

namespace pm::db {
namespace {

// A scan sets the BLAKE3 index of `files` aside while it stores; a crash
// before it is built again must not leave the file without it.
TEST(JobDatabaseSchema, OpeningBuildsADroppedHashIndexAgain) {
  TempDir dir;
  const auto path = dir / "photo-marmix.db";
  // Reads the stored CREATE text of the index, so a rebuilt index must match in definition and not
  // just in name.
  const std::string definition = "SELECT sql FROM sqlite_schema WHERE name='files_blake3'";
  std::vector<std::string> fresh;
  {
    auto db = open_job_database(path);
    ASSERT_TRUE(db) << db.error();
    fresh = strings(*db, definition);
    // Without this check, two empty lists would compare equal below and the test could pass with
    // no index at all.
    ASSERT_EQ(fresh.size(), 1u);
    // The two hashed rows exist before the index is dropped, so building it again has to take in
    // rows already stored.
    ASSERT_TRUE(db->exec(
        "INSERT INTO jobs(id, name, created_at) VALUES (1, 'library', 0);"
        "INSERT INTO sources(id, job_id, kind, path) VALUES (1, 1, 'folder', '/p');"
        "INSERT INTO files(job_id, source_id, rel_path, size, mtime, kind, ext, blake3)"
        "  VALUES (1, 1, 'a.jpg', 1, 0, 'photo', 'jpg', 'aa'), (1, 1, 'b.jpg', 1, 0, 'photo', 'jpg', 'bb');"
        "DROP INDEX files_blake3;"));
    ASSERT_TRUE(strings(*db, definition).empty());
  }
  auto db = open_job_database(path);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(strings(*db, definition), fresh);
  // INDEXED BY makes the query fail if the index is missing or unusable; SQLite may not fall back
  // to scanning the table. Finding b.jpg therefore shows that the index holds the old rows.
  EXPECT_EQ(strings(*db, "SELECT rel_path FROM files INDEXED BY files_blake3 WHERE job_id=1 AND blake3='bb'"),
            std::vector<std::string>{"b.jpg"});
  // The text the scan builds it again from is the same definition.
  ASSERT_TRUE(db->exec("DROP INDEX files_blake3"));
  // SQLite stores the text from the index name onwards as it was written, so even different
  // spacing there in kFilesHashIndex would show in the comparison.
  ASSERT_TRUE(db->exec(kFilesHashIndex));
  EXPECT_EQ(strings(*db, definition), fresh);
  EXPECT_EQ(dump_schema(*db), expected_schema());
}

}  // namespace
}  // namespace pm::db
