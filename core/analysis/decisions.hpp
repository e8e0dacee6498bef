// The person's review decisions as the library build reads them: per
// reviewed group, the member kept as keeper (none for a screenshot group
// where nothing is kept) and the further members kept as well.
//
// The kept-as-well ids are stored as a compact JSON array of integers. A
// text that is not such an array reads as an empty list rather than an
// error: the list only ever saves files from being set aside, and an empty
// one sets aside no more than the decision's own keeper leaves. Review
// reads the rows through this reader too, so both see one decision.
// Thread safety: reads on the caller's connection and thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {

struct Decision {
  std::optional<std::int64_t> keeper;  // file id; none when nothing is kept as keeper
  std::vector<std::int64_t> saved;     // further file ids kept, as stored
  bool operator==(const Decision&) const = default;
};

// Every decision of job `job_id`, keyed by group id. Fails with the
// database's text; a row whose group or keeper is not an integer fails
// too, naming the group where it can.
[[nodiscard]] Result<std::map<std::int64_t, Decision>> load_review_decisions(db::JobDatabase& db,
                                                                             std::int64_t job_id);

}  // namespace pm::analysis
