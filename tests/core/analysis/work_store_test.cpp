/*
 * Follows the result of a finished cluster into the analysis_work table and back. An outcome and
 * its counts become a StoredOut, then JSON text; record_cluster_work queues them, and a batch is
 * written when it is large enough, when enough time has passed or when store_analysis_work is
 * called. Reading goes through resume_analysis_work and take_stored_work, which checks positions
 * against the list sizes of the current run. The store tests share one hand-moved clock, which
 * must be set before a store is built because the store counts from its creation.
 */
#include "core/analysis/work_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/resume.hpp"
#include "core/db/connection.hpp"
#include "tests/support/job_db.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Stands for the current run; the test that replaces a row from another run uses 64 times 'e'
// instead.
const std::string kFingerprint(64, 'f');

// The store's clock in these tests: moved by hand.
WorkStore::Clock::time_point g_now{};
// The store gets the address of this plain function, so the time it returns has to live at
// namespace scope and not in the fixture.
WorkStore::Clock::time_point fake_now() { return g_now; }

// Eleven different values in the order of the keys in kCountsJson, so two swapped counters would
// be noticed.
const Counts kCounts = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr const char* kCountsJson =
    R"({"pixel_checks":1,"digest_checks":2,"stored_checks":3,"stored_declined":4,"too_large":5,)"
    R"("decode_failed":6,"files_read":7,"bytes_read":8,"side_reads":9,"side_bytes":10,"thumbs":11})";

// The optional arguments are stored as given, so a test can tell an absent value from a present
// 0.0 or an empty text.
MemberVerdict verdict(std::uint32_t asset, std::uint32_t file, AnalysisClass cls, std::optional<double> tile,
                      std::optional<double> mean, std::optional<std::string> detail) {
  MemberVerdict v;
  v.tile_max = tile;
  v.mean_diff = mean;
  v.detail = std::move(detail);
  v.asset = asset;
  v.file = file;
  v.verdict = cls;
  return v;
}

// Two members of keeper 3, a merge and a duplicate, two merged assets.
ClusterOutcome full_outcome() {
  ClusterOutcome o;
  // The first member has every optional value. The second has a tile value of 0.0 and no mean,
  // which must stay apart in the text as 0 and null.
  o.members = {{AnalysisClass::resaved, 3, verdict(1, 4, AnalysisClass::resaved, 2.0, 0.5, "tile 2.0")},
               {AnalysisClass::burst, 3, verdict(2, 5, AnalysisClass::burst, 0.0, std::nullopt, std::nullopt)}};
  o.decisions = {{4, db::LedgerOutcome::merged_into, 3, "same photo"},
                 {5, db::LedgerOutcome::duplicate_of, 3, "same bytes"}};
  o.merged = {2, 7};
  return o;
}

// A cluster whose one member carries a distinct tile value per cluster.
ClusterOutcome numbered(std::int64_t n) {
  ClusterOutcome o;
  o.members = {{AnalysisClass::lookalike, 0,
                verdict(1, 1, AnalysisClass::lookalike, static_cast<double>(n), std::nullopt, std::nullopt)}};
  return o;
}

// Compares the whole text, since rows stored earlier are read in this form. Doubles appear as the
// integer value of their 64 bits: 2.0 is 0x4000000000000000, written as 4611686018427387904, and
// 0.5 is 0x3FE0000000000000, written as 4602678819172646912.
TEST(StoredOutForm, WrittenExactlyWithKeysInOrder) {
  const struct {
    const char* name;
    ClusterOutcome outcome;
    std::string json;
  } cases[] = {
      {"an empty outcome", {}, std::string(R"({"m":[],"d":[],"r":[],"c":)") + kCountsJson + "}"},
      {"members, verdicts and merges", full_outcome(),
       std::string(R"({"m":[["resaved",3,{"a":1,"f":4,"v":"resaved","t":4611686018427387904,)"
                   R"("m":4602678819172646912,"x":"tile 2.0"}],)"
                   R"(["burst",3,{"a":2,"f":5,"v":"burst","t":0,"m":null,"x":null}]],)"
                   R"("d":[[4,"merged_into",3,"same photo"],[5,"duplicate_of",3,"same bytes"]],)"
                   R"("r":[2,7],"c":)") +
           kCountsJson + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = write_stored_out(to_stored_out(c.outcome, kCounts));
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, c.json);
  }
}

