// The ledger pass reads the job's files in table order with their content
// ids only hashed, compares exactly only the files whose hash is shared,
// and writes its decisions in bulk. Each case builds one small job for the
// rule written out row by row (one ordered query, one decision per row,
// each written unless the stored row already holds it) and one for each
// hash the pass may use: the real one, one that gives every file the same
// value (every file compared exactly) and one that only looks at the first
// byte (distinct content ids that collide beside unique ones). Every run
// must leave exactly the ledger, and make exactly the updates, of the rule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/scan/ledger.hpp"
#include "core/db/accessors.hpp"
#include "core/scan/entry.hpp"
#include "core/base/text.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// These reasons are compared as whole strings with what the pass stores, so both texts must match
// its wording exactly.
constexpr std::string_view kKept = "first of its BLAKE3 group";
constexpr std::string_view kCopy = "byte-identical (BLAKE3)";

// The rule in its plainest form: load the stored decisions, walk the files ordered by content id
// and location, make the first row of each id the head and the others copies of it. It writes
// through record_outcome one row at a time and skips a row that already holds the wanted decision,
// so its update count is the one the real pass has to reach.
void reference_ledger_pass(db::JobDatabase& db, std::int64_t job_id) {
  using Decision = std::tuple<std::string, std::optional<std::string>, std::optional<std::int64_t>,
                              std::optional<std::string>>;
  std::map<std::int64_t, Decision> stored;
  auto old = db.prepare(
      "SELECT file_id, outcome, reason, target_file_id, target_path FROM ledger WHERE job_id=?1 AND outcome IN "
      "('kept','duplicate_of')");
  ASSERT_TRUE(old) << old.error();
  old->bind(1, job_id);
  ASSERT_TRUE(old->for_each_row([&](const db::Statement& r) {
    stored[r.int64(0)] = {std::string(r.text(1)), r.opt_text(2), r.opt_int64(3), r.opt_text(4)};
  }));
  struct Row {
    std::int64_t id;
    std::string cid, location;
  };
  std::vector<Row> rows;
  // A file with a BLAKE3 hash uses it as its id; otherwise the id is 'u' plus the light key. With
  // neither, the concatenation is NULL and the row drops out. The inner join drops files without a
  // source, and NOT EXISTS drops files with some other outcome before grouping, so such a file
  // cannot become a head. The ORDER BY alone decides which file of a group is kept.
  auto st = db.prepare(
      "SELECT f.id, coalesce(f.blake3, 'u' || f.light_key) AS cid, s.path, f.rel_path, f.zip_entry\n"
      "FROM files f JOIN sources s ON s.id=f.source_id\n"
      "WHERE f.job_id=?1 AND cid IS NOT NULL\n"
      "AND NOT EXISTS(SELECT 1 FROM ledger l WHERE l.file_id=f.id AND l.outcome NOT IN ('kept','duplicate_of'))\n"
      "ORDER BY cid, s.path, f.rel_path, f.zip_entry");
  ASSERT_TRUE(st) << st.error();
  st->bind(1, job_id);
  ASSERT_TRUE(st->for_each_row([&](const db::Statement& r) {
    // An archive member is named after its archive with a "!" between: source /a/backup, file
    // x.zip and member m/1.jpg give "/a/backup/x.zip!m/1.jpg".
    std::string location = text::lossy_utf8(scan::join_source_path(r.text(2), r.text(3)));
    if (!r.text(4).empty()) location += "!" + text::lossy_utf8(r.text(4));
    rows.push_back({r.int64(0), std::string(r.text(1)), location});
  }));
  // head points into rows, which is complete by now; adding rows inside the loop could move them
  // and leave it dangling.
  const Row* head = nullptr;
  for (const auto& row : rows) {
    // Equal ids are adjacent thanks to the ordering, so a change of id is enough to start a new
    // group.
    if (!head || head->cid != row.cid) head = &row;
    const bool kept = head == &row;
    const Decision want = kept ? Decision{"kept", std::string(kKept), std::nullopt, std::nullopt}
                               : Decision{"duplicate_of", std::string(kCopy), head->id, head->location};
    // All four parts must match, so a right outcome with an old target or path is written again,
    // and so is a row whose reason is NULL.
    if (auto it = stored.find(row.id); it != stored.end() && std::get<1>(it->second) && it->second == want) continue;
    auto r = db::record_outcome(db, job_id, row.id, kept ? db::LedgerOutcome::kept : db::LedgerOutcome::duplicate_of,
                                std::get<1>(want).value(), std::get<2>(want), std::get<3>(want));
    ASSERT_TRUE(r) << r.error();
  }
}

