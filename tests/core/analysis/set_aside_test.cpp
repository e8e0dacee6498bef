/*
 * Checks which files a job's stored review decisions set aside, and how those decisions are read
 * back. Each case fills a new database through Job with files, groups and decisions, then runs
 * plan_set_aside or load_review_decisions on it; Job::lines turns the planned ids back into names
 * for comparison. Files come first, since groups, assets and decisions look up their ids, and
 * decide() takes the id that group() returned. Fault cases spoil the tables with raw SQL and
 * expect an error instead of a partial result.
 */
#include "core/analysis/set_aside.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/decisions.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// A fresh job database with files, assets, groups and decisions named by
// the test. A name that was never given to a file stands for an id that
// names no file at all.
class Job {
 public:
  // A file of job n is stored under source n, so both sources exist before a test adds files.
  // EXPECT is used because a failed ASSERT returns from its function in a way a constructor does
  // not allow.
  Job() {
    auto opened = db::open_job_database(dir_ / "jobs.db");
    EXPECT_TRUE(opened) << opened.error();
    if (opened) db_ = std::move(*opened);
    test::add_source(db_, 1, 1, (dir_ / "src").string());
    test::add_source(db_, 2, 2, (dir_ / "other").string());
  }

  db::JobDatabase& db() { return db_; }

  // A file of `job` with ledger outcome `outcome` ("" for no ledger row).
  void file(const std::string& name, const std::string& outcome = "set_aside", std::int64_t job = 1) {
    test::FileRow row;
    row.job_id = job;
    row.source_id = job;
    row.rel_path = name + ".jpg";
    row.blake3 = name;
    const std::int64_t id = test::add_file(db_, row);
    ids_[name] = id;
    names_[id] = name;
    if (!outcome.empty()) test::add_ledger(db_, job, id, outcome);
  }

  // Another file whose ledger row names `target` with `outcome`.
  void copy_of(const std::string& target, const std::string& outcome) {
    // The copy gets no ledger row from file(), so the one added here, with its target, is its
    // single row. `target` must already be a file, as at() throws for an unknown name.
    const std::string name = fmt::format("copy{}", ++copies_);
    file(name, "");
    test::add_ledger(db_, 1, ids_.at(name), outcome, ids_.at(target));
  }

  void asset(std::initializer_list<const char*> members) {
    const std::int64_t asset_id = ++assets_;
    for (const char* m : members) {
      auto st = db_.prepare("UPDATE files SET asset_id=?1 WHERE id=?2");
      ASSERT_TRUE(st) << st.error();
      auto r = st->bind(1, asset_id).bind(2, ids_.at(m)).run();
      ASSERT_TRUE(r) << r.error();
    }
  }

  // A group of `job` that needs review, or an automatic one.
  std::int64_t group(std::initializer_list<const char*> members, bool automatic = false, std::int64_t job = 1) {
    auto g = db_.prepare("INSERT INTO analysis_groups(job_id, class, auto, files, bytes) VALUES(?1, ?2, ?3, 0, 0)");
    EXPECT_TRUE(g) << g.error();
    if (!g) return -1;
    auto r = g->bind(1, job).bind_text(2, automatic ? "duplicate" : "burst").bind(3, automatic ? 1 : 0).run();
    EXPECT_TRUE(r) << r.error();
    // Read before the members go in, as further inserts can change the last row id.
    const std::int64_t id = db_.last_insert_rowid();
    for (const char* m : members) {
      auto st = db_.prepare(
          "INSERT INTO analysis_members(group_id, job_id, file_id, is_keeper) VALUES(?1, ?2, ?3, 0)");
      EXPECT_TRUE(st) << st.error();
      if (!st) return -1;
      auto added = st->bind(1, id).bind(2, job).bind(3, id_of(m)).run();
      EXPECT_TRUE(added) << added.error();
    }
    return id;
  }

  // `keeper` "" for a decision without a keeper.
  void decide(std::int64_t group, const std::string& keeper, std::initializer_list<const char*> saved,
              std::int64_t job = 1) {
    std::vector<std::int64_t> ids;
    for (const char* s : saved) ids.push_back(id_of(s));
    // The list is stored as JSON text: ids 3 and 7 become "[3,7]", no saved file becomes "[]".
    decide_raw(group, keeper.empty() ? std::nullopt : std::optional(id_of(keeper)),
               fmt::format("[{}]", fmt::join(ids, ",")), job);
  }

