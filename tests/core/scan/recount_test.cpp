// The recounts walk the files once for all sources; each case checks the
// sources rows against the per-source counting queries they replace.
#include "core/scan/recount.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// Works out the expected answer one source at a time. Both counts are overwritten, so they fall to
// 0 when no file matches, while read_only is ORed with its old value and can be set here but not
// cleared.
void reference_recount(db::JobDatabase& db, const std::vector<Source>& sources) {
  for (const auto& s : sources) {
    auto st = db.prepare(
        "UPDATE sources SET placeholder_count = (SELECT count(*) FROM files WHERE source_id=?1 AND "
        "is_placeholder=1), package_count = (SELECT count(*) FROM files WHERE source_id=?1 AND is_package=1), "
        "read_only = read_only OR kind='icloud' OR EXISTS(SELECT 1 FROM files WHERE source_id=?1 AND "
        "(is_package=1 OR is_placeholder=1)) WHERE id=?1");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind(1, s.id).run());
  }
}

// Lists every source, not just the recounted ones, so a recount that touched a source it was not
// handed shows up as a difference.
std::vector<std::string> sources_rows(db::JobDatabase& db) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT id, kind, read_only, placeholder_count, package_count FROM sources ORDER BY id");
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
    out.push_back(std::to_string(r.int64(0)) + " " + std::string(r.text(1)) + " ro=" + std::to_string(r.int64(2)) +
                  " placeholders=" + std::to_string(r.int64(3)) + " packages=" + std::to_string(r.int64(4)));
  }));
  return out;
}

void file(db::JobDatabase& db, std::int64_t job, std::int64_t source, const std::string& rel, int placeholder,
          int package) {
  test::FileRow r;
  r.job_id = job;
  r.source_id = source;
  r.rel_path = rel;
  const auto id = test::add_file(db, r);
  auto st = db.prepare("UPDATE files SET is_placeholder=?2, is_package=?3 WHERE id=?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, id).bind(2, placeholder).bind(3, package).run());
}

TEST(Recount, CountsAndMarksAsThePerSourceQueries) {
  const struct {
    const char* name;
    std::function<void(db::JobDatabase&)> build;
    std::vector<std::int64_t> recounted;  // the sources handed over
  } cases[] = {
      {"no sources", [](db::JobDatabase& db) { test::add_source(db, 1, 1, "/a"); }, {}},
      {"placeholders, packages, both and neither",
       [](db::JobDatabase& db) {
         // Source 1 ends with 2 placeholders and 0 packages, source 2 with 0 and 1. In source 3
         // the file "both" counts on each side, giving 1 and 2. Source 4 gives no reason to set
         // read_only.
         for (int s = 1; s <= 4; ++s) test::add_source(db, 1, s, "/s" + std::to_string(s));
         file(db, 1, 1, "p1", 1, 0);
         file(db, 1, 1, "p2", 1, 0);
         file(db, 1, 1, "plain", 0, 0);
         file(db, 1, 2, "k1", 0, 1);
         file(db, 1, 3, "both", 1, 1);
         file(db, 1, 3, "k2", 0, 1);
         file(db, 1, 4, "plain", 0, 0);
       },
       {1, 2, 3, 4}},
      {"iCloud sources are marked, marks stay, stale counts go to zero",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/icloud");
         test::add_source(db, 1, 2, "/was");
         test::add_source(db, 1, 3, "/not asked");
         // Source 2 holds one plain file, so its 5 and 2 must drop to 0 while read_only stays 1.
         // Source 3 has a placeholder but is not handed over, so its stale 5 and 2 must stay.
         ASSERT_TRUE(db.exec("UPDATE sources SET kind='icloud' WHERE id=1;"
                             "UPDATE sources SET read_only=1, placeholder_count=5, package_count=2 WHERE id IN (2, 3)"));
         file(db, 1, 2, "plain", 0, 0);
         file(db, 1, 3, "p", 1, 0);
       },
       {1, 2}},
      {"every row with the source's id counts, whatever its job",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         test::add_source(db, 2, 2, "/b");
         file(db, 2, 1, "other job", 1, 0);
         file(db, 1, 2, "this job", 0, 1);
       },
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Both recounts write to the sources rows, so each gets a database of its own built by the
    // same steps. On a shared one the second would start from the first one's results.
    auto expected_db = db::open_job_database(dir / "expected.db");
    auto actual_db = db::open_job_database(dir / "actual.db");
    ASSERT_TRUE(expected_db && actual_db);
    ASSERT_NO_FATAL_FAILURE(c.build(*expected_db));
    ASSERT_NO_FATAL_FAILURE(c.build(*actual_db));
    std::vector<Source> sources;
    // The kind passed is folder even for the row set to 'icloud', so that row's mark agrees only
    // if the kind is taken from the database.
    for (const auto id : c.recounted) sources.push_back(Source{id, SourceKind::folder, "/unused", false});
    ASSERT_NO_FATAL_FAILURE(reference_recount(*expected_db, sources));
    auto done = recount_sources(*actual_db, sources);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(sources_rows(*actual_db), sources_rows(*expected_db));
  }
}

}  // namespace
}  // namespace pm::scan
