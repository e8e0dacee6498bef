/*
 * Pins down the receipt of a job at three points: its JSON text, the counts and byte totals
 * computed from the database, and reading a stored receipt back. The plain tests need no database:
 * they serialize a filled struct, compare the text exactly and parse it again, or feed
 * hand-written JSON to the parser. The fixture tests insert files, ledger rows, copies and
 * read-back results, then call the builder or the loader on them. Because the text is compared
 * byte for byte, a change to key order or spacing fails here even if the parser would still accept
 * it.
 */
#include "core/apply/receipt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/file_rows.hpp"
#include "tests/support/job_db.hpp"

namespace pm::apply {
namespace {

constexpr std::int64_t kJob = 1;

Receipt sample() {
  // The numbers agree with each other as in a real receipt: 9 kept + 1 set aside + 2 proven copies
  // = 12 accounted of 12 files in, so 0 lost, and 5000 - 3000 - 400 = 1600 bytes freed. last_check
  // stays empty, which is written as null.
  Receipt r;
  r.library = "/media/lib";
  r.files_in = 12;
  r.kept = 9;
  r.set_aside = 1;
  r.proven_copies = 2;
  r.bytes_in = 5000;
  r.bytes_library = 3000;
  r.bytes_recovery = 400;
  r.bytes_freed = 1600;
  r.accounted = 12;
  r.lost = 0;
  r.verified = true;
  r.manifest_path = "/media/lib/manifest.csv";
  return r;
}

TEST(Receipt, WrittenByteForByte) {
  const struct {
    const char* name;
    Receipt receipt;
    std::string json;
  } cases[] = {
      {"just built", sample(),
       R"({"library":"/media/lib","files_in":12,"kept":9,"set_aside":1,"proven_copies":2,"bytes_in":5000,)"
       R"("bytes_library":3000,"bytes_recovery":400,"bytes_freed":1600,"accounted":12,"lost":0,"verified":true,)"
       R"("manifest_path":"/media/lib/manifest.csv","last_check":null})"},
      {"checked, with a problem",
       [] {
         auto r = sample();
         r.verified = false;
         r.last_check = VerifyCheck{10, 9, 1, 1700000000};
         return r;
       }(),
       R"({"library":"/media/lib","files_in":12,"kept":9,"set_aside":1,"proven_copies":2,"bytes_in":5000,)"
       R"("bytes_library":3000,"bytes_recovery":400,"bytes_freed":1600,"accounted":12,"lost":0,"verified":false,)"
       R"("manifest_path":"/media/lib/manifest.csv","last_check":{"files":10,"ok":9,"problems":1,"at":1700000000}})"},
      {"backslashes, quotes and the largest counts",
       [] {
         // Fields not set here keep their defaults, so the expected text also fixes those: zero
         // counts and verified false.
         Receipt r;
         r.library = R"(D:\Photos "best")";
         r.manifest_path = R"(D:\Photos "best"\manifest.csv)";
         // The largest unsigned 64-bit value must come out as 18446744073709551615 and read back
         // equal; passing it through a signed integer or a double would change it.
         r.bytes_in = UINT64_MAX;
         // The time is signed, unlike the counts, so -1 must survive the round trip.
         r.last_check = VerifyCheck{0, 0, 0, -1};
         return r;
       }(),
       R"({"library":"D:\\Photos \"best\"","files_in":0,"kept":0,"set_aside":0,"proven_copies":0,)"
       R"("bytes_in":18446744073709551615,"bytes_library":0,"bytes_recovery":0,"bytes_freed":0,"accounted":0,)"
       R"("lost":0,"verified":false,"manifest_path":"D:\\Photos \"best\"\\manifest.csv",)"
       R"("last_check":{"files":0,"ok":0,"problems":0,"at":-1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = serialize_receipt(c.receipt);
    EXPECT_EQ(text, c.json);
    // The parser returns an optional. An empty one never equals a receipt, so this line also fails
    // when the text does not parse at all.
    EXPECT_EQ(parse_receipt(text), c.receipt);
  }
}

TEST(Receipt, ReadsWhatHasEveryKeyWithItsType) {
  // Holds the required keys except verified, which each case adds so that it can vary its value or
  // type. The braces are left out too, so that keys can go before or after. Cases that add lost or
  // kept again give that key twice, and the bad second value must make the whole text unreadable.
  const std::string base =
      R"("library":"/l","files_in":1,"kept":1,"set_aside":0,"proven_copies":0,"bytes_in":5,"bytes_library":5,)"
      R"("bytes_recovery":0,"bytes_freed":0,"accounted":1,"lost":0,"manifest_path":"/l/manifest.csv")";
  const struct {
    const char* name;
    std::string text;
    bool reads;
    std::optional<VerifyCheck> check;
  } cases[] = {
      {"no last_check key", "{" + base + R"(,"verified":true})", true, std::nullopt},
      {"last_check null", "{" + base + R"(,"verified":true,"last_check":null})", true, std::nullopt},
      {"keys in another order, an unknown one",
       R"({"verified":true,"extra":[1],"last_check":{"at":5,"problems":0,"ok":1,"files":1},)" + base + "}", true,
       VerifyCheck{1, 1, 0, 5}},
      {"check at before 1970", "{" + base + R"(,"verified":true,"last_check":{"files":1,"ok":1,"problems":0,"at":-3}})",
       true, VerifyCheck{1, 1, 0, -3}},
      {"kept missing",
       R"({"library":"/l","files_in":1,"set_aside":0,"proven_copies":0,"bytes_in":5,"bytes_library":5,)"
       R"("bytes_recovery":0,"bytes_freed":0,"accounted":1,"lost":0,"manifest_path":"/l/manifest.csv","verified":true})",
       false, std::nullopt},
      {"negative count", "{" + base + R"(,"verified":true,"lost":-1})", false, std::nullopt},
      {"count with a fraction", "{" + base + R"(,"verified":true,"kept":1.5})", false, std::nullopt},
      {"count as text", "{" + base + R"(,"verified":true,"kept":"1"})", false, std::nullopt},
      {"verified as a number", "{" + base + R"(,"verified":1})", false, std::nullopt},
      {"check without problems", "{" + base + R"(,"verified":true,"last_check":{"files":1,"ok":1,"at":5}})", false,
       std::nullopt},
      {"check with a negative ok", "{" + base + R"(,"verified":true,"last_check":{"files":1,"ok":-1,"problems":0,"at":5}})",
       false, std::nullopt},
      {"not an object", "[1]", false, std::nullopt},
      {"not JSON", "{\"library\":", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_receipt(c.text);
    // Must stop the case on a mismatch, since the check below looks inside the result.
    ASSERT_EQ(r.has_value(), c.reads);
    if (r) {
      EXPECT_EQ(r->last_check, c.check);
    }
  }
}

class ReceiptOfAJob : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the sources are inserted through db_. The second source
    // belongs to job 2 and lets a test add files that job 1 must not count.
    JobDatabaseTest::SetUp();
    test::add_source(db_, kJob, 1, "/src");
    test::add_source(db_, 2, 2, "/other");
  }
  std::int64_t file(std::int64_t size, std::int64_t job = kJob) {
    test::FileRow row;
    row.job_id = job;
    row.source_id = job == kJob ? 1 : 2;
    // The running number keeps paths distinct, also across the cases of one test. The digest is
    // the same for all files, so what counts as a duplicate here comes from the ledger row and not
    // from equal digests.
    row.rel_path = "f" + std::to_string(++n_);
    row.size = size;
    row.blake3 = std::string(64, 'a');
    return test::add_file(db_, row);
  }
  // ASSERT in a void helper leaves only the helper: the failure is recorded, but the calling test
  // runs on.
  void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql)) << sql; }
  void copy(std::int64_t file_id, const std::string& dest, std::int64_t size, std::optional<bool> ok) {
    exec("INSERT INTO library_files(file_id, job_id, dest_path, blake3, size) VALUES(" + std::to_string(file_id) +
         ", 1, '" + dest + "', 'h', " + std::to_string(size) + ")");
    // Three states come from one optional: true and false insert a read-back row with ok 1 or 0,
    // while an empty value inserts none, which means the copy was not read yet.
    if (ok) {
      exec("INSERT INTO library_verified(file_id, job_id, ok) VALUES(" + std::to_string(file_id) + ", 1, " +
           (*ok ? "1" : "0") + ")");
    }
  }
  int n_ = 0;
};

