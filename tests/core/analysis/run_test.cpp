// The comparison run on temporary job databases with small generated
// photos: which phases report, where a cancel stops it without touching the
// previous results, how stored cluster work is kept, resumed and dropped,
// when the side store must open, and what the merge plans are built from.
#include "core/analysis/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/progress.hpp"
#include "core/base/cancel.hpp"
#include "core/db/connection.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "tests/support/file_rows.hpp"
#include "tests/support/images.hpp"
#include "tests/support/job_db.hpp"
#include "tests/support/temp.hpp"

namespace pm::analysis {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string kOtherFingerprint(64, 'b');

Bytes jpeg(std::uint32_t seed) {
  auto bytes = image::encode_jpeg(test::photo_like(96, 64, seed), 90);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : Bytes{};
}

// The same pictures with a comment segment added: other bytes, the same
// pixels.
Bytes resaved(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  const std::string note = "saved again";
  out.insert(out.end(), {0xFF, 0xFE, 0, static_cast<std::uint8_t>(note.size() + 2)});
  out.insert(out.end(), note.begin(), note.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Every record the run sends, on a clock that moves a second per report so
// none is held back.
struct Records {
  std::vector<AnalysisProgress> seen;
  std::function<void(const AnalysisProgress&)> hook;
  ProgressReporter reporter{[this](const AnalysisProgress& p) {
                              seen.push_back(p);
                              if (hook) hook(p);
                            },
                            [t = ProgressReporter::Clock::time_point{}]() mutable { return t += 1s; }};

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : seen)
      if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
    return out;
  }
  std::optional<AnalysisProgress> first(std::string_view phase) const {
    for (const auto& p : seen)
      if (p.phase == phase) return p;
    return std::nullopt;
  }
  // The first record of `phase` as its event text, "none" without one.
  std::string first_text(std::string_view phase) const {
    const auto p = first(phase);
    return p ? analysis_progress_json(*p) : "none";
  }
};

class RunAnalysis : public test::JobDatabaseTest {
 protected:
  void SetUp() override {
    JobDatabaseTest::SetUp();
    test::add_source(db_, 1, 1, photos_.path().string());
  }

  // A new, empty job database for the next case of a table.
  void fresh_job() {
    auto opened = db::open_job_database(dir_ / ("case" + std::to_string(++cases_) + ".db"));
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    test::add_source(db_, 1, 1, photos_.path().string());
  }

  std::int64_t add(const std::string& rel, const Bytes& bytes, char phash) {
    photos_.write(rel, std::string(bytes.begin(), bytes.end()));
    test::FileRow row;
    row.rel_path = rel;
    row.size = static_cast<std::int64_t>(bytes.size());
    row.blake3 = hash::blake3_hex(std::span<const std::uint8_t>(bytes));
    row.phash = std::string(32, phash);
    return test::add_file(db_, row);
  }

  std::int64_t add_xmp(const std::string& rel, const std::string& keyword) {
    const std::string text = "<x:xmpmeta><dc:subject><rdf:Bag><rdf:li>" + keyword +
                             "</rdf:li></rdf:Bag></dc:subject></x:xmpmeta>";
    photos_.write(rel, text);
    test::FileRow row;
    row.rel_path = rel;
    row.size = static_cast<std::int64_t>(text.size());
    row.blake3 = hash::blake3_hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    row.kind = "sidecar";
    row.ext = "xmp";
    return test::add_file(db_, row);
  }

  // Two photos nothing links: no candidate cluster.
  void add_unrelated() {
    add("x.jpg", jpeg(11), '\x00');
    add("y.jpg", jpeg(12), '\xFF');
  }

  // Three clusters (a photo and its re-saved copy, two pairs of different
  // photos with equal hashes) and a byte copy the exact phase takes.
  void add_clusters() {
    const Bytes a = jpeg(1);
    add("a.jpg", a, '\x00');
    add("a copy.jpg", resaved(a), '\x00');
    add("a again.jpg", a, '\x00');
    add("b.jpg", jpeg(2), '\x0F');
    add("c.jpg", jpeg(3), '\x0F');
    add("d.jpg", jpeg(4), '\xF0');
    add("e.jpg", jpeg(5), '\xF0');
  }

  void put_work(std::int64_t cluster, const std::string& fingerprint) {
    auto st = db_.prepare("INSERT INTO analysis_work(job_id, cluster, fingerprint, work) VALUES (1,?1,?2,?3)");
    ASSERT_TRUE(st) << st.error();
    auto done = st->bind(1, cluster).bind_text(2, fingerprint).bind_blob(3, "{}").run();
    ASSERT_TRUE(done) << done.error();
  }

