/*
 * Runs a whole comparison of one job: it loads the files, groups them into assets, finds exact
 * copies, searches for similar photos, judges the resulting clusters, plans merges and saves.
 * `prepare_analysis` does everything up to the plans and `run_analysis` adds the save. The steps
 * share one `WorkingTables`, in which files and assets are named by their position in its lists,
 * so these lists must not be reordered once grouped. The steps depend on their order, since each
 * reads what earlier ones left in the tables. Cancellation is checked between steps up to the
 * save, and finished cluster work is kept for a later run.
 */
#include "core/analysis/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/analysis/assets.hpp"
#include "core/analysis/clusters.hpp"
#include "core/analysis/dedupe.hpp"
#include "core/analysis/disk_plan.hpp"
#include "core/analysis/fingerprint.hpp"
#include "core/analysis/media.hpp"
#include "core/analysis/resume.hpp"
#include "core/analysis/screenshots.hpp"
#include "core/analysis/similar.hpp"
#include "core/analysis/stored_inputs.hpp"
#include "core/analysis/work_store.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/base/threads.hpp"
#include "core/hash/hash.hpp"
#include "core/sidestore/sidestore.hpp"

namespace pm::analysis {
namespace {

// A cancelled run gets its own error kind, so a caller can tell it from a fault.
RunError cancelled() { return RunError{RunErrorKind::interrupted, std::string(kAnalysisCancelled)}; }
RunError failed(std::string text) { return RunError{RunErrorKind::failed, std::move(text)}; }

// Without the system's volume key every distinct root text is a disk of
// its own: exact, where a hash of the text could in principle join two.
VolumeKeyFn one_key_per_root() {
  // The map is shared so that copies of the returned function go on with one numbering; separate
  // maps could give the same number to different roots.
  auto keys = std::make_shared<std::map<std::string, std::uint64_t, std::less<>>>();
  return [keys](std::string_view root) -> std::uint64_t {
    auto it = keys->find(root);
    // The size is read before the insertion, so the first root gets 0, the second 1, and a root
    // seen before keeps its number.
    if (it == keys->end()) it = keys->emplace(std::string(root), keys->size()).first;
    return it->second;
  };
}

// The job's side store, or null when the folder holds none. The store's
// opener answers nothing both for a folder it cannot list and for one
// without a store: only the first is a fault. A missing folder means the
// scan kept nothing aside, which must not block every later comparison.
Result<std::shared_ptr<const sidestore::SideStore>> open_run_side_store(const std::filesystem::path& folder,
                                                                       std::int64_t job_id) {
  if (auto store = sidestore::open_side_store(folder, job_id))
    return std::make_shared<const sidestore::SideStore>(std::move(*store));
  // Opening the folder directly settles why the store's opener gave nothing: if this works, the
  // folder is readable and simply holds no store.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return nullptr;
  }
  // Saved at once, because later calls, such as those that build the message, may overwrite
  // `errno`.
  const int err = errno;
  if (err == ENOENT) return nullptr;
  return fail(fmt::format("cannot open the side store in {}: {}", folder.string(),
                          std::error_code(err, std::generic_category()).message()));
}

// Folds one cluster's outcome into the tables. Positions are checked, not
// trusted: an outcome naming something outside the lists fails the run
// rather than writing past a table.
Result<void> apply_outcome(WorkingTables& t, std::size_t cluster, const ClusterOutcome& outcome) {
  // Valid positions run from 0 to size - 1, so with 10 files a 10 is refused. An error leaves the
  // entries written before it in the tables; that is acceptable because the callers then give up
  // the run and the tables with it.
  const std::size_t files = t.files.size(), assets = t.assets.assets.size();
  for (const std::uint32_t a : outcome.merged) {
    if (a >= assets) return fail(fmt::format("cluster {} names asset {} outside the list", cluster, a));
    t.consumed[a] = true;
  }
  for (const OutcomeDecision& d : outcome.decisions) {
    if (d.file >= files || d.target >= files)
      return fail(fmt::format("cluster {} names file {} or {} outside the list", cluster, d.file, d.target));
    // A later cluster that names the same file replaces this verdict, one reason why outcomes are
    // applied in cluster order and not in the order in which they were finished.
    t.verdicts[d.file] = FileVerdict{d.target, d.outcome, d.reason};
  }
  for (const OutcomeMember& m : outcome.members) {
    if (m.keeper >= files || m.verdict.file >= files || m.verdict.asset >= assets)
      return fail(fmt::format("cluster {} names a member outside the lists", cluster));
    // The group is created on first use. Members are appended, so their order within a group also
    // follows the order of the calls.
    t.groups[GroupKey{m.cls, m.keeper}].push_back(m.verdict);
  }
  return {};
}

// The candidate search gives the same clusters on any number of threads, so
// a large job uses every core for it. Below a few thousand photos it takes
// milliseconds, less than starting the threads.
constexpr std::size_t kParallelSearchPhotos = 4096;

SimilarGroups search_candidates(const WorkingTables& t, std::span<const std::uint32_t> photos,
                                const AnalysisSettings& settings) {
  // The library may report 0 when it does not know the number of cores; that counts as one, and
  // the search then runs without a pool.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (photos.size() < kParallelSearchPhotos || cores < 2)
    return find_similar(t.files, photos, settings.hamming_max, settings.bucket_cap, settings.burst_secs);
  ThreadPool pool("similar", cores);
  return find_similar(t.files, photos, settings.hamming_max, settings.bucket_cap, settings.burst_secs, &pool);
}

// Stored work is only a saving: losing it costs a later run time, never a
// result, so the run goes on and the log tells why it was lost.
void flush_work(WorkStore& store, db::JobDatabase& db, std::int64_t job_id) {
  store_analysis_work(store, db, job_id);
  if (store.failure()) log_line("WARN", fmt::format("comparison work not stored: {}", *store.failure()));
}

// The verdicts phase: stored inputs, resume, the compare stage, and the
// outcomes folded into the tables in cluster order.
std::expected<void, RunError> judge_clusters(db::JobDatabase& db, std::int64_t job_id, WorkingTables& t,
                                             const AnalysisSettings& settings, const RunOptions& options,
                                             ProgressReporter& progress, const CancelFlag& cancel,
                                             std::span<const std::uint32_t> bursts) {
  const auto& clusters = t.candidates.clusters;
  hash::Blake3 hasher;
  auto inputs = load_stored_inputs(db, job_id, settings, t.files, t.assets, t.candidates, hasher);
  if (!inputs) return std::unexpected(failed("loading stored digests and signatures: " + inputs.error()));

  // The same value selects the rows to resume and is handed to the `WorkStore` for new ones. If
  // the two differed, a later run could not find what this one stored.
  const std::string fingerprint = analysis_settings_fingerprint(t.files, settings, hasher);
  std::map<std::int64_t, ResumedCluster> stored;
  // Without the option no row is read, so `stored` and `resumed` stay empty and the stage gets
  // every cluster to judge.
  if (options.resume) {
    auto rows = resume_analysis_work(db, job_id, fingerprint);
    if (!rows) return std::unexpected(failed("reading stored comparison work: " + rows.error()));
    prune_resumed(*rows, clusters.size());
    // A row that does not fit these lists is judged again, not trusted.
    for (const auto& [cluster, work] : *rows)
      if (auto taken = take_stored_work(work, t.files.size(), t.assets.assets.size()))
        stored.emplace(cluster, std::move(*taken));
  }
  const std::set<std::uint32_t> resumed = resumed_cluster_set(stored);

  std::shared_ptr<const sidestore::SideStore> side;
  // With no clusters there is nothing to read, so a side store that cannot be opened does not fail
  // such a run. `side` also stays null when the folder is missing or holds no store.
  if (options.side_store_dir && !clusters.empty()) {
    auto opened = open_run_side_store(*options.side_store_dir, job_id);
    if (!opened) return std::unexpected(failed(std::move(opened.error())));
    side = std::move(*opened);
  }
  std::optional<WritableRoots> thumbs = thumbnail_guard(options.thumbs_dir);

  // The store, the budget and the results live outside the stage's lambda because they are needed
  // after it: for the flush, the peak figure and the fold into the tables.
  WorkStore store(fingerprint, options.resume);
  DecodeBudget budget(effective_decode_budget(settings));
  std::vector<std::optional<ClusterOutcome>> fresh(clusters.size());
  Counts counts;
  if (!clusters.empty()) {
    // Resumed clusters count as done from the start: with 10 clusters and 4 resumed, progress
    // begins at 4 of 10.
    progress.report(kVerdictsPhase, resumed.size(), clusters.size());
    // The stage is a lambda called on the spot, so that its early returns leave only the lambda.
    // Returning from `judge_clusters` directly would skip the flush below and lose the finished
    // work.
    std::expected<StageResults, RunError> stage = [&]() -> std::expected<StageResults, RunError> {
      auto disks = plan_comparison_disks(db, job_id, t.files,
                                         options.volume_key ? options.volume_key : one_key_per_root());
      if (!disks) return std::unexpected(failed("planning the disk reads: " + disks.error()));
      LanePlan lanes;
      lanes.disk_lane = disks->file_group;
      // A limit's index is its lane number: the disks come first and the side store's lane last,
      // so with two disks it is lane 2. Larger reader counts are capped before narrowing, as a
      // plain cast would turn 4294967296 into 0.
      for (const std::uint64_t readers : disks->readers)
        lanes.reader_limit.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(readers, UINT32_MAX)));
      lanes.reader_limit.push_back(kSideLaneReaders);
      lanes.read_source = settings.read_fast_copies ? fast_copy_map(t.files, disks->file_group, disks->serial)
                                                    : identity_read_sources(t.files.size());
      // Comes last in the plan because it takes the disk lanes and read sources filled in above.
      auto file_lane = file_lanes(side.get(), t.files, lanes.side_lane(), lanes.disk_lane, lanes.read_source);
      if (!file_lane) return std::unexpected(failed("planning the disk reads: " + file_lane.error()));
      lanes.file_lane = std::move(*file_lane);

      // This input, the stage input and the callbacks refer to locals of the two enclosing scopes,
      // all of which outlive the call to `run_compare_stage`.
      const ClusterInput judged{t.files,          t.assets,          t.candidates.assets, bursts,
                                inputs->digests, inputs->signatures, settings};
      const CompareStageInput input{t.files, settings, t.assets, t.candidates.assets, clusters, resumed,
                                    lanes,   budget,   side,     thumbs};
      const CompareStageCalls calls{
          .judge = [&judged](CompareContext& ctx, std::span<const std::uint32_t> members) {
            return analyse_clusters(ctx, judged, members);
          },
          .sink =
              [&](std::uint32_t cluster, const ClusterOutcome& outcome, const Counts& c) {
                // Hands over a cluster's work during the stage, so that the flush has something to
                // keep even if a later cluster fails.
                record_cluster_work(store, db, job_id, cluster, outcome, c);
              },
          .progress = &progress,
          .cancel = cancel,
          .memory = nullptr,
          .launch = {},
      };
      return run_compare_stage(input, calls);
    }();
    // What the stage finished is kept for the next run even when it failed.
    flush_work(store, db, job_id);
    if (!stage) return std::unexpected(std::move(stage.error()));
    fresh = std::move(stage->results);
    counts = stage->counts;
  } else {
    flush_work(store, db, job_id);
  }

  // Walks by cluster number, so the tables come out the same whichever thread finished first and
  // whichever clusters were resumed. A fresh outcome takes precedence over a stored one.
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    const ClusterOutcome* outcome = nullptr;
    if (c < fresh.size() && fresh[c]) {
      outcome = &*fresh[c];
    } else if (auto it = stored.find(static_cast<std::int64_t>(c)); it != stored.end()) {
      outcome = &it->second.outcome;
      // The stage's total is already in `counts`, so only resumed clusters add theirs here. Adding
      // the fresh ones too would count them twice.
      add_counts(counts, it->second.counts);
    }
    // Without this check a cluster with neither a fresh nor a stored outcome would silently leave
    // its files without a verdict.
    if (!outcome) return std::unexpected(failed(fmt::format("cluster {} was not judged", c)));
    if (auto applied = apply_outcome(t, c, *outcome); !applied)
      return std::unexpected(failed(std::move(applied.error())));
  }
  t.counters.counts = counts;
  t.counters.decode_peak_bytes = budget.peak();
  t.counters.resumed_clusters = resumed.size();
  return {};
}

}  // namespace

