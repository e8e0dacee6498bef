// The BLAKE3 index of `files` around a scan's pipeline: set aside while a
// scan stores many new rows, and always back when the scan returns, whether
// it completed, stopped, was cancelled or failed.
#include "core/scan/driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

#include "core/db/connection.hpp"
#include "core/db/schema.hpp"
#include "core/scan/staging_feed.hpp"
#include "core/scan/store.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// `n` empty files that are not media: each is one verdict record, so a
// large scan stays quick.
void make_tree(const std::filesystem::path& root, int n) {
  std::filesystem::create_directories(root);
  for (int i = 0; i < n; ++i) {
    const auto p = root / ("n" + std::to_string(i) + ".txt");
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
}

std::int64_t count(db::JobDatabase& db, const char* sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return row && *row ? st->int64(0) : -1;
}

bool has_hash_index(db::JobDatabase& db) {
  return count(db, "SELECT count(*) FROM sqlite_schema WHERE type='index' AND name='files_blake3'") == 1;
}

// Where a trigger on the first stored row notes whether the index was there
// while rows were written, and what a test lets the scan meet at one row:
// a cancel (through an SQL function of the test) or a failing insert.
enum class AtRow { nothing, cancel, fail };

void instrument(db::JobDatabase& db, ScanToken& token, AtRow at) {
  ASSERT_TRUE(db.exec("CREATE TABLE seen_index(present INTEGER);"
                      "CREATE TRIGGER note_index BEFORE INSERT ON files WHEN NOT EXISTS (SELECT 1 FROM seen_index) "
                      "BEGIN INSERT INTO seen_index SELECT count(*) FROM sqlite_schema WHERE name='files_blake3'; "
                      "END;"));
  const int made = sqlite3_create_function(
      db.handle(), "cancel_scan", 0, SQLITE_UTF8, &token,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        static_cast<ScanToken*>(sqlite3_user_data(ctx))->cancel();
        sqlite3_result_null(ctx);
      },
      nullptr, nullptr);
  ASSERT_EQ(made, SQLITE_OK);
  if (at == AtRow::cancel) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER cancel_at BEFORE INSERT ON files WHEN NEW.rel_path='n1200.txt' "
                        "BEGIN SELECT cancel_scan(); END;"));
  }
  if (at == AtRow::fail) {
    ASSERT_TRUE(db.exec("CREATE TRIGGER fail_at BEFORE INSERT ON files WHEN NEW.rel_path='n15000.txt' "
                        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
}

TEST(ScanHashIndex, SetAsideOnlyForManyNewRowsAndAlwaysBackAfterwards) {
  test::TempDir dir;
  make_tree(dir / "many", 25'000);
  make_tree(dir / "few", 300);
  const struct {
    const char* name;
    const char* tree;
    AtRow at;
    std::optional<std::uint64_t> file_limit;
    bool skip_precount;
    bool ok;
    bool complete;
    int present_while_storing;
  } cases[] = {
      {"a first scan of many files", "many", AtRow::nothing, std::nullopt, false, true, true, 0},
      {"few new files keep it", "few", AtRow::nothing, std::nullopt, false, true, true, 1},
      {"without the pre-count's totals it stays", "many", AtRow::nothing, std::nullopt, true, true, true, 1},
      {"stopped at the file limit", "many", AtRow::nothing, 21'000, false, true, false, 0},
      {"cancelled while storing", "many", AtRow::cancel, std::nullopt, false, true, false, 0},
      {"a failing batch", "many", AtRow::fail, std::nullopt, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir job;
    auto db = db::open_job_database(job / "photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, (dir / c.tree).string());
    ScanToken token;
    instrument(*db, token, c.at);
    ScanOptions options;
    options.pool_threads = 2;
    options.file_limit = c.file_limit;
    options.skip_precount = c.skip_precount;
    const Source source{1, SourceKind::folder, dir / c.tree, false};

    auto scanned = scan_sources(*db, 1, {source}, options, token);
    ASSERT_EQ(scanned.has_value(), c.ok) << (scanned ? "" : scanned.error());
    if (scanned) {
      EXPECT_EQ(scanned->complete, c.complete);
    } else {
      EXPECT_EQ(scanned.error(), "storing scanned files: disk full");
    }
    EXPECT_EQ(count(*db, "SELECT present FROM seen_index"), c.present_while_storing);
    EXPECT_TRUE(has_hash_index(*db));
    // Every row the scan committed is in the index.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM files INDEXED BY files_blake3 WHERE job_id=1"),
              count(*db, "SELECT count(*) FROM files NOT INDEXED WHERE job_id=1"));
  }
}

// Column `col` of every row, one line each.
std::string text(db::JobDatabase& db, const char* sql, int col = 0) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return {};
  std::string all;
  auto walked = st->for_each_row([&](db::Statement& row) { all += std::string(row.text(col)) + "\n"; });
  EXPECT_TRUE(walked) << walked.error();
  return all;
}

// However the set-aside ends (built on purpose, dropped unbuilt, moved, with
// its memory still being touched or never taken), the index is back with its
// definition, holds every row as a fresh build does, and the planner uses it.
TEST(ScanHashIndex, BuiltAgainTheSameHoweverTheAsideEnds) {
  enum class End { restore, restore_at_once, dropped, moved_then_restored, moved_then_dropped };
  const struct {
    const char* name;
    std::uint64_t expected_rows;
    End end;
  } cases[] = {
      {"rows stored, then built", 3'000, End::restore},
      {"built while its memory is still being touched", 1'000'000, End::restore_at_once},
      {"dropped without a build", 3'000, End::dropped},
      {"moved, the new owner builds", 3'000, End::moved_then_restored},
      {"moved, the new owner is dropped", 3'000, End::moved_then_dropped},
      {"no memory taken ahead", 0, End::restore},
      {"more rows than the memory cap", std::uint64_t{1} << 40, End::restore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir job;
    auto db = db::open_job_database(job / "photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, "/src");
    const std::string definition = text(*db, "SELECT sql FROM sqlite_schema WHERE name='files_blake3'");
    // Every seventh file has no hash; hashes repeat across files.
    const char* rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO files(job_id, source_id, rel_path, size, mtime, kind, ext, blake3) "
        "SELECT 1 + (i % 3 = 0), 1, 'f' || i, i, 0, 'video', 'mov', "
        "CASE WHEN i % 7 = 0 THEN NULL ELSE printf('%016x%048d', (i * 2654435761) % 1000003, i % 2500) END FROM n";
    {
      auto aside = HashIndexAside::drop(*db, c.expected_rows);
      ASSERT_TRUE(aside) << aside.error();
      ASSERT_FALSE(has_hash_index(*db));
      if (c.end == End::restore_at_once) {
        ASSERT_TRUE(aside->restore());
        ASSERT_TRUE(db->exec(rows));
      } else {
        ASSERT_TRUE(db->exec(rows));
        if (c.end == End::restore) {
          ASSERT_TRUE(aside->restore());
        }
        if (c.end == End::moved_then_restored || c.end == End::moved_then_dropped) {
          HashIndexAside owner(std::move(*aside));
          EXPECT_FALSE(aside->active());
          EXPECT_TRUE(owner.active());
          if (c.end == End::moved_then_restored) {
            ASSERT_TRUE(owner.restore());
          }
        }
      }
      EXPECT_EQ(aside->active(), c.end == End::dropped);
    }
    EXPECT_EQ(text(*db, "SELECT sql FROM sqlite_schema WHERE name='files_blake3'"), definition);
    EXPECT_EQ(text(*db, "PRAGMA integrity_check"), "ok\n");
    EXPECT_NE(text(*db, "EXPLAIN QUERY PLAN SELECT id FROM files WHERE job_id=1 AND blake3='x'", 3).find("files_blake3"),
              std::string::npos);
    // The same entries, in the same order, as an index built in one go.
    const std::string walked = text(*db, "SELECT id FROM files INDEXED BY files_blake3 WHERE job_id IN (1, 2)");
    ASSERT_TRUE(db->exec("DROP INDEX files_blake3"));
    ASSERT_TRUE(db->exec(db::kFilesHashIndex));
    EXPECT_EQ(text(*db, "SELECT id FROM files INDEXED BY files_blake3 WHERE job_id IN (1, 2)"), walked);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM files"), 3000);
  }
}

TEST(ScanHashIndex, SetAsideWhenNewRowsOutnumberTheTable) {
  const struct {
    std::uint64_t new_rows, table_rows;
    bool pays;
  } cases[] = {
      {100'000, 0, true},          {20'000, 19'999, true},   {20'000, 20'000, false},
      {19'999, 0, false},          {0, 0, false},            {1'000'000, 999'999, true},
      {50'000, 1'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.new_rows << " new, " << c.table_rows << " in the table");
    EXPECT_EQ(hash_index_aside_pays(c.new_rows, c.table_rows), c.pays);
  }
}

// A scan that fails says which of its steps failed, before the database's
// own words: "scan-error" would otherwise carry a bare SQLite text.
TEST(ScanErrors, SayWhichStepFailed) {
  test::TempDir dir;
  make_tree(dir / "src", 3);
  const struct {
    const char* name;
    const char* trigger;
    const char* says;
  } cases[] = {
      {"storing the files", "BEFORE INSERT ON files", "storing scanned files: disk full"},
      {"recounting the sources", "BEFORE UPDATE OF placeholder_count ON sources",
       "recounting the sources: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir job;
    auto db = db::open_job_database(job / "photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, (dir / "src").string());
    ASSERT_TRUE(db->exec(fmt::format("CREATE TRIGGER fail_step {} BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                                     c.trigger)));
    ScanToken token;
    ScanOptions options;
    options.pool_threads = 2;
    const Source source{1, SourceKind::folder, dir / "src", false};

    auto scanned = scan_sources(*db, 1, {source}, options, token);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), c.says);
  }
}

// The staging run is finished once the pipeline ended, also after a cancel
// or a failed batch; its error is the scan's only when no batch failed.
TEST(ScanErrors, StagingIsFinishedAfterThePipeline) {
  test::TempDir dir;
  make_tree(dir / "src", 3);
  const struct {
    const char* name;
    bool finish_fails;
    const char* trigger;  // null: none
    bool cancel;
    const char* says;  // null: the scan succeeds
  } cases[] = {
      {"finished", false, nullptr, false, nullptr},
      {"its failure fails the scan", true, nullptr, false, "finishing the staging: flush failed"},
      {"a failed batch comes first", true, "BEFORE INSERT ON files", false, "storing scanned files: disk full"},
      {"finished after a cancel", false, nullptr, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir job;
    auto db = db::open_job_database(job / "photo-marmix.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, (dir / "src").string());
    if (c.trigger) {
      ASSERT_TRUE(db->exec(fmt::format("CREATE TRIGGER fail_step {} BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                                       c.trigger)));
    }
    ScanToken token;
    if (c.cancel) token.cancel();
    ScanOptions options;
    options.pool_threads = 2;
    options.staging = std::make_shared<StagingFeed>([](std::string, SharedBytes) { return true; });
    int finished = 0;
    options.staging->finish = [&]() -> Result<void> {
      ++finished;
      if (c.finish_fails) return fail("flush failed");
      return {};
    };
    const Source source{1, SourceKind::folder, dir / "src", false};

    auto scanned = scan_sources(*db, 1, {source}, options, token);
    EXPECT_EQ(finished, 1);
    if (c.says) {
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error(), c.says);
    } else {
      EXPECT_TRUE(scanned) << scanned.error();
    }
  }
}

}  // namespace
}  // namespace pm::scan
