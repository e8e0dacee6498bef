#include "core/ai_names/locate.hpp"

namespace pm::ai_names {

std::string_view code_word(AiErrorCode) { return "cli_failed"; }
std::optional<AiErrorCode> code_from_word(std::string_view) { return std::nullopt; }
Json ai_error_json(const AiNamesError&) { return Json::object(); }
std::string ai_error_text(const AiNamesError&) { return {}; }
std::optional<AiErrorCode> classify_ai_error(std::string_view, std::optional<std::int64_t>) {
  return std::nullopt;
}
ClientSearch client_search_from_environment() { return {}; }
std::vector<std::filesystem::path> ai_client_candidates(const ClientSearch&) { return {}; }
bool is_usable_client_file(const std::filesystem::path&) { return false; }
std::optional<std::filesystem::path> locate_ai_client(const std::optional<std::string>&,
                                                      const ClientSearch&) {
  return std::nullopt;
}
std::optional<std::filesystem::path> locate_ai_client(const std::optional<std::string>&) {
  return std::nullopt;
}
std::filesystem::path ai_scratch_home_path() { return {}; }
std::string scratch_dir_name(pid_t, std::uint64_t, std::uint64_t) { return {}; }
Result<AiScratchHome> open_ai_scratch_home(const std::filesystem::path&, io::Sys&) {
  return std::unexpected("not built");
}
ScratchDir::ScratchDir(std::filesystem::path path, io::UniqueFd parent, std::string name)
    : path_(std::move(path)), parent_(std::move(parent)), name_(std::move(name)) {}
ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  path_ = std::move(other.path_);
  parent_ = std::move(other.parent_);
  name_ = std::move(other.name_);
  return *this;
}
ScratchDir::~ScratchDir() = default;
Result<void> ScratchDir::remove() { return {}; }
Result<ScratchDir> fresh_temp_dir(const AiScratchHome&, io::Sys&) {
  return std::unexpected("not built");
}

}  // namespace pm::ai_names
