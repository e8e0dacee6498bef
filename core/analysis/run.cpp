#include "core/analysis/run.hpp"

namespace pm::analysis {

std::expected<AnalysisSummary, RunError> run_analysis(db::JobDatabase&, std::int64_t, const AnalysisSettings&,
                                                      const RunOptions&, ProgressReporter&, const CancelFlag&) {
  return std::unexpected(RunError{RunErrorKind::failed, "the comparison is not built yet"});
}

}  // namespace pm::analysis