// Gathers what a merge plan for one keeper is built from: the copies, keeper first, and the text
// of the XMP files that belong to their assets. For keeper 5 with duplicate 8 and same photo 12,
// `copies` is 5, 8, 12. A keeper outside the lists gives empty sources.
MergeSources merge_sources(const WorkingTables& t, std::uint32_t keeper, CompareContext& ctx) {
  MergeSources out;
  if (keeper >= t.files.size() || keeper >= t.assets.asset_of_file.size()) return out;
  out.copies.push_back(keeper);
  // The keeper's own asset comes first, so its sidecars precede those of the other copies in
  // `xmp`.
  std::vector<std::uint32_t> assets{t.assets.asset_of_file[keeper]};
  for (const AnalysisClass cls : {AnalysisClass::duplicate, AnalysisClass::same_photo}) {
    const auto group = t.groups.find(GroupKey{cls, keeper});
    if (group == t.groups.end()) continue;
    for (const GroupMember& m : group->second) {
      out.copies.push_back(m.file);
      assets.push_back(m.asset);
    }
  }
  for (const std::uint32_t a : assets) {
    if (a >= t.assets.assets.size()) continue;
    for (const std::uint32_t f : t.assets.assets[a].members) {
      // The comparison is exact, so only the lower-case extension matches.
      if (f >= t.files.size() || t.files[f].ext != "xmp") continue;
      // A sidecar that cannot be read only leaves its values out of the plan.
      auto bytes = read_media_bytes(ctx, t.files[f], kMergeXmpCap);
      if (!bytes) continue;
      out.xmp.push_back(XmpText{
          f, text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))});
    }
  }
  return out;
}