// The ledger without its row ids, and how many updates the database saw.
using LedgerRow = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::string>,
                             std::optional<std::int64_t>, std::optional<std::string>>;
// Equality covers the update count as well as the rows, so a pass that reaches the right ledger by
// rewriting unchanged rows still fails.
struct State {
  std::vector<LedgerRow> ledger;
  std::int64_t updates = 0;
  bool operator==(const State&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both states when a
// comparison fails.
void PrintTo(const State& s, std::ostream* out) {
  *out << s.updates << " updates;";
  for (const auto& [file, job, outcome, reason, target, path] : s.ledger)
    *out << " [" << file << " job " << job << " " << outcome << " " << reason.value_or("NULL") << " "
         << (target ? std::to_string(*target) : "NULL") << " " << path.value_or("NULL") << "]";
}

// Reads the ledger in file order, so two databases compare equal whatever order their rows were
// written in. The counter is read as a running total; since both databases get the same build
// first, a difference between them comes from the passes.
State read_state(db::JobDatabase& db) {
  State s;
  auto st = db.prepare(
      "SELECT file_id, job_id, outcome, reason, target_file_id, target_path FROM ledger ORDER BY file_id");
  EXPECT_TRUE(st) << st.error();
  if (!st) return s;
  EXPECT_TRUE(st->for_each_row([&](const db::Statement& r) {
    s.ledger.emplace_back(r.int64(0), r.int64(1), std::string(r.text(2)), r.opt_text(3), r.opt_int64(4),
                          r.opt_text(5));
  }));
  auto n = db.prepare("SELECT n FROM change_counter WHERE id=1");
  EXPECT_TRUE(n && *n->step());
  if (n) s.updates = n->int64(0);
  return s;
}

// Inserts the row directly instead of through record_outcome, so a case can set up decisions that
// the rule would not make, such as a wrong path, a missing reason or a row filed under another
// job.
void outcome(db::JobDatabase& db, std::int64_t file_id, const char* outcome, std::optional<std::string> reason,
             std::optional<std::int64_t> target = std::nullopt, std::optional<std::string> path = std::nullopt,
             std::int64_t job_id = 1) {
  auto st = db.prepare(
      "INSERT INTO ledger(job_id, file_id, outcome, reason, target_file_id, target_path) VALUES(?1, ?2, ?3, ?4, ?5, "
      "?6)");
  ASSERT_TRUE(st) << st.error();
  auto r = st->bind(1, job_id).bind(2, file_id).bind_text(3, outcome).bind_opt_text(4, reason).bind_opt(5, target)
               .bind_opt_text(6, path)
               .run();
  ASSERT_TRUE(r) << r.error();
}

// With both blake3 and light_key left out the file has no content id. An empty entry means a plain
// file, not an archive member.
std::int64_t file(db::JobDatabase& db, std::int64_t source, const std::string& rel, std::optional<std::string> blake3,
                  std::optional<std::string> light_key = std::nullopt, const std::string& entry = "",
                  std::int64_t job_id = 1) {
  test::FileRow r;
  r.job_id = job_id;
  r.source_id = source;
  r.rel_path = rel;
  r.zip_entry = entry;
  r.blake3 = std::move(blake3);
  r.light_key = std::move(light_key);
  return test::add_file(db, r);
}

// Files "0.jpg" .. "<count-1>.jpg" of source 1, job 1, file i with hash
// "h<i % groups>".
void numbered_files(db::JobDatabase& db, int count, int groups) {
  // The recursion stops at count - 1, since it starts from 0. With count 300 and groups 97, hash
  // h0 goes to files 0, 97, 194 and 291, and the groups h0 to h8 have four files where the others
  // have three.
  ASSERT_TRUE(db.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO files(job_id, source_id, rel_path, size, mtime, blake3, kind, ext) "
      "SELECT 1, 1, i || '.jpg', 0, 0, 'h' || (i % {}), 'photo', 'jpg' FROM n",
      count - 1, groups)));
}

// The connection's page cache setting: the pass holds it while it writes
// and must leave it as it found it, however it ends.
std::int64_t cache_size(db::JobDatabase& db) {
  auto size = db.query_int64("PRAGMA cache_size");
  EXPECT_TRUE(size && *size);
  return size && *size ? **size : 0;
}

