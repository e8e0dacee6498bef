// The stand-in AI client (tests/support/fake_ai_client.cpp) put in place as
// `claude` with its scenario, and what it recorded read back.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace pm::test {

class FakeAiClient {
 public:
  // Copies the stand-in to `folder`/claude (making `folder`) and writes
  // `steps` (a JSON array of scenario steps) beside it.
  FakeAiClient(const std::filesystem::path& folder, const nlohmann::json& steps);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_; }
  // Replaces the scenario and starts counting calls from 0 again.
  void set_steps(const nlohmann::json& steps) const;
  // How often it ran.
  int calls() const;
  // What call `n` recorded; null when it did not run.
  nlohmann::json record(int n) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// One line of a client's event stream: `event` compactly, then a line feed.
std::string stream_line(const nlohmann::json& event);
// A successful result event whose result text is `result`.
nlohmann::json result_event(const std::string& result);

}  // namespace pm::test