TEST_F(ReceiptOfAJob, CountsTheLedgerAndTheCopies) {
  // Ten files of 100 bytes: seven kept (one copied into the recovery
  // folder), one set aside, one duplicate of a kept file, one without a
  // ledger row. A file of another job, with its ledger row, is not counted.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(file(100));
  for (int i = 0; i < 7; ++i) test::add_ledger(db_, kJob, ids[i], "kept");
  test::add_ledger(db_, kJob, ids[7], "set_aside");
  test::add_ledger(db_, kJob, ids[8], "duplicate_of", ids[0]);
  const auto other = file(100, 2);
  test::add_ledger(db_, 2, other, "kept");
  // Together with the two lines below, all seven kept files get a copy that read back well. Six of
  // them count as library and one as recovery.
  for (int i = 0; i < 5; ++i) copy(ids[i], "2020/f" + std::to_string(i) + ".jpg", 100, true);
  copy(ids[5], "_Recovery/set/a.jpg", 100, true);
  copy(ids[6], "_RecoveryNotes/b.jpg", 100, true);  // only the folder itself is the recovery folder

  auto r = build_receipt(db_, kJob, "/media/lib");
  ASSERT_TRUE(r) << r.error();
  // Expected totals: 10 files of 100 bytes give 1000 in, 600 in the library and 100 in recovery,
  // so 1000 - 600 - 100 = 300 freed. Accounted is 7 + 1 + 1 = 9, which leaves 1 lost. verified is
  // still true: it follows the read-back of the copies, not the lost count.
  Receipt want;
  want.library = "/media/lib";
  want.files_in = 10;
  want.kept = 7;
  want.set_aside = 1;
  want.proven_copies = 1;
  want.bytes_in = 1000;
  want.bytes_library = 600;
  want.bytes_recovery = 100;
  want.bytes_freed = 300;
  want.accounted = 9;
  want.lost = 1;
  want.verified = true;
  want.manifest_path = "/media/lib/manifest.csv";
  EXPECT_EQ(*r, want);
}

