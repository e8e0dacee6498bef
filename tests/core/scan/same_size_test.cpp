// Hashing of light-keyed files whose size another file of the job shares.
// A job without any light-keyed file is answered before the sizes are
// grouped; each case checks which rows end with a BLAKE3 and which with an
// unreadable verdict, against files on disk (or missing ones, which would
// show up as verdicts if they were read).
#include "core/scan/same_size.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

struct Row {
  std::int64_t job = 1;
  std::string rel;
  std::int64_t size = 0;
  std::optional<std::string> blake3;
  std::optional<std::string> light_key;
  std::optional<std::string> bytes;  // written to disk when given
};

TEST(SameSize, HashesLightKeyedFilesOfSharedSizesOnly) {
  const struct {
    const char* name;
    std::vector<Row> rows;
    std::uint64_t hashed;
    std::map<std::string, std::string> outcome;  // rel path: "hashed" or "unreadable"
  } cases[] = {
      {"every file already hashed: none is read, even of a shared size",
       {{1, "a.mov", 3, "h1", std::nullopt, std::nullopt}, {1, "b.mov", 3, "h2", std::nullopt, std::nullopt}},
       0,
       {}},
      {"a light-keyed file sharing its size with a hashed one",
       {{1, "a.mov", 3, "h1", std::nullopt, std::nullopt}, {1, "b.mov", 3, std::nullopt, "k", "abc"}},
       1,
       {{"b.mov", "hashed"}}},
      {"two light-keyed files of one size, one of them gone",
       {{1, "a.mov", 4, std::nullopt, "k1", "abcd"}, {1, "b.mov", 4, std::nullopt, "k2", std::nullopt}},
       1,
       {{"a.mov", "hashed"}, {"b.mov", "unreadable"}}},
      {"a light-keyed file of a size no other file has",
       {{1, "a.mov", 3, "h1", std::nullopt, std::nullopt}, {1, "b.mov", 5, std::nullopt, "k", std::nullopt}},
       0,
       {}},
      {"the size shared only with another job's file",
       {{2, "a.mov", 3, "h1", std::nullopt, std::nullopt}, {1, "b.mov", 3, std::nullopt, "k", std::nullopt}},
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto opened = db::open_job_database(dir / "jobs.db");
    ASSERT_TRUE(opened) << opened.error();
    auto& db = *opened;
    const std::string root = (dir / "src").native();
    test::add_source(db, 1, 1, root);
    test::add_source(db, 2, 2, root);
    for (const auto& r : c.rows) {
      if (r.bytes) dir.write("src/" + r.rel, *r.bytes);
      test::FileRow f;
      f.job_id = r.job;
      f.source_id = r.job;
      f.rel_path = r.rel;
      f.size = r.size;
      f.blake3 = r.blake3;
      f.light_key = r.light_key;
      f.kind = "video";
      f.ext = "mov";
      test::add_file(db, f);
    }
    ScanToken token;
    auto hashed = hash_same_size_files(db, 1, token);
    ASSERT_TRUE(hashed) << hashed.error();
    EXPECT_EQ(*hashed, c.hashed);
    std::map<std::string, std::string> seen;
    auto st = db.prepare(
        "SELECT f.rel_path, f.blake3 IS NOT NULL AND f.light_key IS NOT NULL, l.outcome FROM files f "
        "LEFT JOIN ledger l ON l.file_id=f.id ORDER BY f.id");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->for_each_row([&](const db::Statement& row) {
      if (!row.is_null(2)) seen[std::string(row.text(0))] = std::string(row.text(2));
      else if (row.int64(1) != 0) seen[std::string(row.text(0))] = "hashed";
    }));
    EXPECT_EQ(seen, c.outcome);
  }
}

}  // namespace
}  // namespace pm::scan
