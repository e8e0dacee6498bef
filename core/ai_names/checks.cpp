#include "core/ai_names/checks.hpp"

namespace pm::ai_names {

const std::array<std::string_view, 62> kAiOccasions = {};

AiResult<std::string> validate_ai_answer(const Json&) {
  return ai_error(AiErrorCode::invalid_output, "not a JSON object");
}

}  // namespace pm::ai_names