TEST_F(ReceiptOfAJob, EdgeCases) {
  const struct {
    const char* name;
    // copies and ok are read with the same index, so they need equal lengths, and at most three
    // entries since each case has three files.
    std::vector<std::int64_t> copies;     // library sizes of copies of the first files
    std::vector<std::optional<bool>> ok;  // their read-back, none: not yet read
    // Three sources of 100 bytes give 300 in. Copies of 150 and 200 add up to 350, more than came
    // in, so the unsigned result has to stop at 0 and not wrap around. With no copies at all, 300
    // are freed but verified is false: nothing read is not the same as everything read well.
    std::uint64_t bytes_freed;
    bool verified;
  } cases[] = {
      {"nothing copied", {}, {}, 300, false},
      {"enriched copies larger than their sources", {150, 200}, {true, true}, 0, true},
      {"one copy not yet read back", {100, 100}, {true, std::nullopt}, 100, false},
      {"one copy failed its read-back", {100, 100}, {true, false}, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no rows, as leftovers would add to its totals. The rows that carry a
    // file id go before the files they name.
    exec("DELETE FROM library_verified; DELETE FROM library_files; DELETE FROM ledger; DELETE FROM files");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(file(100));
      test::add_ledger(db_, kJob, ids.back(), "kept");
    }
    for (std::size_t i = 0; i < c.copies.size(); ++i) copy(ids[i], "c" + std::to_string(i), c.copies[i], c.ok[i]);
    auto r = build_receipt(db_, kJob, "/lib");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes_in, 300u);
    EXPECT_EQ(r->bytes_freed, c.bytes_freed);
    EXPECT_EQ(r->verified, c.verified);
    // Read-back rows of the copies affect verified only; a fresh receipt has no later check to
    // report.
    EXPECT_EQ(r->last_check, std::nullopt);
  }
}

TEST_F(ReceiptOfAJob, LoadsOnlyAStoredReceiptThatReads) {
  // The damaged case keeps the first 20 characters, which end inside the library string:
  // {"library":"/media/l. Such text counts as no receipt, not as an error.
  const auto stored = serialize_receipt(sample());
  const struct {
    const char* name;
    const char* row;  // null: no run row
    std::optional<std::string> receipt;
    bool found;
  } cases[] = {
      {"no run row", nullptr, std::nullopt, false},
      {"running build", "running", std::nullopt, false},
      {"done", "done", stored, true},
      {"damaged text", "done", stored.substr(0, 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row of the case before, so that the first case really has none and the others
    // have exactly one.
    exec("DELETE FROM apply_runs");
    if (c.row) {
      auto st = db_.prepare(
          "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at, receipt) "
          "VALUES(1, '/media/lib', ?1, 'copy', 1, 1, ?2)");
      ASSERT_TRUE(st);
      st->bind_text(1, c.row).bind_opt_text(2, c.receipt);
      ASSERT_TRUE(st->run());
    }
    auto r = load_receipt(db_, kJob);
    // Two layers are checked apart: the outer result tells whether the load worked, the inner
    // optional whether a readable receipt was there. All four cases must load without an error.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(**r, sample());
    }
  }
}

}  // namespace
}  // namespace pm::apply