// JSON numbers cannot express NaN or infinity, and decimal digits may lose a sign or a payload.
// Stored as integers the bits survive: -0.0 has only the top bit set and becomes 2^63, or
// 9223372036854775808.
TEST(StoredOutForm, DoublesKeepTheirBitsThroughTheReader) {
  const struct {
    const char* name;
    std::optional<double> value;
    const char* stored;
  } cases[] = {
      {"0.0", 0.0, "0"},
      {"-0.0", -0.0, "9223372036854775808"},
      {"3.5", 3.5, "4615063718147915776"},
      {"a NaN with a payload", std::bit_cast<double>(0x7ff8000000000123ull), "9221120237041090851"},
      {"infinity", std::numeric_limits<double>::infinity(), "9218868437227405312"},
      {"absent", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterOutcome o;
    // The same value goes into both the tile and the mean field, so one substring check covers the
    // two.
    o.members = {{AnalysisClass::smaller_copy, 0, verdict(1, 2, AnalysisClass::smaller_copy, c.value, c.value, "")}};
    const StoredOut stored = to_stored_out(o, kCounts);
    auto json = write_stored_out(stored);
    ASSERT_TRUE(json) << json.error();
    EXPECT_THAT(*json, HasSubstr(std::string(R"("t":)") + c.stored + R"(,"m":)" + c.stored + ","));
    auto read = parse_stored_out(*json);
    ASSERT_TRUE(read);
    // Has to hold for the NaN row as well, although a NaN never equals itself when compared as a
    // double.
    EXPECT_EQ(*read, stored);

    // The outcome has no file verdicts, so that list stays empty and needs no conversion.
    StoredWork work{read->m, {}, read->r, read->c};
    // Three files and two assets are the smallest lists that admit file 2 and asset 1.
    auto taken = take_stored_work(work, 3, 2);
    ASSERT_TRUE(taken);
    const MemberVerdict& back = taken->outcome.members.at(0).verdict;
    ASSERT_EQ(back.tile_max.has_value(), c.value.has_value());
    ASSERT_EQ(back.mean_diff.has_value(), c.value.has_value());
    // Bits are compared because == would accept 0.0 for -0.0 and would reject any NaN.
    if (c.value) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.tile_max), std::bit_cast<std::uint64_t>(*c.value));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.mean_diff), std::bit_cast<std::uint64_t>(*c.value));
    }
  }
}

