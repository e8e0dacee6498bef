#include "core/organize/planner.hpp"

namespace pm::organize {

Result<OrganizePlan> build_organize_plan(db::JobDatabase&, std::int64_t) { return OrganizePlan{}; }

}  // namespace pm::organize
