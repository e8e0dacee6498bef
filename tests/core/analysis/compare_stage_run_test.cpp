// The compare stage with the real cluster verdicts on small generated
// photos: the outcome does not depend on how many workers judge, a budget
// too small for any picture ends in "too large" verdicts rather than a
// wait that never ends, and the photos themselves are only ever read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/analysis/clusters.hpp"
#include "core/analysis/compare_stage.hpp"
#include "core/base/cancel.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "tests/support/images.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two clusters: a photo and a copy of it with a comment segment added
// (other bytes, the same pixels), and two different photos whose hashes
// are close enough to be candidates.
struct Tree {
  test::TempDir dir;
  MediaList files;
  AssetGrouping assets;
  std::vector<std::uint32_t> candidates, bursts;
  std::vector<std::vector<std::uint32_t>> clusters;

  Tree() {
    auto jpeg = [](std::uint32_t seed) {
      auto bytes = image::encode_jpeg(test::photo_like(96, 64, seed), 90);
      EXPECT_TRUE(bytes) << bytes.error();
      return bytes ? *bytes : Bytes{};
    };
    const Bytes a = jpeg(1);
    // The first two bytes are the start-of-image marker, which must stay in front; the comment
    // segment goes right after it.
    Bytes a_copy(a.begin(), a.begin() + 2);
    const std::string note = "saved again";
    // FF FE opens a comment segment. Its two-byte length counts itself too, so the 11 characters
    // of the note give 13. The high byte is fixed at 0, which limits the note to 253 characters.
    a_copy.insert(a_copy.end(), {0xFF, 0xFE, 0, static_cast<std::uint8_t>(note.size() + 2)});
    a_copy.insert(a_copy.end(), note.begin(), note.end());
    a_copy.insert(a_copy.end(), a.begin() + 2, a.end());
    add("a.jpg", a);
    add("a copy.jpg", a_copy);
    add("b.jpg", jpeg(2));
    add("c.jpg", jpeg(3));
    // The numbers are positions in the order of the add() calls above, so adding a file in between
    // would shift them.
    clusters = {{0, 1}, {2, 3}};
  }

  // Keeps the list, the assets, the candidates and the bursts in step: each call appends one entry
  // to each, all for the same position. `clusters` is filled separately.
  void add(const std::string& rel, const Bytes& content) {
    const auto pos = static_cast<std::uint32_t>(files.items.size());
    dir.write(rel, std::string(content.begin(), content.end()));
    Media m;
    m.id = pos + 1;
    m.root = files.texts.intern(dir.path().string());
    m.rel = files.texts.add(rel);
    m.entry = files.texts.add("");
    m.display = files.texts.add(dir.path().string() + "/" + rel);
    m.size = static_cast<std::int64_t>(content.size());
    m.blake3 = files.texts.add(hash::blake3_hex(std::span<const std::uint8_t>(content)));
    m.ext = files.texts.intern("jpg");
    m.kind = files.texts.intern("photo");
    // Integer division gives positions 0 and 1 the character 0x40 and positions 2 and 3 the
    // character 0x41, so the two files of a cluster have equal hashes and the clusters differ.
    m.phash = OptText(files.texts.add(std::string(32, static_cast<char>(0x40 + pos / 2))));
    files.items.push_back(m);
    assets.asset_of_file.push_back(pos);
    // Every file is an asset of its own with itself as the main file, so no verdict here comes
    // from grouping.
    assets.assets.push_back({{pos}, pos, "single file", AssetKind::single});
    candidates.push_back(pos);
    bursts.push_back(pos);
  }

  // Every file's bytes and modification time.
  std::map<std::string, std::pair<std::string, std::int64_t>> snapshot() const {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    // Goes through whatever the folder holds, not just the listed files, so a file left behind by
    // a run also makes two snapshots differ.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      struct stat st {};
      EXPECT_EQ(::stat(e.path().c_str(), &st), 0);
      // The time is kept in nanoseconds, so rewriting a file with the same bytes shows up too.
      out[e.path().filename().string()] = {bytes.str(), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
    }
    return out;
  }
};

struct Judged {
  std::vector<std::optional<ClusterOutcome>> results;
  Counts counts;
};

