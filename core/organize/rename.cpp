#include "core/organize/rename.hpp"

namespace pm::organize {

Result<OrganizePlan> rename_event(db::JobDatabase&, std::int64_t, std::string_view, std::string_view) {
  return OrganizePlan{};
}

}  // namespace pm::organize
