// The set-aside plan: which members of the reviewed groups the library build
// puts into the Set Aside folder, from the person's review decisions. Only
// groups that needed review count; a file that any group keeps, or that sits
// in an undecided group, is never set aside, and neither is a file whose
// asset holds the target of a proven copy. Computed on demand, never stored.
// Thread safety: reads on the caller's connection; opens no transaction.
#pragma once
#include <cstdint>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"

namespace pm::analysis {

struct SetAsideItem {
  std::int64_t file_id = 0;                  // the member set aside
  std::vector<std::int64_t> asset_file_ids;  // it and the rest of its asset, ascending
  bool operator==(const SetAsideItem&) const = default;
};

// The plan, ascending by file id, each member once. Fails with the database
// error's text; there is no partial plan.
[[nodiscard]] Result<std::vector<SetAsideItem>> plan_set_aside(db::JobDatabase& db, std::int64_t job_id);

}  // namespace pm::analysis
