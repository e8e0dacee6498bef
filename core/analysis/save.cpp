#include "core/analysis/save.hpp"

namespace pm::analysis {

Result<AnalysisSummary> save_analysis(db::JobDatabase&, std::int64_t, const SaveInput&) {
  return fail("the save is not built yet");
}

}  // namespace pm::analysis
