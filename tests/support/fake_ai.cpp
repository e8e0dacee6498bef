#include "tests/support/fake_ai.hpp"

#include <fstream>
#include <iterator>

namespace pm::test {

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

FakeAiClient::FakeAiClient(const std::filesystem::path& folder, const nlohmann::json& steps)
    : folder_(folder), path_(folder / "claude") {
  std::filesystem::create_directories(folder_);
  std::filesystem::copy_file(PM_FAKE_AI_CLIENT_PATH, path_,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  set_steps(steps);
}

void FakeAiClient::set_steps(const nlohmann::json& steps) const {
  std::ofstream(folder_ / "scenario.json", std::ios::trunc) << nlohmann::json{{"steps", steps}}.dump();
  std::error_code ec;
  // The program takes its call number from this file, so without it the next run plays step 0 and
  // overwrites record-0.json. Records with higher numbers stay.
  std::filesystem::remove(folder_ / "calls", ec);
}

int FakeAiClient::calls() const {
  const std::string text = slurp(folder_ / "calls");
  return text.empty() ? 0 : std::stoi(text);
}

nlohmann::json FakeAiClient::record(int n) const {
  const std::string text = slurp(folder_ / ("record-" + std::to_string(n) + ".json"));
  if (text.empty()) return nullptr;
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  return nlohmann::json::parse(text, nullptr, false);
}

std::string stream_line(const nlohmann::json& event) { return event.dump() + "\n"; }

nlohmann::json result_event(const std::string& result) {
  return {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", result}};
}

}  // namespace pm::test
