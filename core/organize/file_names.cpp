#include "core/organize/file_names.hpp"

namespace pm::organize {

Result<std::unordered_map<std::int64_t, std::string>> name_library_files(std::span<const PlanAsset>,
                                                                          std::span<const std::string>,
                                                                          NamingStats*) {
  return std::unordered_map<std::int64_t, std::string>{};
}

}  // namespace pm::organize