std::expected<PreparedAnalysis, RunError> prepare_analysis(db::JobDatabase& db, std::int64_t job_id,
                                                           const AnalysisSettings& settings,
                                                           const RunOptions& options, ProgressReporter& progress,
                                                           const CancelFlag& cancel) {
  PreparedAnalysis out;
  out.started = std::chrono::steady_clock::now();
  WorkingTables& t = out.tables;

  progress.report("load", 0, 0);
  auto files = load_analysis_input(db, job_id);
  if (!files) return std::unexpected(failed("loading the job's files: " + files.error()));
  t.files = std::move(*files);
  if (cancel.cancelled()) return std::unexpected(cancelled());

  progress.report("assets", 0, t.files.size());
  t.assets = group_assets(t.files);
  // Both tables get their full size before the first step that uses them, since later code writes
  // by position without growing them: `consumed` by asset, `verdicts` by file.
  t.consumed.assign(t.assets.assets.size(), false);
  t.verdicts.assign(t.files.size(), std::nullopt);

  progress.report("exact", 0, t.assets.assets.size());
  find_exact_copies(t);
  if (cancel.cancelled()) return std::unexpected(cancelled());

  progress.report("candidates", 0, 0);
  Candidates& cand = t.candidates;
  // `of_asset` leads from an asset to its place in `cand.assets`, and `photos` runs parallel to
  // that list. If of assets 0 to 3 asset 1 is consumed and 2 is not a photo, `cand.assets` is 0,
  // 3; `of_asset[3]` is 1, and `photos[1]` is the primary file of asset 3.
  cand.of_asset.assign(t.assets.assets.size(), std::nullopt);
  std::vector<std::uint32_t> photos;
  for (std::uint32_t a = 0; a < t.assets.assets.size(); ++a) {
    const std::uint32_t primary = t.assets.assets[a].primary;
    // Assets consumed by the exact-copy step are left out, so that they are not judged a second
    // time as similar photos.
    if (t.consumed[a] || t.files[primary].kind != "photo") continue;
    cand.of_asset[a] = static_cast<std::uint32_t>(cand.assets.size());
    cand.assets.push_back(a);
    photos.push_back(primary);
  }
  SimilarGroups similar = search_candidates(t, photos, settings);
  // Only the clusters are moved out; `similar.burst_of` stays filled and is passed on below, so
  // `similar` must live until `judge_clusters` returns.
  cand.clusters = std::move(similar.clusters);
  t.counters.candidate_clusters = cand.clusters.size();
  t.counters.hash_pairs = similar.hash_pairs;
  t.counters.burst_links = similar.burst_links;
  if (cancel.cancelled()) return std::unexpected(cancelled());

  if (auto judged = judge_clusters(db, job_id, t, settings, options, progress, cancel, similar.burst_of); !judged)
    return std::unexpected(std::move(judged.error()));

  // Runs once the outcomes of all clusters are in the tables, and before the screenshot and merge
  // steps read them.
  close_copy_chains(t);

  progress.report("screenshots", 0, 0);
  out.screenshots = find_screenshots(t);
  if (cancel.cancelled()) return std::unexpected(cancelled());

  progress.report("merge", 0, 0);
  // A set, because a keeper can lead both a duplicate and a same-photo group and must still get
  // one plan. It also puts the plans in ascending order of keeper position.
  std::set<std::uint32_t> keepers;
  for (const auto& [key, members] : t.groups)
    if (key.cls == AnalysisClass::duplicate || key.cls == AnalysisClass::same_photo) keepers.insert(key.keeper);
  // The context cannot be made without a budget, but this step only reads the bytes of sidecar
  // files through it, so the smallest one will do.
  DecodeBudget no_decoding(1);
  CompareContext ctx = new_compare_context(t.files, settings, no_decoding, std::nullopt, nullptr, std::nullopt);
  for (const std::uint32_t keeper : keepers) {
    const MergeSources sources = merge_sources(t, keeper, ctx);
    out.plans.push_back(KeeperPlan{keeper, build_merge_plan(t.files, sources.copies, sources.xmp)});
  }
  // The context is shared by all keepers and closed only after the last sidecar was read.
  finish_compare_context(ctx);
  if (cancel.cancelled()) return std::unexpected(cancelled());
  return out;
}

std::expected<AnalysisSummary, RunError> run_analysis(db::JobDatabase& db, std::int64_t job_id,
                                                      const AnalysisSettings& settings, const RunOptions& options,
                                                      ProgressReporter& progress, const CancelFlag& cancel) {
  auto prepared = prepare_analysis(db, job_id, settings, options, progress, cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // From here the run goes to its end: the save is one transaction.
  progress.report("save", 0, 0);
  // The summary exists only if the save succeeded, so "done" is never reported for a run whose
  // results were not written.
  auto summary = save_analysis(db, job_id, SaveInput{prepared->tables, prepared->screenshots, prepared->plans,
                                                     prepared->started});
  if (!summary) return std::unexpected(failed(std::move(summary.error())));
  progress.report("done", 1, 1);
  return std::move(*summary);
}

}  // namespace pm::analysis
