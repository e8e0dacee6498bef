#include "core/organize/plan_store.hpp"

namespace pm::organize {

Result<std::string> organize_stamp(db::JobDatabase&, std::int64_t) { return std::string("v3:"); }

Result<OrganizePlan> load_organize_plan(db::JobDatabase&, std::int64_t) { return OrganizePlan{}; }

}  // namespace pm::organize
