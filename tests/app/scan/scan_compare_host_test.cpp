// A generated photo tree with known variants, scanned through the headless
// host and then compared: exact copies always end in a duplicate group with
// their original, and burst shots and unrelated look-alikes, which are
// other pictures, never land in a class that is set aside without review.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/variant_tree.hpp"
#include "core/db/connection.hpp"
#include "host_helpers.hpp"
#include "tests/support/temp.hpp"

namespace pm {
namespace {

using bench::VariantKind;

struct Group {
  std::string cls;
  std::set<std::string> files;  // keeper and members, relative to the tree
};

std::vector<Group> read_groups(const std::filesystem::path& db_path, const std::filesystem::path& tree) {
  auto db = db::open_job_database(db_path);
  EXPECT_TRUE(db) << db.error();
  if (!db) return {};
  std::map<std::int64_t, std::string> path_of;
  auto files = db->prepare("SELECT f.id, s.path, f.rel_path FROM files f JOIN sources s ON s.id = f.source_id");
  EXPECT_TRUE(files) << files.error();
  while (*files->step())
    path_of[files->int64(0)] =
        std::filesystem::path(std::string(files->text(1)) + "/" + std::string(files->text(2)))
            .lexically_relative(tree)
            .string();
  std::map<std::int64_t, Group> groups;
  auto rows = db->prepare(
      "SELECT g.id, g.class, g.keeper_file_id, m.file_id FROM analysis_groups g "
      "JOIN analysis_members m ON m.group_id = g.id");
  EXPECT_TRUE(rows) << rows.error();
  while (*rows->step()) {
    Group& g = groups[rows->int64(0)];
    g.cls = std::string(rows->text(1));
    if (auto keeper = rows->opt_int64(2)) g.files.insert(path_of[*keeper]);
    g.files.insert(path_of[rows->int64(3)]);
  }
  std::vector<Group> out;
  for (auto& [id, g] : groups) out.push_back(std::move(g));
  return out;
}

TEST(ScanCompareHost, ExactCopiesFoundAndOtherPicturesNeverSetAsideAutomatically) {
  test::TempDir dir;
  const auto tree = std::filesystem::canonical(dir.path()) / "photos";
  bench::VariantTreeOptions opt;
  opt.seed = 7;
  opt.count = 34;  // two families of each kind
  opt.sizes = {{1280, 960}, {1600, 1200}};
  opt.kinds = {VariantKind::exact, VariantKind::reencode,   VariantKind::resize,  VariantKind::burst,
               VariantKind::crop,  VariantKind::brightness, VariantKind::rotated, VariantKind::lookalike};
  auto truth = bench::make_variant_tree(tree, opt);
  ASSERT_TRUE(truth) << truth.error();
  const auto before = test::tree_state(tree);

  test::TempDir home;
  const auto db_path = home / "DATA/net.veldane.photomarmix/photo-marmix.db";
  {
    test::Host host(home.path());
    ASSERT_TRUE(host.call("add_source", {{"path", tree.string()}}).contains("ok"));
    ASSERT_TRUE(host.call("start_scan").contains("ok"));
    ASSERT_TRUE(host.wait_event("scan-done"));
    // The scan starts the comparison by itself.
    ASSERT_TRUE(host.wait_event("analysis-done", std::chrono::seconds(120)));
    EXPECT_EQ(host.finish(), 0);
  }
  const auto groups = read_groups(db_path, tree);

  // What each kind of file must meet, and the groups that would break it.
  enum class Rule { in_duplicate_group_with_original, never_automatic };
  const struct {
    const char* name;
    VariantKind kind;
    bool its_original;  // the rule holds for the file the variant was made from
    Rule rule;
  } cases[] = {
      {"exact copy", VariantKind::exact, false, Rule::in_duplicate_group_with_original},
      {"burst shot", VariantKind::burst, false, Rule::never_automatic},
      {"first shot of a burst", VariantKind::burst, true, Rule::never_automatic},
      {"unrelated look-alike", VariantKind::lookalike, false, Rule::never_automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int checked = 0;
    for (const auto& row : *truth) {
      if (row.kind != c.kind) continue;
      const std::string& file = c.its_original ? row.original : row.path;
      SCOPED_TRACE(file);
      ++checked;
      if (c.rule == Rule::in_duplicate_group_with_original) {
        const bool found = std::any_of(groups.begin(), groups.end(), [&](const Group& g) {
          return g.cls == "duplicate" && g.files.contains(row.path) && g.files.contains(row.original);
        });
        EXPECT_TRUE(found) << "not in a duplicate group with " << row.original;
      } else {
        for (const auto& g : groups) {
          if (g.files.contains(file)) {
            EXPECT_FALSE(g.cls == "duplicate" || g.cls == "same_photo") << "in a " << g.cls << " group";
          }
        }
      }
    }
    EXPECT_GT(checked, 0) << "the tree has no file of this kind";
  }
  EXPECT_EQ(test::tree_state(tree), before) << "the photos are only read";
}

}  // namespace
}  // namespace pm
