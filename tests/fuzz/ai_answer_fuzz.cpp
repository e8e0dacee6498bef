// The AI client's output on arbitrary bytes: the event stream is read to an
// answer or an error, never a crash. An accepted answer passes every check
// again unchanged; error texts stay valid UTF-8 and clipped. The input's
// first three lines also serve as a stored answer, an event's place and its
// start, from which a suggestion is made as for a cached answer.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai_names/checks.hpp"
#include "core/ai_names/request.hpp"
#include "core/ai_names/suggestions.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace {

using namespace pm::ai_names;

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pm::text::next_code_point(s, pos);
  return n;
}

void check_answer(const AiResult<std::string>& answer) {
  if (!answer) {
    const std::string& m = answer.error().message;
    if (!pm::text::is_valid_utf8(m) || code_points(m) > kClipChars + 1) std::abort();
    return;
  }
  const std::string& what = *answer;
  if (!pm::text::is_valid_utf8(what)) std::abort();
  const std::size_t n = code_points(what);
  if (n == 0 || n > kAiAnswerMaxChars) std::abort();
  if (what.find_first_of("/\\:<>\"|?*") != std::string::npos || what.find("..") != std::string::npos) std::abort();
  const auto again = validate_ai_answer(pm::Json{{"what", what}});
  if (!again || *again != what) std::abort();
}

// Line `n` of `text`, empty when there are fewer.
std::string_view line(std::string_view text, int n) {
  for (; n > 0; --n) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const bool success : {true, false}) {
    const AiClientOutput output{.stdout_bytes = std::string(in), .stderr_bytes = {}, .success = success};
    check_answer(read_ai_outcome(output));
  }
  if (pm::json_nesting_within(in, 128)) {
    if (auto value = pm::parse_json(in)) check_answer(validate_ai_answer(*value));
  }

  const std::string what = pm::text::lossy_utf8(line(in, 0));
  const std::string place = pm::text::lossy_utf8(line(in, 1));
  const std::string start = pm::text::lossy_utf8(line(in, 2));
  const std::string name =
      suggested_name(what, place.empty() ? std::nullopt : std::optional<std::string>(place));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      !pm::text::is_valid_utf8(name))
    std::abort();
  const std::string_view date = event_date(start);
  if (!date.empty() && (date.size() != 10 || !pm::text::is_valid_utf8(date))) std::abort();
  (void)suggested_folder(start, name);
  return 0;
}
