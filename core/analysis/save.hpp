// Saving a comparison: one transaction replaces the job's previous results
// (assets and the files' asset ids, groups and members, merge plans, the
// summary, one ledger outcome per loaded file) and drops its review
// decisions, stored cluster work and "analysis_state". A failing statement
// rolls everything back, so the previous comparison stays whole. After the
// commit the ledger is audited for the summary's `ledger_complete`.
// Thread safety: the run's thread and connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/merge.hpp"
#include "core/analysis/settings.hpp"
#include "core/analysis/summary.hpp"
#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {

// One keeper's merge plan; keepers in the order of their file position.
struct KeeperPlan {
  std::uint32_t keeper = 0;  // file position
  std::vector<MergeItem> items;
};

struct SaveInput {
  const WorkingTables& tables;
  std::span<const std::uint32_t> screenshots;  // asset positions, in asset order
  std::span<const KeeperPlan> plans;
  std::chrono::steady_clock::time_point started;  // the run's start, for elapsed_secs
};

// Writes the results and answers the completed summary. A failure before
// the commit leaves the database as it was; a failing ledger audit after
// it fails although the results are committed.
[[nodiscard]] Result<AnalysisSummary> save_analysis(db::JobDatabase& db, std::int64_t job_id, const SaveInput& in);

}  // namespace pm::analysis
