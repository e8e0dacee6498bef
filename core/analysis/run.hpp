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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/analysis/compare_stage.hpp"
#include "core/analysis/progress.hpp"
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

[[nodiscard]] std::expected<AnalysisSummary, RunError> run_analysis(db::JobDatabase& db, std::int64_t job_id,
                                                                    const AnalysisSettings& settings,
                                                                    const RunOptions& options,
                                                                    ProgressReporter& progress,
                                                                    const CancelFlag& cancel);

}  // namespace pm::analysis
