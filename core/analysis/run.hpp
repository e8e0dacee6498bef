// The comparison run: every loaded file of the job, joined into assets,
// exact copies, near-duplicate candidates, the cluster verdicts, copy
// chains, screenshots and merge plans, then one save transaction that
// replaces the job's previous results. Until that transaction nothing but
// the stored cluster work is written, so a cancelled or failed run leaves
// the previous comparison as it was, and the stored work lets the next run
// skip the clusters already judged.
// Thread safety: runs on the comparison thread with its own connection; the
// cancel flag may be set from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/analysis/compare_io.hpp"
#include "core/analysis/compare_stage.hpp"
#include "core/analysis/merge.hpp"
#include "core/analysis/progress.hpp"
#include "core/analysis/save.hpp"
#include "core/analysis/settings.hpp"
#include "core/analysis/summary.hpp"
#include "core/base/cancel.hpp"
#include "core/base/volume_key.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {

// The run's failure: kind interrupted (kAnalysisCancelled) or failed.
using RunError = StageError;
using RunErrorKind = StageErrorKind;

// What the job thread adds to the fixed settings.
struct RunOptions {
  std::optional<std::filesystem::path> side_store_dir;  // the scan's side store folder
  std::optional<std::filesystem::path> thumbs_dir;      // thumbnails rendered on the way
  bool resume = true;                                   // reuse and keep stored cluster work
  VolumeKeyFn volume_key;                               // disk lanes; empty: one lane per root
};

// XMP sidecars larger than this are left out of the merge plans.
inline constexpr std::uint64_t kMergeXmpCap = 4'194'304;

// Everything the save writes, gathered before it: the filled working
// tables, the screenshot assets and the keepers' merge plans.
struct PreparedAnalysis {
  WorkingTables tables;
  std::vector<std::uint32_t> screenshots;  // asset positions, in asset order
  std::vector<KeeperPlan> plans;           // in keeper file order
  std::chrono::steady_clock::time_point started;
};

// The run up to its save: every phase from "load" to "merge", with their
// progress records and cancel checks. Writes nothing but the stored
// cluster work.
[[nodiscard]] std::expected<PreparedAnalysis, RunError> prepare_analysis(db::JobDatabase& db, std::int64_t job_id,
                                                                         const AnalysisSettings& settings,
                                                                         const RunOptions& options,
                                                                         ProgressReporter& progress,
                                                                         const CancelFlag& cancel);

// What one keeper's merge plan is built from.
struct MergeSources {
  // The keeper, then the members of its duplicate group, then those of its
  // same_photo group, each group in its order.
  std::vector<std::uint32_t> copies;
  // The XMP sidecars (extension exactly "xmp") of the keeper's asset, then
  // of each member's asset, as text with invalid UTF-8 replaced. One that
  // cannot be read, or is over kMergeXmpCap, is left out.
  std::vector<XmpText> xmp;
};

// The sources of `keeper`'s plan; sidecars are read through `ctx`.
MergeSources merge_sources(const WorkingTables& tables, std::uint32_t keeper, CompareContext& ctx);

[[nodiscard]] std::expected<AnalysisSummary, RunError> run_analysis(db::JobDatabase& db, std::int64_t job_id,
                                                                    const AnalysisSettings& settings,
                                                                    const RunOptions& options,
                                                                    ProgressReporter& progress,
                                                                    const CancelFlag& cancel);

}  // namespace pm::analysis