// Looks up by rel_path alone, so it suits cases in which each name occurs once.
std::int64_t id_of(db::JobDatabase& db, const std::string& rel) {
  auto st = db.prepare("SELECT id FROM files WHERE rel_path=?1");
  EXPECT_TRUE(st) << st.error();
  if (!st) return 0;
  st->bind_text(1, rel);
  auto row = st->step();
  EXPECT_TRUE(row && *row) << rel;
  return row && *row ? st->int64(0) : 0;
}

// Each case is built into two fresh databases, one for the reference and one for the pass. The
// build functions run the same inserts in the same order on both, which gives equal file ids and
// lets the target ids be compared directly.
TEST(LedgerPass, DecidesAndWritesAsTheRowByRowRule) {
  const struct {
    const char* name;
    std::function<void(db::JobDatabase&)> build;
  } cases[] = {
      {"no file has a content id",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         file(db, 1, "x.jpg", std::nullopt);
         file(db, 1, "y.jpg", std::nullopt);
       }},
      {"copies over two sources and a zip: the first by source path, rel_path, member",
       [](db::JobDatabase& db) {
         // The source with the higher id sorts first by path, so insertion order and source id
         // both mislead: c.jpg heads h1 before a.jpg and b.jpg, and in h2 member m/1.jpg heads
         // m/2.jpg and 2.jpg although it was added after m/2.jpg.
         test::add_source(db, 1, 1, "/z/photos");
         test::add_source(db, 1, 2, "/a/backup");
         file(db, 1, "b.jpg", "h1");
         file(db, 2, "x.zip", "h2", std::nullopt, "m/2.jpg");
         file(db, 2, "x.zip", "h2", std::nullopt, "m/1.jpg");
         file(db, 1, "a.jpg", "h1");
         file(db, 2, "c.jpg", "h1");
         file(db, 1, "2.jpg", "h2");
         file(db, 1, "solo.jpg", "h3");
       }},
      {"light keys group apart from hashes",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         // The two big files share the id "uk1" and big0.mov heads them. hashed.mov has the hash
         // "k1", without the prefix, and stays alone. other.mov has "uk1" as its hash itself, so
         // the rule puts it in the same group as the light keys. both.mov goes by its hash, not by
         // its light key.
         file(db, 1, "big1.mov", std::nullopt, "k1");
         file(db, 1, "big0.mov", std::nullopt, "k1");
         file(db, 1, "hashed.mov", "k1", "k1");
         file(db, 1, "other.mov", "uk1");
         file(db, 1, "both.mov", "h9", "k1");
       }},
      {"a file with another outcome keeps it and heads nothing",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         // 0.jpg would head h1 by name, but being unreadable it leaves that place to 1.jpg, and
         // 2.jpg must point at 1.jpg. Group h2 has no other file, so nothing is decided for it.
         const auto first = file(db, 1, "0.jpg", "h1");
         file(db, 1, "1.jpg", "h1");
         file(db, 1, "2.jpg", "h1");
         outcome(db, first, "unreadable", "cannot read");
         const auto skipped = file(db, 1, "3.jpg", "h2");
         outcome(db, skipped, "skipped", std::nullopt);
       }},
      {"stored decisions: the same ones stay, stale ones are rewritten",
       [](db::JobDatabase& db) {
         // Of the eight stored rows only head and same may stay untouched. Group h2 swaps its
         // roles, since 0.jpg sorts before 5.jpg; 7.jpg is alone in h4 and turns from copy to
         // kept; 6.jpg has the right outcome but no reason.
         test::add_source(db, 1, 1, "/a");
         const auto head = file(db, 1, "1.jpg", "h1");
         const auto same = file(db, 1, "2.jpg", "h1");
         const auto old_target = file(db, 1, "3.jpg", "h1");
         const auto wrong_path = file(db, 1, "4.jpg", "h1");
         const auto new_head = file(db, 1, "0.jpg", "h2");
         const auto was_head = file(db, 1, "5.jpg", "h2");
         const auto no_reason = file(db, 1, "6.jpg", "h3");
         const auto was_copy = file(db, 1, "7.jpg", "h4");
         outcome(db, head, "kept", std::string(kKept));
         outcome(db, same, "duplicate_of", std::string(kCopy), head, "/a/1.jpg");
         outcome(db, old_target, "duplicate_of", std::string(kCopy), was_head, "/a/1.jpg");
         outcome(db, wrong_path, "duplicate_of", std::string(kCopy), head, "/b/1.jpg");
         outcome(db, was_head, "kept", std::string(kKept));
         outcome(db, new_head, "duplicate_of", std::string(kCopy), was_head, "/a/5.jpg");
         outcome(db, no_reason, "kept", std::nullopt);
         outcome(db, was_copy, "duplicate_of", std::string(kCopy), head, "/a/1.jpg");
       }},
      {"another job's files and rows",
       [](db::JobDatabase& db) {
         // Source /0 sorts before /a, so job 2's file would head h1 if the job filter were
         // missing. The row for 1.jpg of job 1 is filed under job 2, so loading job 1's stored
         // decisions does not find it.
         test::add_source(db, 1, 1, "/a");
         test::add_source(db, 2, 2, "/0");
         const auto mine = file(db, 1, "1.jpg", "h1");
         file(db, 1, "2.jpg", "h1");
         const auto theirs = file(db, 2, "1.jpg", "h1", std::nullopt, "", 2);
         outcome(db, mine, "kept", std::string(kKept), std::nullopt, std::nullopt, 2);
         outcome(db, theirs, "kept", std::string(kKept), std::nullopt, std::nullopt, 2);
       }},
      {"a file whose source is gone takes no part",
       [](db::JobDatabase& db) {
         // /a sorts before /b, so the file without a source would head h1 if it counted. It does
         // not, and the one in /b is kept.
         test::add_source(db, 1, 1, "/b");
         test::add_source(db, 1, 2, "/a");
         file(db, 1, "1.jpg", "h1");
         const auto orphan = file(db, 2, "1.jpg", "h1");
         (void)orphan;
         // Enforcement is off during the DELETE so that the source can go while its file row stays
         // behind.
         ASSERT_TRUE(db.exec("PRAGMA foreign_keys = OFF; DELETE FROM sources WHERE id=2; PRAGMA foreign_keys = ON"));
       }},
      {"names compare byte by byte, not as text",
       [](db::JobDatabase& db) {
         // In bytes, A < Z < a < 0xff, so A.jpg heads h1. For h2 the source paths order as /a,
         // /a/b, then the accented one, because '/' is below 0xc3. b/A.jpg of source 1 and A.jpg
         // of source 3 both read /a/b/A.jpg when joined, yet source 1 comes first as its own path
         // is shorter. "h3" and "h3\xff" are different ids and must not merge.
         test::add_source(db, 1, 1, "/a");
         test::add_source(db, 1, 2, "/a\xc3\xa9");
         test::add_source(db, 1, 3, "/a/b");
         file(db, 1, "\xff.jpg", "h1");
         file(db, 1, "a.jpg", "h1");
         file(db, 1, "A.jpg", "h1");
         file(db, 1, "Z", "h1");
         file(db, 2, "A.jpg", "h2");
         file(db, 3, "A.jpg", "h2");
         file(db, 1, "b/A.jpg", "h2");
         file(db, 1, "a", "h3");
         file(db, 2, "a", "h3\xff");
         file(db, 1, "\xe2\x82\xac.jpg", "h4");
         file(db, 1, "\xff\xfe.jpg", "h4");
       }},
      {"more kept files than go in one write, with copies among them",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         // 10050 files over 10030 hashes leave 10030 kept and 20 copies, for instance 10030.jpg as
         // a copy of 0.jpg.
         ASSERT_NO_FATAL_FAILURE(numbered_files(db, 10050, 10030));
       }},
      {"more copies than go in one write, some already recorded",
       [](db::JobDatabase& db) {
         test::add_source(db, 1, 1, "/a");
         // 97 groups out of 300 files make 203 copies; two are recorded below, so 201 remain to be
         // written.
         ASSERT_NO_FATAL_FAILURE(numbered_files(db, 300, 97));
         // A few copies already point at their group's first file ("0.jpg"
         // heads group h0: rel_path order is by text, so "0.jpg" < "194.jpg"
         // < "291.jpg" < "97.jpg").
         const auto head = id_of(db, "0.jpg");
         outcome(db, id_of(db, "97.jpg"), "duplicate_of", std::string(kCopy), head, "/a/0.jpg");
         outcome(db, id_of(db, "194.jpg"), "duplicate_of", std::string(kCopy), head, "/a/0.jpg");
       }},
  };
  const struct {
    const char* name;
    ContentHash hash;
  } hashes[] = {
      {"real hash", &content_hash},
      {"one hash for all", [](std::string_view) -> std::uint64_t { return 7; }},
      {"first byte", [](std::string_view cid) -> std::uint64_t {
         // The cast keeps bytes above 0x7f from turning negative and widening into huge values.
         // Ids such as "h1" and "h2" collide here, while "k1" and "uk1" get values of their own.
         return cid.empty() ? 0 : static_cast<unsigned char>(cid[0]);
       }},
  };
  for (const auto& c : cases) {
    for (const auto& h : hashes) {
      SCOPED_TRACE(std::string(c.name) + ", " + h.name);
      test::TempDir dir;
      auto expected_db = db::open_job_database(dir.path() / "expected.db");
      auto actual_db = db::open_job_database(dir.path() / "actual.db");
      ASSERT_TRUE(expected_db && actual_db);
      ASSERT_NO_FATAL_FAILURE(c.build(*expected_db));
      ASSERT_NO_FATAL_FAILURE(c.build(*actual_db));
      ASSERT_NO_FATAL_FAILURE(reference_ledger_pass(*expected_db, 1));
      // Taken after the build and just before the pass, so the check below sees only what the pass
      // does to the setting.
      const std::int64_t cache = cache_size(*actual_db);
      auto ran = run_ledger_pass(*actual_db, 1, h.hash);
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ(cache_size(*actual_db), cache);
      const State expected = read_state(*expected_db);
      const State actual = read_state(*actual_db);
      EXPECT_EQ(actual, expected);
      // Again, on what each wrote: both leave the same (as a rule, nothing
      // changes the second time).
      ASSERT_NO_FATAL_FAILURE(reference_ledger_pass(*expected_db, 1));
      ran = run_ledger_pass(*actual_db, 1, h.hash);
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ(read_state(*actual_db), read_state(*expected_db));
    }
  }
}

