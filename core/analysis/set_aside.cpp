#include "core/analysis/set_aside.hpp"

namespace pm::analysis {

Result<std::vector<SetAsideItem>> plan_set_aside(db::JobDatabase&, std::int64_t) { return std::vector<SetAsideItem>{}; }

}  // namespace pm::analysis
