/*
 * Checks how stored cluster work is read back when a run resumes. The tests write rows into
 * analysis_work, call resume_analysis_work for job 1 with this run's fingerprint, then look at
 * both the returned map and the rows left in the table. Three outcomes are kept apart: a row of
 * another fingerprint is deleted, a row whose JSON does not fit is left out of the map, and a
 * column of the wrong type fails the whole call.
 */
#include "core/analysis/resume.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/db/connection.hpp"
#include "tests/support/job_db.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;

const std::string kThisRun(64, 'a');
const std::string kOtherRun(64, 'b');

// The eleven counts all differ, so two fields read in each other's place would show when the
// result is compared.
constexpr const char* kCounts =
    R"({"pixel_checks":1,"digest_checks":2,"stored_checks":3,"stored_declined":4,"too_large":5,)"
    R"("decode_failed":6,"files_read":7,"bytes_read":8,"side_reads":9,"side_bytes":10,"thumbs":11})";

// A cluster as the writer stores it, with `members`, `ledger` and `merged`
// put in as given.
std::string work(const std::string& members, const std::string& ledger = "[]", const std::string& merged = "[]",
                 const std::string& counts = kCounts) {
  return R"({"m":)" + members + R"(,"d":)" + ledger + R"(,"r":)" + merged + R"(,"c":)" + counts + "}";
}

constexpr const char* kDraft = R"({"a":1,"f":4,"v":"burst","t":null,"m":null,"x":null})";

// A list of one member, itself a list of exactly three values: class word, number and draft.
std::string member(const std::string& draft = kDraft) { return R"([["burst",3,)" + draft + "]]"; }

// The writer's full form: t is the bits of 2.0, m the largest value the
// bits can take, both passed through untouched.
const std::string kWriterForm =
    work(R"([["resaved",3,{"a":1,"f":4,"v":"resaved","t":4611686018427387904,"m":18446744073709551615,)"
         R"("x":"tile 2.0"}],["burst",3,{"a":2,"f":5,"v":"burst","t":0,"m":null,"x":null}]])",
         R"([[4,"merged_into",3,"same photo"],[5,"duplicate_of",3,"same bytes"]])", "[2,7]");

// What kWriterForm must parse to, field by field; change the two together. 4611686018427387904 is
// 2^62 and 18446744073709551615 is 2^64 - 1, which a reader going through signed integers or
// doubles would not return intact. The second member has t as 0 and m as null: zero is a value,
// null is none.
StoredWork writer_form_work() {
  StoredWork w;
  w.m = {{AnalysisClass::resaved, 3, {1, 4, AnalysisClass::resaved, 4611686018427387904ull, 18446744073709551615ull,
                                       "tile 2.0"}},
         {AnalysisClass::burst, 3, {2, 5, AnalysisClass::burst, 0, std::nullopt, std::nullopt}}};
  w.d = {{4, db::LedgerOutcome::merged_into, 3, "same photo"}, {5, db::LedgerOutcome::duplicate_of, 3, "same bytes"}};
  w.r = {2, 7};
  w.c = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  return w;
}

class ResumeAnalysisWork : public test::JobDatabaseTest {
 protected:
  // With as_text the same bytes go in as TEXT instead of BLOB; SQLite keeps the type with the
  // value, and the reader is expected to care. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void put(std::int64_t job, std::int64_t cluster, const std::string& fingerprint, const std::string& bytes,
           bool as_text = false) {
    auto st = db_.prepare("INSERT INTO analysis_work(job_id, cluster, fingerprint, work) VALUES (?1,?2,?3,?4)");
    ASSERT_TRUE(st) << st.error();
    st->bind(1, job).bind(2, cluster).bind_text(3, fingerprint);
    if (as_text)
      st->bind_text(4, bytes);
    else
      st->bind_blob(4, bytes);
    auto done = st->run();
    ASSERT_TRUE(done) << done.error();
  }

  // The (job, cluster) pairs left in the table, in key order.
  std::vector<std::pair<std::int64_t, std::int64_t>> rows() {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    auto st = db_.prepare("SELECT job_id, cluster FROM analysis_work ORDER BY job_id, cluster");
    // ASSERT needs a function returning void, so this one records the failure and returns what it
    // has.
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    auto walked = st->for_each_row([&](db::Statement& row) { out.emplace_back(row.int64(0), row.int64(1)); });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }
};