// Makes every copy's write fail, after the kept ones went in.
constexpr std::string_view kNoCopies =
    "CREATE TRIGGER no_copies BEFORE INSERT ON ledger WHEN NEW.outcome='duplicate_of' "
    "BEGIN SELECT RAISE(ABORT, 'no copies'); END";

// 1.jpg and 3.jpg head their groups, and 2.jpg is the copy that sets off the trigger. The kept
// rows must disappear with it, and the error must carry the trigger's own message.
TEST(LedgerPass, FailureRollsBackEveryDecision) {
  test::TempDir dir;
  auto db = db::open_job_database(dir.path() / "jobs.db");
  ASSERT_TRUE(db) << db.error();
  test::add_source(*db, 1, 1, "/a");
  file(*db, 1, "1.jpg", "h1");
  file(*db, 1, "2.jpg", "h1");
  file(*db, 1, "3.jpg", "h2");
  ASSERT_TRUE(db->exec(kNoCopies));
  const std::int64_t cache = cache_size(*db);
  auto ran = run_ledger_pass(*db, 1);
  ASSERT_FALSE(ran);
  EXPECT_EQ(cache_size(*db), cache);
  EXPECT_NE(ran.error().find("no copies"), std::string::npos) << ran.error();
  EXPECT_TRUE(read_state(*db).ledger.empty());
  // Autocommit is on only when no transaction is open, so this shows that the failed pass did not
  // leave one behind.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
}

