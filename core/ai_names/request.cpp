/*
 * Sends one contact sheet to the command-line client and turns what it prints into a checked
 * answer or a classified error. ask_ai_client checks the client, makes a scratch folder, builds
 * arguments and input, runs the process and passes its output to read_ai_outcome. That function
 * scans the output line by line for the result event, then either hands it to answer_from or
 * derives an error code from its texts and status. Arguments, input and reader share one
 * line-based JSON format and must change together.
 */
#include "core/ai_names/request.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/ai_names/checks.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace pm::ai_names {

namespace {

// Deeper values are no event of the client's: such a line is skipped
// before a parser builds millions of nested arrays from it.
constexpr int kMaxJsonDepth = 128;

// Text that is nested too deeply and text that does not parse both give none, so callers treat
// them alike.
std::optional<Json> parse_value(std::string_view s) {
  if (!json_nesting_within(s, kMaxJsonDepth)) return std::nullopt;
  auto parsed = parse_json(s);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length test must come first: for a text shorter than the suffix the subtraction would wrap
// around. starts_with needs none, because substr shortens the count itself.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type both read as empty, so callers can join texts without
// checks.
std::string string_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The structured value wins when present and not null; the text in "result" is only the fallback.
// Both ways end in validate_ai_answer, so the schema given to the client is not relied on alone.
AiResult<std::string> answer_from(const Json& result) {
  const Json* structured = member(result, "structured_output");
  if (structured && !structured->is_null()) return validate_ai_answer(*structured);
  // The "```json" fence is stripped before the bare one, or the word "json" would stay in front of
  // the value. The line breaks left inside the fences are trimmed before parsing.
  const std::string body = string_member(result, "result");
  // Markdown fences some answers come wrapped in.
  std::string_view v = text::trim_white_space(body);
  while (starts_with(v, "```json")) v.remove_prefix(7);
  while (starts_with(v, "```")) v.remove_prefix(3);
  while (ends_with(v, "```")) v.remove_suffix(3);
  auto value = parse_value(text::trim_white_space(v));
  if (!value) return ai_error(AiErrorCode::invalid_output, "the answer is not JSON");
  return validate_ai_answer(*value);
}

}  // namespace

// Built on the first call and then shared; initialization of a local static is thread-safe. The
// list and the word limit come from constants, so the text follows them when they change.
const std::string& build_ai_prompt() {
  static const std::string text = [] {
    std::string list;
    for (std::string_view o : kAiOccasions) {
      if (!list.empty()) list += ", ";
      list += o;
    }
    return std::string(
               "This image is a contact sheet of photos from one event in a family photo "
               "library. Say what the occasion or activity is. Reply only with JSON "
               "{\"what\": \"...\"}. Use exactly one of these when it fits: ") +
           list + ". If none fits, use a short plain phrase of at most " +
           std::to_string(kAiWordLimit) +
           " words. Never include place names, dates, people's names or file names. If it is "
           "unclear, use \"Everyday moments\".";
  }();
  return text;
}

const std::string& ai_answer_schema() {
  static const std::string text =
      "{\"additionalProperties\":false,\"properties\":{\"what\":{\"maxLength\":40,"
      "\"minLength\":1,\"type\":\"string\"}},\"required\":[\"what\"],\"type\":\"object\"}";
  return text;
}

// The order counts where an option takes a value, as the value is the next element. Each call
// builds a new vector with its own copy of the schema.
std::vector<std::string> ai_client_arguments() {
  return {"-p",
          "--tools",
          "",
          "--restricted",
          "--strict-mcp-config",
          "--mcp-config",
          "{\"mcpServers\":{}}",
          "--disable-slash-commands",
          "--setting-sources",
          "",
          "--no-session-persistence",
          "--max-budget-usd",
          "0.50",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--json-schema",
          ai_answer_schema()};
}

std::string build_ai_input(std::string_view jpeg) {
  // nlohmann::json keeps object members sorted by key, the order the input
  // is written in.
  nlohmann::json image = {
      {"type", "image"},
      {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", text::base64_encode(jpeg)}}}};
  nlohmann::json prompt = {{"type", "text"}, {"text", build_ai_prompt()}};
  nlohmann::json message = {
      {"type", "user"},
      {"message", {{"role", "user"}, {"content", nlohmann::json::array({image, prompt})}}}};
  // The compact dump escapes line breaks inside strings, so the message is exactly one line,
  // closed by the newline. The replace handler puts a substitute for invalid UTF-8 where the
  // default would throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Counts code points, not bytes, so a character is not cut in half. If kClipChars were 3, "abc"
// would come back unchanged and "abcd" as "abc" plus the ellipsis.
std::string clip_text(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kClipChars && pos < text.size(); ++n) text::next_code_point(text, pos);
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

AiResult<std::string> read_ai_outcome(const AiClientOutput& output) {
  // Both streams may hold any bytes; converting them first gives the parser and the error messages
  // valid UTF-8.
  const std::string out = text::lossy_utf8(output.stdout_bytes);
  const std::string err = text::lossy_utf8(output.stderr_bytes);

  // A later result event replaces an earlier one, while a rejection once seen stays set for the
  // whole output.
  std::optional<Json> result;
  bool rejected = false;
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (ends_with(line, "\r")) line.remove_suffix(1);
    // A blank line, plain text or a value that is no object is passed over, so log lines between
    // events do no harm.
    auto event = parse_value(text::trim_white_space(line));
    if (!event || !event->is_object()) continue;
    const Json* type = member(*event, "type");
    if (!type || !type->is_string()) continue;
    if (*type == "result") {
      result = std::move(*event);
    } else if (*type == "rate_limit_event") {
      const auto ptr = Json::json_pointer("/rate_limit_info/status");
      // contains is asked first because indexing a mutable value by pointer would insert missing
      // members or throw.
      if (event->contains(ptr) && (*event)[ptr] == "rejected") rejected = true;
    }
  }

  // Without a result event the causes are tried from most to least specific: a rejection, then
  // known words in either stream, then the exit state. A successful exit with blank streams ends
  // as invalid_output with "no output".
  if (!result) {
    if (rejected) return ai_error(AiErrorCode::rate_limited, clip_text(trimmed(err)));
    const std::string combined = trimmed(err + "\n" + out);
    if (auto code = classify_ai_error(combined, std::nullopt))
      return ai_error(*code, clip_text(combined));
    const auto code = output.success ? AiErrorCode::invalid_output : AiErrorCode::cli_failed;
    return ai_error(code, combined.empty() ? std::string("no output") : clip_text(combined));
  }

  const Json* is_error = member(*result, "is_error");
  const Json* subtype = member(*result, "subtype");
  // One sign of failure is enough, so a failed process outweighs a result marked "success". A
  // missing is_error or subtype is no sign by itself.
  const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) ||
                      (subtype && subtype->is_string() && *subtype != "success") ||
                      !output.success;
  // A rejection seen earlier is ignored here: once the result is good, its answer counts.
  if (!failed) return answer_from(*result);

  const std::string result_text = string_member(*result, "result");
  if (rejected) return ai_error(AiErrorCode::rate_limited, clip_text(trimmed(result_text)));
  // The standard error text comes last, so clipping the message shortens it before the client's
  // own result text.
  const std::string detail = result_text + "\n" + string_member(*result, "subtype") + "\n" + err;
  std::optional<std::int64_t> status;
  if (const Json* s = member(*result, "api_error_status")) {
    // The parser stores non-negative integers as unsigned, so 429 takes this branch. A number too
    // large for the signed type leaves the status unset, and the words decide.
    if (s->is_number_integer() && s->is_number_unsigned()) {
      if (s->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) status = s->get<std::int64_t>();
    } else if (s->is_number_integer()) {
      status = s->get<std::int64_t>();
    }
  }
  // An unrecognized failure becomes cli_failed, which stops_run treats as the trouble of a single
  // event.
  return ai_error(classify_ai_error(detail, status).value_or(AiErrorCode::cli_failed),
                  clip_text(trimmed(detail)));
}

AiResult<std::string> ask_ai_client(const AiClient& client, std::string_view jpeg,
                                    const CancelFlag* cancel) {
  // Checked before the scratch folder is made, so a missing client leaves nothing on disk to
  // remove.
  if (!is_usable_client_file(client.path))
    return ai_error(AiErrorCode::cli_missing,
                    "not an executable file: " + display_path(client.path.native()));
  if (!client.launcher) return ai_error(AiErrorCode::cli_failed, "no process launcher");
  auto home = open_ai_scratch_home(client.scratch_home);
  if (!home) return ai_error(AiErrorCode::cli_failed, home.error());
  auto scratch = fresh_temp_dir(*home);
  if (!scratch) return ai_error(AiErrorCode::cli_failed, scratch.error());

  const auto args = ai_client_arguments();
  const std::string input = build_ai_input(jpeg);
  // The folder is removed right after this call and before the outcome is looked at, so a failed
  // run is cleaned up too. The output is read from memory afterwards and does not need the folder.
  auto run = spawn_ai_client(*client.launcher, client.path, args, scratch->path(), input,
                             client.timeout, cancel);
  (void)scratch->remove();  // a folder left behind is no reason to lose the answer
  if (!run) return std::unexpected(std::move(run.error()));
  return read_ai_outcome(*run);
}

}  // namespace pm::ai_names
