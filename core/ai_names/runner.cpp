#include "core/ai_names/runner.hpp"

namespace pm::ai_names {

std::vector<std::string> child_environment(std::span<const std::string>,
                                           const std::filesystem::path&) {
  return {};
}
std::vector<std::string> current_environment() { return {}; }
AiResult<AiClientOutput> spawn_ai_client(ProcessLauncher&, const std::filesystem::path&,
                                         std::span<const std::string>,
                                         const std::filesystem::path&, std::string_view,
                                         std::chrono::nanoseconds, const CancelFlag*) {
  return ai_error(AiErrorCode::cli_failed, "not built");
}

}  // namespace pm::ai_names