TEST_F(ResumeAnalysisWork, KeepsTheRunsRowsAndDropsTheJobsOthers) {
  put(1, 0, kThisRun, kWriterForm);
  put(1, 1, kOtherRun, kWriterForm);
  put(1, 2, kThisRun, work("[]"));
  put(2, 1, kOtherRun, kWriterForm);  // another job's rows are not ours to drop
  // The call deletes as well as reads: row (1, 1) carries the other fingerprint and must be gone
  // afterwards.
  auto resumed = resume_analysis_work(db_, 1, kThisRun);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(resumed->size(), 2u);
  EXPECT_EQ(resumed->at(0), writer_form_work());
  // A cluster with no members is still finished work and stays in the map; it must not be taken
  // for a missing one.
  EXPECT_TRUE(resumed->at(2).m.empty());
  const std::vector<std::pair<std::int64_t, std::int64_t>> left = {{1, 0}, {1, 2}, {2, 1}};
  EXPECT_EQ(rows(), left);
}

TEST_F(ResumeAnalysisWork, EmptyTableGivesAnEmptyMap) {
  auto resumed = resume_analysis_work(db_, 1, kThisRun);
  // Having nothing stored is a success with an empty map, not an error.
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(resumed->empty());
}

TEST_F(ResumeAnalysisWork, TakesOnlyWhatTheWriterWouldMake) {
  // Unknown keys are allowed, while a missing or repeated key, a wrong list length, an unknown
  // word or an integer not written as plain digits within 64 bits rules the row out. Several
  // inputs are spliced: substr(1) drops the opening brace of the writer's form so that new keys
  // can be put in front.
  const struct {
    const char* name;
    std::string bytes;
    bool used;
  } cases[] = {
      {"the writer's form", kWriterForm, true},
      {"white space around", " \n\t" + kWriterForm + "\r\n ", true},
      {"an extra key next to the four", R"({"z":[1,{"y":[[]]}],)" + kWriterForm.substr(1), true},
      {"extra keys in draft and counts",
       work(member(R"({"a":1,"f":4,"v":"burst","w":-1.5})"), "[]", "[]",
            std::string(kCounts).insert(1, R"("later":{"x":null},)")),
       true},
      {"a draft without t, m and x", work(member(R"({"a":1,"f":4,"v":"burst"})")), true},
      {"an empty object", "{}", false},
      {"empty bytes", "", false},
      {"not JSON", "{\"m\":", false},
      {"text after the object", kWriterForm + " x", false},
      {"an array at the top", "[" + kWriterForm + "]", false},
      {"a ledger outcome outside the seven", work(member(), R"([[4,"merged_into",3,""],[5,"lost",3,""]])"), false},
      {"a ledger outcome in other case", work(member(), R"([[4,"Merged_into",3,""]])"), false},
      {"a class word outside the seven", R"({"m":[["copy",3,)" + std::string(kDraft) + R"(]],"d":[],"r":[],"c":)" +
                                             kCounts + "}",
       false},
      {"a draft class outside the seven", work(member(R"({"a":1,"f":4,"v":"Burst"})")), false},
      {"a negative integer", work("[]", "[]", "[-1]"), false},
      {"an integer with a fraction", work("[]", "[]", "[1.0]"), false},
      {"an integer with an exponent", work("[]", "[]", "[1e2]"), false},
      {"an integer beyond 64 bits", work("[]", "[]", "[18446744073709551616]"), false},
      {"a negative t", work(member(R"({"a":1,"f":4,"v":"burst","t":-1})")), false},
      {"a text for an integer", work("[]", "[]", R"(["1"])"), false},
      {"a member of two values", work(R"([["burst",3]])"), false},
      {"a member of four values", work(R"([["burst",3,)" + std::string(kDraft) + ",1]]"), false},
      {"a ledger entry of three values", work("[]", R"([[4,"merged_into",3]])"), false},
      {"a ledger entry of five values", work("[]", R"([[4,"merged_into",3,"",""]])"), false},
      {"a ledger reason that is null", work("[]", R"([[4,"merged_into",3,null]])"), false},
      {"no c", R"({"m":[],"d":[],"r":[]})", false},
      {"m twice", R"({"m":[],)" + kWriterForm.substr(1), false},
      {"a draft without v", work(member(R"({"a":1,"f":4})")), false},
      {"a draft with a twice", work(member(R"({"a":1,"f":4,"v":"burst","a":2})")), false},
      {"counts without thumbs", work("[]", "[]", "[]", R"({"pixel_checks":1,"digest_checks":2,"stored_checks":3,)"
                                                       R"("stored_declined":4,"too_large":5,"decode_failed":6,)"
                                                       R"("files_read":7,"bytes_read":8,"side_reads":9,)"
                                                       R"("side_bytes":10})"),
       false},
      {"counts as a list", work("[]", "[]", "[]", "[1,2,3,4,5,6,7,8,9,10,11]"), false},
  };
  // The cluster number is the case's place in the table, which is how results are matched to cases
  // below. All rows carry this run's fingerprint, so only their bytes can rule them out.
  std::int64_t cluster = 0;
  for (const auto& c : cases) put(1, cluster++, kThisRun, c.bytes);
  auto resumed = resume_analysis_work(db_, 1, kThisRun);
  // Unusable bytes do not fail the call; the cluster is merely absent from the map.
  ASSERT_TRUE(resumed) << resumed.error();
  cluster = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resumed->contains(cluster++), c.used);
  }
  // Clusters 1 to 4 are the second to fifth cases, so a case inserted before them shifts these
  // numbers. White space and unknown keys must leave the parsed work unchanged.
  EXPECT_EQ(resumed->at(1), writer_form_work());
  EXPECT_EQ(resumed->at(2), writer_form_work());
  // Both drafts leave out t, m and x, which must read the same as null. The extra w in the first
  // is ignored.
  EXPECT_EQ(resumed->at(3).m.at(0).draft, (StoredDraft{1, 4, AnalysisClass::burst, {}, {}, {}}));
  EXPECT_EQ(resumed->at(4).m.at(0).draft, (StoredDraft{1, 4, AnalysisClass::burst, {}, {}, {}}));
}