  // Stores the list as given, so a test can write text that is no valid list, and can use a group
  // id that has no group.
  void decide_raw(std::int64_t group, std::optional<std::int64_t> keeper, const std::string& saved,
                  std::int64_t job = 1) {
    auto st = db_.prepare(
        "INSERT INTO review_decisions(job_id, group_id, keeper_file_id, saved_file_ids, source, decided_at) "
        "VALUES(?1, ?2, ?3, ?4, 'user', 0)");
    ASSERT_TRUE(st) << st.error();
    auto r = st->bind(1, job).bind(2, group).bind_opt(3, keeper).bind_text(4, saved).run();
    ASSERT_TRUE(r) << r.error();
  }

  void exec(const std::string& sql) {
    auto r = db_.exec(sql);
    ASSERT_TRUE(r) << r.error();
  }

  std::int64_t id_of(const std::string& name) const {
    auto it = ids_.find(name);
    // An unknown name gives 9000, which must stay clear of the ids that the few files of a test
    // get.
    return it == ids_.end() ? 9000 : it->second;
  }

  // "A: A V" for the item of A whose asset holds A and V, names in the
  // item's order.
  Lines lines(const std::vector<SetAsideItem>& plan) const {
    Lines out;
    for (const SetAsideItem& item : plan) {
      std::vector<std::string> asset;
      for (std::int64_t id : item.asset_file_ids) asset.push_back(name_of(id));
      out.push_back(fmt::format("{}: {}", name_of(item.file_id), fmt::join(asset, " ")));
    }
    return out;
  }

 private:
  std::string name_of(std::int64_t id) const {
    auto it = names_.find(id);
    return it == names_.end() ? fmt::format("#{}", id) : it->second;
  }

  // Declared before `db_`: the constructor needs the directory for the path, and members are
  // destroyed in reverse, so the database goes before the directory.
  test::TempDir dir_;
  db::JobDatabase db_;
  std::map<std::string, std::int64_t> ids_;
  std::map<std::int64_t, std::string> names_;
  int copies_ = 0;
  std::int64_t assets_ = 0;
};

