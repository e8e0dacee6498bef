// The checks every answer of the AI client passes before it is believed.
// An answer is a JSON object {"what": text}: a short description of the
// occasion. It ends up in a folder name and on screen, so anything that
// could act as a path, a file name or markup is refused, and a known
// occasion is written as our list writes it.
// Thread safety: pure functions.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/ai_names/locate.hpp"
#include "core/base/json.hpp"

namespace pm::ai_names {

// The occasions the prompt offers, in the prompt's order.
extern const std::array<std::string_view, 62> kAiOccasions;
// Most words of a free answer.
inline constexpr std::size_t kAiWordLimit = 4;
// Most characters of an answer, trimmed.
inline constexpr std::size_t kAiAnswerMaxChars = 40;

// The accepted `what` text, or invalid_output with the reason of the first
// failing check: "not a JSON object", "unexpected keys", "missing \"what\"
// string", or "rejected \"what\": " followed by "empty or too long",
// "control or path characters", "path-like", "looks like a file name",
// "no letters" or "more than 4 words". An occasion matched ignoring ASCII
// case gives the list's spelling; any other text its words joined by single
// blanks. Controls are C0, C1 and format (Cf) characters.
[[nodiscard]] AiResult<std::string> validate_ai_answer(const Json& answer);

}  // namespace pm::ai_names