// JSON text has to be UTF-8, but file names and the reasons made from them can hold any bytes. The
// byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that ends here without its
// second byte. Writing must then report an error instead of altering the text.
TEST(StoredOutForm, TextThatIsNotUtf8IsNotWritten) {
  const struct {
    const char* name;
    ClusterOutcome outcome;
  } cases[] = {
      {"a reason", [] {
         ClusterOutcome o = full_outcome();
         o.decisions[1].reason = "IMG\xff.jpg";
         return o;
       }()},
      {"a detail", [] {
         ClusterOutcome o = full_outcome();
         o.members[0].verdict.detail = std::string("tile \xc3");
         return o;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(write_stored_out(to_stored_out(c.outcome, kCounts)));
  }
}

TEST(TakeStoredWork, RefusesPositionsOutsideTheRunsLists) {
  // 6 files (0..5), 8 assets (0..7): the full outcome fits exactly.
  const ClusterOutcome full = full_outcome();
  // Builds the stored form without going through JSON. The only conversion is the outcome of a
  // file verdict, which is text in StoredOut and an enum in StoredWork; the parsed value can be
  // dereferenced because to_stored_out wrote that text.
  auto work_of = [](const ClusterOutcome& o) {
    const StoredOut s = to_stored_out(o, kCounts);
    StoredWork w{s.m, {}, s.r, s.c};
    for (const auto& e : s.d) w.d.push_back({e.file, *db::parse_ledger_outcome(e.outcome), e.target, e.reason});
    return w;
  };
  const StoredWork fits = work_of(full);
  // The accepted case comes first: without it, the refusals below could have a cause other than
  // the one value they change.
  auto taken = take_stored_work(fits, 6, 8);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->outcome, full);
  EXPECT_EQ(taken->counts, kCounts);

  // Each row changes one value. A position equal to the list size is the first one outside it,
  // hence 6 for files and 8 for assets. The value 2^32 + 2 would become 2 if cut to 32 bits and
  // pass as a valid asset, so the range check must come before any narrowing. Of the file
  // outcomes, merged_into and duplicate_of are accepted above, while kept and set_aside are
  // refused.
  const struct {
    const char* name;
    void (*change)(StoredWork&);
  } cases[] = {
      {"a keeper past the files", [](StoredWork& w) { w.m[0].keeper = 6; }},
      {"a member's file past the files", [](StoredWork& w) { w.m[1].draft.f = 6; }},
      {"a member's asset past the assets", [](StoredWork& w) { w.m[0].draft.a = 8; }},
      {"a verdict's file past the files", [](StoredWork& w) { w.d[0].file = 6; }},
      {"a verdict's target past the files", [](StoredWork& w) { w.d[1].target = 6; }},
      {"a merged asset past the assets", [](StoredWork& w) { w.r[1] = 8; }},
      {"a position beyond 32 bits", [](StoredWork& w) { w.r[0] = (1ull << 32) + 2; }},
      {"a file verdict of kept", [](StoredWork& w) { w.d[0].outcome = db::LedgerOutcome::kept; }},
      {"a file verdict of set_aside", [](StoredWork& w) { w.d[1].outcome = db::LedgerOutcome::set_aside; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row, so that changes do not add up.
    StoredWork w = fits;
    c.change(w);
    EXPECT_FALSE(take_stored_work(w, 6, 8));
  }
}

// Gives the store tests a job database and a clock with a known start.
class WorkStoreTest : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    test::JobDatabaseTest::SetUp();
    // The clock is a global and would otherwise keep the time the previous test left. Stores are
    // built in the test bodies, after this line.
    g_now = WorkStore::Clock::time_point{} + 1000h;
  }

  // Uses EXPECT and an early return because the ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  std::vector<std::int64_t> clusters_in_table() {
    std::vector<std::int64_t> out;
    auto st = db_.prepare("SELECT cluster FROM analysis_work ORDER BY cluster");
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    auto walked = st->for_each_row([&](db::Statement& row) { out.push_back(row.int64(0)); });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }

  std::size_t rows() { return clusters_in_table().size(); }
};

// The clock stands still here, so only the size of the batch can trigger the write.
TEST_F(WorkStoreTest, The256thClusterWritesTheBatchThe255thDoesNot) {
  WorkStore store(kFingerprint, true, &fake_now);
  for (std::int64_t c = 0; c < 255; ++c) record_cluster_work(store, db_, 1, c, numbered(c), kCounts);
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(store.pending(), 255u);
  // Cluster numbers start at 0, so number 255 is the 256th. It is written together with the 255
  // waiting ones, not left for the next batch.
  record_cluster_work(store, db_, 1, 255, numbered(255), kCounts);
  EXPECT_EQ(rows(), 256u);
  EXPECT_EQ(store.pending(), 0u);
  EXPECT_EQ(store.stored(), 256u);
}