  // (cluster, fingerprint) of every stored row, in cluster order.
  std::vector<std::pair<std::int64_t, std::string>> work_rows() {
    std::vector<std::pair<std::int64_t, std::string>> out;
    auto st = db_.prepare("SELECT cluster, fingerprint FROM analysis_work ORDER BY cluster");
    EXPECT_TRUE(st) << st.error();
    if (!st) return out;
    auto walked = st->for_each_row([&](db::Statement& r) { out.emplace_back(r.int64(0), std::string(r.text(1))); });
    EXPECT_TRUE(walked) << walked.error();
    return out;
  }

  // Every row of every table but the stored cluster work, sorted: what a
  // run that ends before its save must leave exactly as it was.
  std::vector<std::string> results_snapshot() {
    std::vector<std::string> names;
    auto tables = db_.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name <> 'analysis_work' ORDER BY name");
    EXPECT_TRUE(tables) << tables.error();
    if (!tables) return {};
    EXPECT_TRUE(tables->for_each_row([&](db::Statement& r) { names.emplace_back(r.text(0)); }));
    std::vector<std::string> rows;
    for (const auto& name : names) {
      auto st = db_.prepare("SELECT * FROM \"" + name + "\"");
      EXPECT_TRUE(st) << st.error();
      if (!st) continue;
      EXPECT_TRUE(st->for_each_row([&](db::Statement& r) {
        std::string line = name;
        for (int c = 0; c < sqlite3_column_count(r.handle()); ++c) {
          line += '|';
          line += std::to_string(r.column_type(c)) + ":";
          if (!r.is_null(c)) line += r.blob(c);
        }
        rows.push_back(std::move(line));
      }));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  std::expected<PreparedAnalysis, RunError> prepare(Records& records, const RunOptions& options = {},
                                                    const CancelFlag& cancel = CancelFlag{}) {
    return prepare_analysis(db_, 1, AnalysisSettings{}, options, records.reporter, cancel);
  }

  std::expected<AnalysisSummary, RunError> run(Records& records, const RunOptions& options = {},
                                               const CancelFlag& cancel = CancelFlag{}) {
    return run_analysis(db_, 1, AnalysisSettings{}, options, records.reporter, cancel);
  }

  test::TempDir photos_;
  int cases_ = 0;
};

TEST_F(RunAnalysis, AnEmptyJobRunsEveryPhaseOnEmptyTablesWithoutVerdicts) {
  Records records;
  auto run = prepare(records);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(records.phases(),
            (std::vector<std::string>{"load", "assets", "exact", "candidates", "screenshots", "merge"}));
  for (const auto& p : records.seen) {
    SCOPED_TRACE(p.phase);
    EXPECT_EQ(p.done, 0u);
    EXPECT_EQ(p.total, 0u);
  }
  EXPECT_EQ(run->tables.files.size(), 0u);
  EXPECT_TRUE(run->tables.groups.empty());
  EXPECT_TRUE(run->plans.empty());
}

TEST_F(RunAnalysis, AnEmptyJobSavesAnEmptyComparisonAndReportsDoneLast) {
  Records records;
  auto summary = run(records);
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->files, 0u);
  EXPECT_EQ(summary->candidate_clusters, 0u);
  EXPECT_EQ(records.phases(), (std::vector<std::string>{"load", "assets", "exact", "candidates", "screenshots",
                                                        "merge", "save", "done"}));
  EXPECT_EQ(analysis_progress_json(records.seen.back()), analysis_progress_json({"done", 1, 1}));
}

TEST_F(RunAnalysis, PhasesCountFilesAndAssetsAndTheFirstVerdictsRecordCountsClusters) {
  add_clusters();
  Records records;
  auto run = prepare(records);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(records.phases(), (std::vector<std::string>{"load", "assets", "exact", "candidates", "verdicts",
                                                        "screenshots", "merge"}));
  EXPECT_EQ(records.first_text("assets"), analysis_progress_json({"assets", 0, 7}));
  EXPECT_EQ(records.first_text("exact"), analysis_progress_json({"exact", 0, run->tables.assets.assets.size()}));
  EXPECT_EQ(records.first_text("verdicts"), analysis_progress_json({"verdicts", 0, 3}));
  EXPECT_EQ(records.seen.back().phase, "merge");
}

// Stored work of another fingerprint is deleted only by a run that
// resumes; a run that does not resume neither reads nor writes any.
TEST_F(RunAnalysis, StoredWorkIsKeptAndDroppedByTheResumeSwitch) {
  struct Case {
    const char* name;
    bool clusters;
    bool resume;
    bool other_kept;
    std::size_t own_rows;
  };
  const Case cases[] = {
      {"no cluster, resuming", false, true, false, 0},
      {"no cluster, not resuming", false, false, true, 0},
      {"clusters, resuming", true, true, false, 3},
      {"clusters, not resuming", true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_job();
    if (c.clusters)
      add_clusters();
    else
      add_unrelated();
    put_work(7, kOtherFingerprint);
    Records records;
    RunOptions options;
    options.resume = c.resume;
    auto run = prepare(records, options);
    ASSERT_TRUE(run) << run.error().text;
    EXPECT_EQ(records.first("verdicts").has_value(), c.clusters);

    const auto rows = work_rows();
    const bool other_kept = std::ranges::find(rows, std::pair<std::int64_t, std::string>{7, kOtherFingerprint}) !=
                            rows.end();
    EXPECT_EQ(other_kept, c.other_kept);
    EXPECT_EQ(rows.size() - (other_kept ? 1 : 0), c.own_rows);
    EXPECT_EQ(run->tables.counters.resumed_clusters, 0u);
  }
}

// The side store is opened only when a cluster will be judged; a folder
// that cannot be listed then fails the run, while a folder without a store
// (or none at all: the scan kept nothing aside) only means no side reads.
TEST_F(RunAnalysis, TheSideStoreFolderMattersOnlyWithACluster) {
  enum class Folder { not_a_folder, missing, empty };
  struct Case {
    const char* name;
    Folder folder;
    bool clusters;
    bool ok;
  };
  const Case cases[] = {
      {"unlistable, no cluster", Folder::not_a_folder, false, true},
      {"unlistable, clusters", Folder::not_a_folder, true, false},
      {"missing, clusters", Folder::missing, true, true},
      {"empty, clusters", Folder::empty, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_job();
    test::TempDir side;
    if (c.clusters)
      add_clusters();
    else
      add_unrelated();
    RunOptions options;
    switch (c.folder) {
      case Folder::not_a_folder: options.side_store_dir = side.write("side", "a file, not a folder"); break;
      case Folder::missing: options.side_store_dir = side / "side"; break;
      case Folder::empty: options.side_store_dir = side.path(); break;
    }
    const auto before = results_snapshot();
    Records records;
    auto run = prepare(records, options);
    EXPECT_EQ(run.has_value(), c.ok) << (run ? "" : run.error().text);
    if (!run) {
      EXPECT_EQ(run.error().kind, RunErrorKind::failed);
      EXPECT_EQ(results_snapshot(), before);
    }
  }
}

TEST_F(RunAnalysis, AFileTheLoadRefusesFailsTheRunBeforeAnyOtherPhase) {
  add_clusters();
  ASSERT_TRUE(db_.exec("UPDATE files SET width = 'wide' WHERE rel_path = 'b.jpg'"));
  const auto before = results_snapshot();
  Records records;
  auto run = prepare(records);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunErrorKind::failed);
  EXPECT_EQ(records.phases(), (std::vector<std::string>{"load"}));
  EXPECT_EQ(results_snapshot(), before);
}

// Each cancel check stops the run right there: the interrupted failure, no
// later phase reported, and the previous comparison exactly as it was
// (only stored work is written). Once the save has begun the run ends.
TEST_F(RunAnalysis, ACancelStopsAtItsCheckAndLeavesTheResults) {
  struct Case {
    const char* set_at;      // the record whose arrival sets the flag
    const char* last_phase;  // the last phase reported
    bool completes;
  };
  const Case cases[] = {
      {"load", "load", false},
      {"assets", "exact", false},
      {"candidates", "candidates", false},
      {"verdicts", "verdicts", false},
      {"screenshots", "screenshots", false},
      {"merge", "merge", false},
      {"save", "done", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_at);
    fresh_job();
    add_clusters();
    Records earlier;
    auto previous = run(earlier);
    ASSERT_TRUE(previous) << previous.error().text;
    // A photo more, so a run that wrongly went on would save other results.
    add("f.jpg", jpeg(6), '\x33');
    const auto before = results_snapshot();

    CancelFlag cancel;
    Records records;
    records.hook = [&](const AnalysisProgress& p) {
      if (p.phase == c.set_at) cancel.cancel();
    };
    auto got = run(records, {}, cancel);
    ASSERT_FALSE(records.seen.empty());
    EXPECT_EQ(records.seen.back().phase, c.last_phase);
    if (c.completes) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->files, previous->files + 1);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, RunErrorKind::interrupted);
    EXPECT_EQ(got.error().text, kAnalysisCancelled);
    EXPECT_EQ(results_snapshot(), before);
  }
}

// A run cancelled after some clusters were judged keeps them; the next run
// with the same files reports them done at once and ends where a run that
// was never interrupted ends.
TEST_F(RunAnalysis, ARunAfterACancelResumesTheStoredClusters) {
  add_clusters();
  RunOptions fresh_only;
  fresh_only.resume = false;
  Records plain_records;
  auto plain = prepare(plain_records, fresh_only);
  ASSERT_TRUE(plain) << plain.error().text;
  ASSERT_EQ(plain->tables.candidates.clusters.size(), 3u);
  ASSERT_TRUE(work_rows().empty());

  CancelFlag cancel;
  Records cut_records;
  cut_records.hook = [&](const AnalysisProgress& p) {
    if (p.phase == "verdicts" && p.done >= 1) cancel.cancel();
  };
  auto cut = prepare(cut_records, {}, cancel);
  ASSERT_FALSE(cut);
  ASSERT_EQ(cut.error().kind, RunErrorKind::interrupted);
  auto rows = work_rows();
  ASSERT_GE(rows.size(), 1u) << "the cluster finished before the cancel is kept";
  // Busy workers may finish every cluster before they see the cancel; with
  // more than one stored, forget the first so the next run mixes stored and
  // freshly judged clusters.
  if (rows.size() > 1) {
    auto st = db_.prepare("DELETE FROM analysis_work WHERE cluster = ?1");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->bind(1, rows.front().first).run());
  }
  const std::size_t stored = work_rows().size();

