#include "core/ai_names/request.hpp"

namespace pm::ai_names {

const std::string& build_ai_prompt() {
  static const std::string text;
  return text;
}
const std::string& ai_answer_schema() {
  static const std::string text;
  return text;
}
std::vector<std::string> ai_client_arguments() { return {}; }
std::string base64_encode(std::string_view) { return {}; }
std::string build_ai_input(std::string_view) { return {}; }
std::string clip_text(std::string_view text) { return std::string(text); }
AiResult<std::string> read_ai_outcome(const AiClientOutput&) {
  return ai_error(AiErrorCode::cli_failed, "not built");
}
AiResult<std::string> ask_ai_client(const AiClient&, std::string_view, const CancelFlag*) {
  return ai_error(AiErrorCode::cli_failed, "not built");
}

}  // namespace pm::ai_names
