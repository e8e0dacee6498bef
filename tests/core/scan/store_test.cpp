#include "core/scan/store.hpp"

#include <gtest/gtest.h>

#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

class StoreTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JobDatabaseTest::SetUp());
    test::add_source(db_, 1, 1, "/photos");
  }
  static ScannedFile file(std::string rel, std::int64_t mtime, std::optional<Verdict> verdict = std::nullopt) {
    ScannedFile f;
    f.source_id = 1;
    f.rel_path = std::move(rel);
    f.size = 10;
    f.mtime = mtime;
    f.kind = FileKind::photo;
    f.ext = "jpg";
    f.verdict = std::move(verdict);
    return f;
  }
  std::int64_t count(const char* sql) {
    auto st = db_.prepare(sql);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(*st->step());
    return st->int64(0);
  }
};

TEST_F(StoreTest, StoringAFileAgainReplacesItsRowAndWhatHungOnIt) {
  std::vector<ScannedFile> batch;
  batch.push_back(file("a.jpg", 1, Verdict{Outcome::unreadable, "read failed: EIO"}));
  ScannedFile json = file("a.jpg.json", 1);
  json.kind = FileKind::sidecar;
  json.ext = "json";
  json.sidecar = TakeoutSidecar{"Trip", "a.jpg.json", "a.jpg", 1500000000, std::nullopt, std::nullopt, std::nullopt};
  batch.push_back(std::move(json));
  batch.push_back(file("b.jpg", 1));
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));
  EXPECT_TRUE(batch.empty());
  const std::int64_t old_a = count("SELECT id FROM files WHERE rel_path='a.jpg'");
  ASSERT_TRUE(db_.exec("UPDATE sidecars SET matched_file_id=(SELECT id FROM files WHERE rel_path='a.jpg'), "
                       "match_rule='exact'"));

  // a.jpg changed and reads now; its JSON changed too.
  batch.push_back(file("a.jpg", 2));
  ScannedFile json2 = file("a.jpg.json", 2);
  json2.kind = FileKind::sidecar;
  json2.ext = "json";
  json2.sidecar = TakeoutSidecar{"Trip", "a.jpg.json", "a.jpg", 1600000000, std::nullopt, std::nullopt, std::nullopt};
  batch.push_back(std::move(json2));
  ASSERT_TRUE(store_scanned_files(db_, 1, batch));

  EXPECT_EQ(count("SELECT count(*) FROM files"), 3);
  EXPECT_NE(count("SELECT id FROM files WHERE rel_path='a.jpg'"), old_a);
  EXPECT_EQ(count("SELECT mtime FROM files WHERE rel_path='a.jpg'"), 2);
  // The old verdict went with the old row; the sidecar row is the new one,
  // and no link points at a row that is gone.
  EXPECT_EQ(count("SELECT count(*) FROM ledger"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sidecars"), 1);
  EXPECT_EQ(count("SELECT photo_taken_ts FROM sidecars"), 1600000000);
  EXPECT_EQ(count("SELECT count(*) FROM sidecars WHERE matched_file_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sidecars s JOIN files f ON f.id=s.file_id"), 1);
}

TEST_F(StoreTest, AFailingRowRollsItsChunkBackAndKeepsEarlierChunks) {
  std::vector<ScannedFile> batch;
  for (std::size_t i = 0; i < kStoreChunk + 5; ++i) batch.push_back(file("f" + std::to_string(i) + ".jpg", 1));
  batch.back().source_id = 99;  // no such source: the foreign key refuses it
  auto stored = store_scanned_files(db_, 1, batch);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("FOREIGN KEY"), std::string::npos) << stored.error();
  // The first chunk is committed, nothing of the second.
  EXPECT_EQ(count("SELECT count(*) FROM files"), static_cast<std::int64_t>(kStoreChunk));
  EXPECT_TRUE(db_.exec("BEGIN; COMMIT;"));  // no transaction left open
}

}  // namespace
}  // namespace pm::scan