// Runs the whole stage once over the tree with a budget, lanes and context inputs of its own, so
// two calls share nothing but the files. If the stage fails it returns empty results, and the size
// checks in the tests then stop them.
Judged judge_all(const Tree& tree, std::uint64_t budget_bytes, std::uint32_t disk_readers) {
  AnalysisSettings settings;
  settings.decode_budget = budget_bytes;
  const DigestMap digests;
  const SignatureMap signatures;
  const ClusterInput in{tree.files, tree.assets, tree.candidates, tree.bursts, digests, signatures, settings};

  LanePlan lanes;
  // All files sit on lane 0, the only disk lane; its limit is the parameter, and the second limit
  // is for the side store's lane.
  lanes.disk_lane.assign(tree.files.size(), 0);
  lanes.reader_limit = {disk_readers, kSideLaneReaders};
  // Every file is read from its own path, with no faster copy standing in.
  lanes.read_source = identity_read_sources(tree.files.size());
  lanes.file_lane.assign(tree.files.size(), 0);

  DecodeBudget budget(effective_decode_budget(settings));
  const std::set<std::uint32_t> resumed;
  const CompareStageInput input{tree.files, settings,  tree.assets, tree.candidates, tree.clusters,
                                resumed,    lanes,     budget,      nullptr,         std::nullopt};
  CancelFlag cancel;
  std::set<std::uint32_t> stored;
  const CompareStageCalls calls{
      .judge = [&](CompareContext& ctx, std::span<const std::uint32_t> members) {
        // The real cluster analysis, using the context that the stage hands to the call; `in` is
        // the same for every cluster.
        return analyse_clusters(ctx, in, members);
      },
      .sink = [&](std::uint32_t cluster, const ClusterOutcome&, const Counts&) { stored.insert(cluster); },
      .progress = nullptr,
      .cancel = cancel,
      .memory = nullptr,
      .launch = {},
  };
  auto done = run_compare_stage(input, calls);
  EXPECT_TRUE(done) << (done ? "" : done.error().text);
  if (!done) return {};
  // The sink must have been called for both clusters, not only the returned results filled in.
  EXPECT_EQ(stored, (std::set<std::uint32_t>{0, 1})) << "every judged cluster reaches the work store";
  EXPECT_EQ(budget.in_flight(), 0u) << "no decode memory is left reserved";
  return {std::move(done->results), done->counts};
}

TEST(CompareStageRun, SameOutcomeWhateverTheWorkerCount) {
  Tree tree;
  const auto before = tree.snapshot();
  const Judged one = judge_all(tree, 640ull << 20, 1);
  const Judged many = judge_all(tree, 640ull << 20, 8);
  ASSERT_EQ(one.results.size(), 2u);
  // Compares the complete outcomes, verdict details included, between one disk reader and eight.
  EXPECT_EQ(one.results, many.results);

  // The copy with the comment is the same photo as its original; the two
  // different photos are left for a person to look at.
  ASSERT_TRUE(one.results[0] && one.results[1]);
  // A cluster of two files gives one member entry, not two.
  ASSERT_EQ(one.results[0]->members.size(), 1u);
  EXPECT_EQ(one.results[0]->members[0].cls, AnalysisClass::same_photo);
  ASSERT_EQ(one.results[1]->members.size(), 1u);
  EXPECT_EQ(one.results[1]->members[0].cls, AnalysisClass::lookalike);
  EXPECT_EQ(tree.snapshot(), before) << "the photos are only read";
}

// No picture fits in one byte, so waiting for memory to come free could never end; the decode must
// be refused instead, and the refusal must reach the verdict.
TEST(CompareStageRun, ABudgetOfOneByteGivesTooLargeVerdictsNotAHang) {
  Tree tree;
  const auto before = tree.snapshot();
  const Judged run = judge_all(tree, 1, 8);
  ASSERT_EQ(run.results.size(), 2u);
  EXPECT_GT(run.counts.too_large, 0u);
  for (const auto& outcome : run.results) {
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->decisions.empty()) << "nothing is set aside without a comparison";
    for (const auto& m : outcome->members) {
      SCOPED_TRACE(m.verdict.detail.value_or("(no detail)"));
      // This holds for the copy with the comment as well, which counts as the same photo when
      // there is budget to compare the pixels.
      EXPECT_EQ(m.cls, AnalysisClass::lookalike);
      EXPECT_NE(m.verdict.detail.value_or("").find("too large to compare"), std::string::npos);
    }
  }
  EXPECT_EQ(tree.snapshot(), before);
}

}  // namespace
}  // namespace pm::analysis