// Time is looked at when a cluster is recorded; moving the clock writes nothing by itself. Every
// batch here stays far below 256 clusters.
TEST_F(WorkStoreTest, TenSecondsAfterTheLastWriteTheNextClusterWritesTheBatch) {
  WorkStore store(kFingerprint, true, &fake_now);
  g_now += 9999ms;  // counted from the store's creation
  record_cluster_work(store, db_, 1, 0, numbered(0), kCounts);
  EXPECT_EQ(rows(), 0u);
  // Exactly 10 s since creation, which already counts as due, whereas 9.999 s did not. Both
  // waiting clusters are written.
  g_now += 1ms;
  record_cluster_work(store, db_, 1, 1, numbered(1), kCounts);
  EXPECT_EQ(rows(), 2u);

  // The interval starts again from that write.
  g_now += 9s;
  record_cluster_work(store, db_, 1, 2, numbered(2), kCounts);
  EXPECT_EQ(rows(), 2u);
  // 9 s + 1 s after the last write, so clusters 2 and 3 go out together.
  g_now += 1s;
  record_cluster_work(store, db_, 1, 3, numbered(3), kCounts);
  EXPECT_EQ(rows(), 4u);

  // A direct write, with nothing or something pending, also restarts it.
  g_now += 9s;
  store_analysis_work(store, db_, 1);
  // Now 18 s after the last batch but only 9 s after the direct write, so cluster 4 has to wait.
  g_now += 9s;
  record_cluster_work(store, db_, 1, 4, numbered(4), kCounts);
  EXPECT_EQ(rows(), 4u);
  store_analysis_work(store, db_, 1);
  EXPECT_EQ(rows(), 5u);
  EXPECT_EQ(store.stored(), 5u);
}

// 300 clusters exceed the batch size and each step of 11 s exceeds the interval, so both triggers
// would have fired. A store that is off reports itself as stopped but has no failure, which tells
// it apart from one that broke.
TEST_F(WorkStoreTest, WithResumeOffNothingIsEverWritten) {
  WorkStore store(kFingerprint, /*resume=*/false, &fake_now);
  for (std::int64_t c = 0; c < 300; ++c) {
    g_now += 11s;
    record_cluster_work(store, db_, 1, c, numbered(c), kCounts);
  }
  store_analysis_work(store, db_, 1);
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(store.stored(), 0u);
  EXPECT_EQ(store.pending(), 0u);
  EXPECT_TRUE(store.stopped());
  EXPECT_FALSE(store.failure());
}

TEST_F(WorkStoreTest, ALockedDatabaseStopsTheStoreWithTheError) {
  auto other = db::reopen_job_database(db_);
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(db_.exec("PRAGMA busy_timeout=50"));  // the application waits 5 s; the test need not

  WorkStore store(kFingerprint, true, &fake_now);
  record_cluster_work(store, db_, 1, 0, numbered(0), kCounts);
  store_analysis_work(store, db_, 1);
  ASSERT_EQ(rows(), 1u);

  // BEGIN IMMEDIATE takes SQLite's write lock at once, without a write of its own, and holds it
  // until the ROLLBACK below.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  record_cluster_work(store, db_, 1, 1, numbered(1), kCounts);
  record_cluster_work(store, db_, 1, 2, numbered(2), kCounts);
  store_analysis_work(store, db_, 1);
  EXPECT_TRUE(store.stopped());
  ASSERT_TRUE(store.failure());
  EXPECT_THAT(*store.failure(), HasSubstr("storing finished clusters"));
  EXPECT_THAT(*store.failure(), HasSubstr("locked"));
  // A failed write must not leave a transaction open, since the connection is used for other work
  // as well.
  EXPECT_FALSE(db_.in_transaction());
  // The lock is released before more clusters are recorded, so what follows is due to the stopped
  // store and not to the lock.
  ASSERT_TRUE(other->exec("ROLLBACK"));

  // Stopped for good: later clusters are neither queued nor written.
  for (std::int64_t c = 3; c < 300; ++c) record_cluster_work(store, db_, 1, c, numbered(c), kCounts);
  // 297 more clusters were recorded, enough to fill a batch, and none of them is kept in memory.
  EXPECT_EQ(store.pending(), 0u);
  store_analysis_work(store, db_, 1);
  EXPECT_EQ(clusters_in_table(), std::vector<std::int64_t>{0});
  // Only cluster 0, committed before the lock, counts as stored; clusters 1 and 2 were lost with
  // the failed batch.
  EXPECT_EQ(store.stored(), 1u);
}