// The pass lifts the foreign key check for its own transaction only: after
// it, ended either way, a ledger row for a missing file is refused again.
TEST(LedgerPass, ForeignKeysAreEnforcedAgainAfterThePass) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing pass" : "passing pass");
    test::TempDir dir;
    auto db = db::open_job_database(dir.path() / "jobs.db");
    ASSERT_TRUE(db) << db.error();
    test::add_source(*db, 1, 1, "/a");
    file(*db, 1, "1.jpg", "h1");
    file(*db, 1, "2.jpg", "h1");
    if (failing) {
      ASSERT_TRUE(db->exec(kNoCopies));
    }
    // The trigger alone decides how the pass ends: with it the copy 2.jpg is refused, without it
    // both files are recorded.
    EXPECT_EQ(run_ledger_pass(*db, 1).has_value(), !failing);
    auto on = db->prepare("PRAGMA foreign_keys");
    ASSERT_TRUE(on && *on->step());
    EXPECT_EQ(on->int64(0), 1);
    // Replacing the statement with an error destroys it; it still stands on its row, and that read
    // should end before the write below.
    on = fail("");
    // Only two files were added, so 999 names none, and the insert can be refused only if the
    // foreign key check is active.
    EXPECT_FALSE(db::record_outcome(*db, 1, 999, db::LedgerOutcome::kept, kKept, std::nullopt, std::nullopt));
  }
}

}  // namespace
}  // namespace pm::scan