// The deletion comes before the reading, so a failure while reading does not bring the other run's
// row back.
TEST_F(ResumeAnalysisWork, ColumnOfTheWrongTypeEndsTheResumeAfterTheDrop) {
  const struct {
    const char* name;
    bool work_as_text;
    const char* cluster_sql;  // when set, rewrites the cluster value
  } cases[] = {
      {"work stored as text", true, nullptr},
      {"cluster stored as text", false, "UPDATE analysis_work SET cluster='five' WHERE cluster=5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one database, and rows left from the first would collide with or distort
    // the second.
    ASSERT_TRUE(db_.exec("DELETE FROM analysis_work"));
    put(1, 0, kOtherRun, kWriterForm);
    // A good row next to the bad one: the call must still fail as a whole and not return a partial
    // map.
    put(1, 1, kThisRun, kWriterForm);
    put(1, 5, kThisRun, kWriterForm, c.work_as_text);
    if (c.cluster_sql) {
      // The text 'five' cannot be read as a number, so SQLite stores it as text even in a column
      // that prefers integers.
      ASSERT_TRUE(db_.exec(c.cluster_sql));
    }
    auto resumed = resume_analysis_work(db_, 1, kThisRun);
    ASSERT_FALSE(resumed);
    EXPECT_THAT(resumed.error(), HasSubstr("Invalid column type"));
    // The other run's row went before the failing one was met.
    auto other = db_.query_int64("SELECT count(*) FROM analysis_work WHERE cluster=0");
    ASSERT_TRUE(other) << other.error();
    // A missing count turns into -1, which also fails the comparison with 0.
    EXPECT_EQ(other->value_or(-1), 0) << "the other run's row is still there";
  }
}

}  // namespace
}  // namespace pm::analysis
