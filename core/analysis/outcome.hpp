// What judging one candidate cluster decides: the members it places in
// groups, the files that become copies and the assets merged away. The
// compare stage collects these per cluster, stores each one at once as
// resumable work, and the run folds them into its working tables.
// Thread safety: plain values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/analysis/class.hpp"
#include "core/analysis/settings.hpp"
#include "core/db/ledger_outcome.hpp"

namespace pm::analysis {

// A member placed in the group (cls, keeper file position).
struct OutcomeMember {
  AnalysisClass cls = AnalysisClass::duplicate;
  std::uint32_t keeper = 0;  // file position of the group's keeper
  MemberVerdict verdict;
  bool operator==(const OutcomeMember&) const = default;
};

// A file that becomes a copy: merged_into or duplicate_of its target.
struct OutcomeDecision {
  std::uint32_t file = 0;
  db::LedgerOutcome outcome = db::LedgerOutcome::merged_into;
  std::uint32_t target = 0;
  std::string reason;
  bool operator==(const OutcomeDecision&) const = default;
};

struct ClusterOutcome {
  std::vector<OutcomeMember> members;
  std::vector<OutcomeDecision> decisions;
  std::vector<std::uint32_t> merged;  // asset positions merged into their keeper as the same photo
  bool empty() const { return members.empty() && decisions.empty() && merged.empty(); }
  bool operator==(const ClusterOutcome&) const = default;
};

}  // namespace pm::analysis
