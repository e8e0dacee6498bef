// The BLAKE3 index of `files` around a scan's pipeline: set aside while a
// scan stores many new rows, and always back when the scan returns, whether
// it completed, stopped, was cancelled or failed.
#include "core/scan/driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/db/connection.hpp"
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
      EXPECT_EQ(scanned.error(), "disk full");
    }
    EXPECT_EQ(count(*db, "SELECT present FROM seen_index"), c.present_while_storing);
    EXPECT_TRUE(has_hash_index(*db));
    // Every row the scan committed is in the index.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM files INDEXED BY files_blake3 WHERE job_id=1"),
              count(*db, "SELECT count(*) FROM files NOT INDEXED WHERE job_id=1"));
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

}  // namespace
}  // namespace pm::scan