  Records again_records;
  auto again = prepare(again_records);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again_records.first_text("verdicts"), analysis_progress_json({"verdicts", stored, 3}));
  EXPECT_EQ(again->tables.counters.resumed_clusters, stored);

  const WorkingTables& want = plain->tables;
  const WorkingTables& got = again->tables;
  EXPECT_EQ(got.groups, want.groups);
  EXPECT_EQ(got.consumed, want.consumed);
  ASSERT_EQ(got.verdicts.size(), want.verdicts.size());
  for (std::size_t f = 0; f < want.verdicts.size(); ++f) {
    SCOPED_TRACE(f);
    ASSERT_EQ(got.verdicts[f].has_value(), want.verdicts[f].has_value());
    if (!want.verdicts[f]) continue;
    EXPECT_EQ(got.verdicts[f]->target, want.verdicts[f]->target);
    EXPECT_EQ(got.verdicts[f]->outcome, want.verdicts[f]->outcome);
    EXPECT_EQ(got.verdicts[f]->reason, want.verdicts[f]->reason);
  }
  EXPECT_EQ(got.counters.counts.pixel_checks, want.counters.counts.pixel_checks)
      << "the stored clusters' work counts too";
  EXPECT_EQ(again->screenshots, plain->screenshots);
  ASSERT_EQ(again->plans.size(), plain->plans.size());
  for (std::size_t i = 0; i < plain->plans.size(); ++i) EXPECT_EQ(again->plans[i].keeper, plain->plans[i].keeper);

  // The re-saved copy is the same photo as its original, and the byte copy
  // follows whichever of the two is kept.
  std::size_t same_photo = 0, lookalike = 0;
  for (const auto& [key, members] : want.groups) {
    same_photo += key.cls == AnalysisClass::same_photo;
    lookalike += key.cls == AnalysisClass::lookalike;
  }
  EXPECT_EQ(same_photo, 1u);
  EXPECT_EQ(lookalike, 2u);
  EXPECT_EQ(std::ranges::count_if(want.verdicts, [](const auto& v) { return v.has_value(); }), 2);
}