// A member goes when a decided group that is not automatic neither keeps nor saves it, unless
// another such group keeps it, saves it or is still undecided. Its ledger outcome, and copies that
// point to it or to its asset, can still hold it back.
TEST(SetAsidePlan, FollowsTheDecisions) {
  const struct {
    const char* name;
    std::function<void(Job&)> build;
    Lines plan;
  } cases[] = {
      {"no decisions",
       [](Job& j) {
         for (auto n : {"K", "A"}) j.file(n);
         j.group({"K", "A"});
       },
       {}},
      {"only automatic groups, even with a decision",
       [](Job& j) {
         for (auto n : {"K", "A"}) j.file(n);
         j.decide(j.group({"K", "A"}, /*automatic=*/true), "K", {});
       },
       {}},
      {"keeper and a saved member stay, the rest goes",
       [](Job& j) {
         j.file("K", "kept");
         j.file("S", "kept");
         j.file("A", "kept");
         j.file("B", "set_aside");
         j.decide(j.group({"K", "S", "A", "B"}), "K", {"S"});
       },
       {"A: A", "B: B"}},
      {"kept by another decided group",
       [](Job& j) {
         for (auto n : {"K", "A", "B"}) j.file(n);
         j.decide(j.group({"K", "A"}), "K", {});
         // The first group gives A up, the second saves it; one group that saves it is enough.
         j.decide(j.group({"A", "B"}), "B", {"A"});
       },
       {}},
      {"kept as another decided group's keeper",
       [](Job& j) {
         for (auto n : {"K", "A", "B"}) j.file(n);
         j.decide(j.group({"K", "A"}), "K", {});
         j.decide(j.group({"A", "B"}), "A", {});
       },
       {"B: B"}},
      {"also in an undecided group",
       [](Job& j) {
         for (auto n : {"K", "A", "B"}) j.file(n);
         j.decide(j.group({"K", "A"}), "K", {});
         j.group({"A", "B"});
       },
       {}},
      {"no keeper: every member not saved goes",
       [](Job& j) {
         for (auto n : {"A", "B", "C"}) j.file(n);
         j.decide(j.group({"A", "B", "C"}), "", {"B"});
       },
       {"A: A", "C: C"}},
      {"only a kept or set-aside outcome may move",
       [](Job& j) {
         j.file("K", "kept");
         j.file("D", "duplicate_of");
         j.file("M", "merged_into");
         j.file("U", "unreadable");
         j.file("N", "");
         j.file("S", "set_aside");
         // K stays as keeper; D, M and U have other outcomes and N has no ledger row, which leaves
         // S.
         j.decide(j.group({"K", "D", "M", "U", "N", "S"}), "K", {});
       },
       {"S: S"}},
      {"the target of a proven copy stays",
       [](Job& j) {
         for (auto n : {"K", "A", "B"}) j.file(n);
         j.copy_of("A", "duplicate_of");
         j.copy_of("B", "merged_into");
         j.decide(j.group({"K", "A", "B"}), "K", {});
       },
       {}},
      {"a ledger row naming the file with another outcome proves no copy",
       [](Job& j) {
         for (auto n : {"K", "A"}) j.file(n);
         j.copy_of("A", "set_aside");
         j.decide(j.group({"K", "A"}), "K", {});
       },
       {"A: A"}},
      {"a Live Photo whose video is a copy's target stays, still and video",
       [](Job& j) {
         for (auto n : {"K", "L", "V"}) j.file(n);
         j.asset({"L", "V"});
         j.copy_of("V", "duplicate_of");
         // V is in no group, but it shares an asset with L, so the copy that points to V keeps L
         // as well.
         j.decide(j.group({"K", "L"}), "K", {});
       },
       {}},
      {"a Live Photo still goes with its video, ids ascending",
       [](Job& j) {
         j.file("K");
         // V is added before L and so has the lower id, which puts it first in "V L". It has no
         // ledger row and still goes: the outcome counts for the group member, here L.
         j.file("V", "");
         j.file("L");
         j.file("X");
         j.asset({"L", "V"});
         j.asset({"K", "X"});
         j.decide(j.group({"K", "L"}), "K", {});
       },
       {"L: V L"}},
      {"a member set aside by two groups comes once",
       [](Job& j) {
         for (auto n : {"K1", "K2", "A"}) j.file(n);
         j.decide(j.group({"K1", "A"}), "K1", {});
         j.decide(j.group({"K2", "A"}), "K2", {});
       },
       {"A: A"}},
      {"ascending by file id whatever the groups' order",
       [](Job& j) {
         for (auto n : {"A", "B", "C", "K"}) j.file(n);
         // C is decided first but was added after A and B, so it comes last in the plan.
         j.decide(j.group({"K", "C"}), "K", {});
         j.decide(j.group({"K", "A", "B"}), "K", {});
       },
       {"A: A", "B: B", "C: C"}},
      {"a member that is no file of the job is skipped",
       [](Job& j) {
         j.file("K");
         j.file("O", "set_aside", /*job=*/2);
         // O belongs to job 2 and "gone" is id 9000; neither gives an item or an error.
         j.decide(j.group({"K", "O", "gone"}), "K", {});
       },
       {}},
      {"another job's groups and decisions are not read",
       [](Job& j) {
         for (auto n : {"K", "A"}) j.file(n, "set_aside", 2);
         j.decide(j.group({"K", "A"}, false, 2), "K", {}, 2);
       },
       {}},
      {"another job's decision on the same group id is not this job's",
       [](Job& j) {
         for (auto n : {"K", "A"}) j.file(n);
         const auto g = j.group({"K", "A"});
         // For job 1 the group stays undecided, since job and group id both have to match.
         j.decide(g, "K", {}, /*job=*/2);
       },
       {}},
      {"a saved list that does not read leaves only the keeper",
       [](Job& j) {
         for (auto n : {"K", "S", "A"}) j.file(n);
         // The text S is no JSON list, so no file counts as saved and S goes along with A.
         j.decide_raw(j.group({"K", "S", "A"}), j.id_of("K"), "S");
       },
       {"S: S", "A: A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    c.build(j);
    auto plan = plan_set_aside(j.db(), 1);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(j.lines(*plan), c.plan);
  }
}

// SQLite keeps text in an integer column if it does not look like a number, so such updates
// succeed and the fault shows when the plan reads the value.
TEST(SetAsidePlan, DatabaseFaultsEndThePlan) {
  const struct {
    const char* name;
    std::function<void(Job&)> spoil;
    const char* says;
  } cases[] = {
      {"no decisions table", [](Job& j) { j.exec("DROP TABLE review_decisions"); }, "no such table: review_decisions"},
      {"a keeper that is no integer",
       [](Job& j) { j.exec("UPDATE review_decisions SET keeper_file_id='K'"); }, "keeper_file_id"},
      {"a member that is no integer", [](Job& j) { j.exec("UPDATE analysis_members SET file_id='x' WHERE file_id=(SELECT max(id) FROM files)"); },
       "Invalid column type"},
      {"no ledger", [](Job& j) { j.exec("DROP TABLE ledger"); }, "no such table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    for (auto n : {"K", "A"}) j.file(n);
    j.decide(j.group({"K", "A"}), "K", {});
    // The plan works before the damage, so the error that follows comes from `spoil`.
    ASSERT_TRUE(plan_set_aside(j.db(), 1));
    c.spoil(j);
    auto plan = plan_set_aside(j.db(), 1);
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error(), HasSubstr(c.says));
  }
}

// A list is read whole or not at all: with 1 and the text "2" in it, no id is returned, not even
// 1. The keeper is still read. 9223372036854775807 is the largest signed 64-bit value, and one
// more empties the list.
TEST(ReviewDecisions, ReadBackByGroup) {
  const struct {
    const char* name;
    std::optional<std::int64_t> keeper;
    const char* saved;
    Decision reads;
  } cases[] = {
      {"empty list", 5, "[]", {5, {}}},
      {"ids as stored", 5, "[3,7]", {5, {3, 7}}},
      {"no keeper", std::nullopt, "[2]", {std::nullopt, {2}}},
      {"spaces", 5, " [ 3 , 7 ] ", {5, {3, 7}}},
      {"negative and the largest id", 5, "[-4,9223372036854775807]", {5, {-4, 9223372036854775807}}},
      {"not json", 5, "3,7", {5, {}}},
      {"not an array", 5, "{\"a\":1}", {5, {}}},
      {"a bare number", 5, "7", {5, {}}},
      {"a text element", 5, "[1,\"2\"]", {5, {}}},
      {"a real element", 5, "[1,2.0]", {5, {}}},
      {"a nested array", 5, "[[1]]", {5, {}}},
      {"beyond 64 bits", 5, "[9223372036854775808]", {5, {}}},
      {"cut short", 5, "[1,2", {5, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    j.decide_raw(11, c.keeper, c.saved);
    // The same group id under another job: if jobs were mixed, keeper 99 could take the place of
    // the expected decision.
    j.decide_raw(11, 99, "[1]", /*job=*/2);
    auto read = load_review_decisions(j.db(), 1);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (std::map<std::int64_t, Decision>{{11, c.reads}}));
  }
}

// Unlike a malformed saved list, which reads as empty, a keeper or group id of the wrong type
// fails the whole read. With a bad keeper the error also names the group it belongs to.
TEST(ReviewDecisions, MalformedKeysFailNamingWhat) {
  const struct {
    const char* name;
    const char* spoil;
    std::vector<const char*> says;
  } cases[] = {
      {"keeper as text", "UPDATE review_decisions SET keeper_file_id='x'", {"group 11", "keeper_file_id"}},
      {"group as text", "UPDATE review_decisions SET group_id='g'", {"group", "Invalid column type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    j.decide_raw(11, 5, "[]");
    j.exec(c.spoil);
    auto read = load_review_decisions(j.db(), 1);
    ASSERT_FALSE(read);
    for (const char* s : c.says) EXPECT_THAT(read.error(), HasSubstr(s));
  }
}

}  // namespace
}  // namespace pm::analysis