// RAISE(ABORT) undoes only the statement that hit it and leaves earlier inserts in the open
// transaction. An empty table therefore shows that the store rolls back the whole batch.
TEST_F(WorkStoreTest, ABatchFailingHalfwayLeavesNoneOfItsRows) {
  // Refuses one row in the middle of the batch.
  ASSERT_TRUE(db_.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON analysis_work WHEN NEW.cluster=5 "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  WorkStore store(kFingerprint, true, &fake_now);
  for (std::int64_t c = 0; c < 8; ++c) record_cluster_work(store, db_, 1, c, numbered(c), kCounts);
  store_analysis_work(store, db_, 1);
  EXPECT_EQ(rows(), 0u);
  EXPECT_TRUE(store.stopped());
  ASSERT_TRUE(store.failure());
  EXPECT_THAT(*store.failure(), HasSubstr("refused"));
  EXPECT_EQ(store.pending(), 0u);
  EXPECT_EQ(store.stored(), 0u);
}

TEST_F(WorkStoreTest, WhatIsWrittenIsWhatTheResumeTakesOver) {
  // A row another run left for cluster 1 is replaced, whatever its
  // fingerprint; a cluster whose text cannot be written is left out.
  auto put = db_.prepare("INSERT INTO analysis_work(job_id, cluster, fingerprint, work) VALUES (1,1,?1,?2)");
  // This row has the same job and cluster as one written below but another fingerprint, so a plain
  // insert would collide with it or leave the old work behind.
  ASSERT_TRUE(put) << put.error();
  put->bind_text(1, std::string(64, 'e')).bind_blob(2, "{}");
  ASSERT_TRUE(put->run());

  ClusterOutcome bad = full_outcome();
  bad.decisions[0].reason = "\xfe";
  const ClusterOutcome empty;
  // Differs from kCounts, so the counts read back for cluster 1 cannot come from cluster 0.
  const Counts other_counts = {0, 0, 0, 0, 0, 0, 1, 4096, 0, 0, 1};

  WorkStore store(kFingerprint, true, &fake_now);
  record_cluster_work(store, db_, 1, 0, full_outcome(), kCounts);
  record_cluster_work(store, db_, 1, 1, empty, other_counts);
  record_cluster_work(store, db_, 1, 2, bad, kCounts);
  // The unwritable cluster is dropped when it is recorded. It neither stops the store nor harms
  // its neighbours; that cluster simply has no row to resume from.
  EXPECT_EQ(store.pending(), 2u);
  store_analysis_work(store, db_, 1);
  ASSERT_FALSE(store.failure()) << *store.failure();

  auto resumed = resume_analysis_work(db_, 1, kFingerprint);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_EQ(resumed->size(), 2u);
  auto first = take_stored_work(resumed->at(0), 6, 8);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, full_outcome());
  EXPECT_EQ(first->counts, kCounts);
  auto second = take_stored_work(resumed->at(1), 6, 8);
  ASSERT_TRUE(second);
  // An outcome with nothing in it is still stored, because its row says that the cluster was
  // finished and what it cost.
  EXPECT_TRUE(second->outcome.empty());
  EXPECT_EQ(second->counts, other_counts);
}

}  // namespace
}  // namespace pm::analysis