// A sidecar of a copy set aside with its keeper lends the keeper its
// keywords; one beside a mere look-alike lends nothing.
TEST_F(RunAnalysis, MergePlansTakeTheSidecarsOfCopiesOnly) {
  add_clusters();
  const std::int64_t copy_xmp = add_xmp("a copy.xmp", "beach");
  add_xmp("c.xmp", "lookalike only");
  Records records;
  auto run = prepare(records);
  ASSERT_TRUE(run) << run.error().text;
  std::vector<MergeItem> keywords;
  std::vector<std::uint32_t> keepers;
  for (const KeeperPlan& plan : run->plans) {
    keepers.push_back(plan.keeper);
    for (const MergeItem& item : plan.items)
      if (item.field == MergeField::keyword) keywords.push_back(item);
  }
  EXPECT_TRUE(std::ranges::is_sorted(keepers));
  EXPECT_EQ(keywords, (std::vector<MergeItem>{{MergeField::keyword, "\"beach\"", copy_xmp, MergeSource::xmp}}));
}

// What a keeper's merge plan is built from, on a table made in code: the
// keeper, its duplicate members, then its same_photo members, and the XMP
// sidecars of their assets in that order, as text.
TEST(MergeSources, CopiesInGroupOrderAndReadableSidecarsAsText) {
  test::TempDir dir;
  WorkingTables t;
  auto add = [&](const std::string& rel, const std::string& ext, std::optional<std::string> content) {
    const auto pos = static_cast<std::uint32_t>(t.files.items.size());
    if (content) dir.write(rel, *content);
    Media m;
    m.id = pos + 1;
    m.root = t.files.texts.intern(dir.path().string());
    m.rel = t.files.texts.add(rel);
    m.entry = t.files.texts.add("");
    m.display = t.files.texts.add(dir.path().string() + "/" + rel);
    m.size = static_cast<std::int64_t>(content ? content->size() : 10);
    m.ext = t.files.texts.intern(ext);
    m.kind = t.files.texts.intern(ext == "jpg" ? "photo" : "sidecar");
    t.files.items.push_back(m);
    return pos;
  };
  auto asset = [&](std::vector<std::uint32_t> members) {
    const auto pos = static_cast<std::uint32_t>(t.assets.assets.size());
    for (const auto f : members) {
      if (t.assets.asset_of_file.size() <= f) t.assets.asset_of_file.resize(f + 1);
      t.assets.asset_of_file[f] = pos;
    }
    t.assets.assets.push_back({members, members.front(), "test", AssetKind::with_sidecars});
    return pos;
  };
  const std::string big(kMergeXmpCap + 1, 'x');
  // Keeper k with its own sidecar; same-photo member s (listed first in the
  // table, judged later in the group order) with a sidecar that is not
  // UTF-8, one that is gone and one over the cap; duplicate members d2 (with
  // a sidecar and an AAE file) and d1.
  const auto k = add("k.jpg", "jpg", "k");
  const auto k_xmp = add("k.xmp", "xmp", "<k/>");
  const auto s = add("s.jpg", "jpg", "s");
  const auto s_bad = add("s.xmp", "xmp", std::string("<s>\xC3(</s>"));
  add("s.jpg.xmp", "xmp", std::nullopt);
  add("s big.xmp", "xmp", big);
  const auto d1 = add("d1.jpg", "jpg", "d1");
  const auto d2 = add("d2.jpg", "jpg", "d2");
  const auto d2_xmp = add("d2.xmp", "xmp", "<d2/>");
  const auto d2_aae = add("d2.aae", "aae", "<not xmp/>");
  asset({k, k_xmp});
  const auto sa = asset({s, s_bad, s_bad + 1, s_bad + 2});
  const auto d1a = asset({d1});
  const auto d2a = asset({d2, d2_xmp, d2_aae});
  auto member = [](std::uint32_t asset, std::uint32_t file, AnalysisClass verdict) {
    GroupMember m;
    m.asset = asset;
    m.file = file;
    m.verdict = verdict;
    return m;
  };
  t.groups[{AnalysisClass::same_photo, k}] = {member(sa, s, AnalysisClass::same_photo)};
  t.groups[{AnalysisClass::duplicate, k}] = {member(d2a, d2, AnalysisClass::duplicate),
                                             member(d1a, d1, AnalysisClass::duplicate)};
  // A lookalike group of the same keeper brings nothing to its plan.
  t.groups[{AnalysisClass::lookalike, k}] = {member(d1a, d1, AnalysisClass::lookalike)};

  AnalysisSettings settings;
  DecodeBudget budget(1);
  CompareContext ctx = new_compare_context(t.files, settings, budget, std::nullopt, nullptr, std::nullopt);
  const MergeSources got = merge_sources(t, k, ctx);
  EXPECT_EQ(got.copies, (std::vector<std::uint32_t>{k, d2, d1, s}));
  std::vector<std::pair<std::uint32_t, std::string>> xmp;
  for (const auto& x : got.xmp) xmp.emplace_back(x.file, x.text);
  EXPECT_EQ(xmp, (std::vector<std::pair<std::uint32_t, std::string>>{
                     {k_xmp, "<k/>"}, {d2_xmp, "<d2/>"}, {s_bad, "<s>\xEF\xBF\xBD(</s>"}}));
  finish_compare_context(ctx);
}

}  // namespace
}  // namespace pm::analysis
