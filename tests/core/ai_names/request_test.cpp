/*
 * Checks both sides of an exchange with the client without starting a process: the texts that are
 * sent, and the reading of what comes back. The reading tests build a stream of JSON events, one
 * to a line, and hand it to read_ai_outcome together with the error output and the success flag.
 * The outcome is either the accepted answer or an error code with a message, which clip_text keeps
 * short. The sending tests compare prompt, schema, arguments and input with fixed texts, so a
 * change in wording has to be made here as well.
 */
#include "core/ai_names/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ai_names/checks.hpp"
#include "tests/support/fake_ai.hpp"

namespace pm::ai_names {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using test::result_event;
using test::stream_line;

// Shorthand for the stream_line that the runner tests also use, so both feed events framed in the
// same way.
std::string line(const json& j) { return stream_line(j); }

// Builds a result event that reports failure. `extra` adds fields such as api_error_status for a
// single row.
json failed_result(const std::string& result, json extra = json::object()) {
  json e = {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
            {"result", result}};
  // update also overwrites, so a key in `extra` replaces the default of the same name.
  e.update(extra);
  return e;
}

// Makes a missing or failed result count as rate limited; a result that succeeded outweighs it.
const std::string kRejected =
    line({{"type", "rate_limit_event"}, {"rate_limit_info", {{"status", "rejected"}}}});

// The last result event decides. It is accepted only if its subtype is "success", is_error is not
// true and the client itself ended well; then its answer must still parse and pass the checks. A
// failure is sorted by the rejection event, the status or the words, and ends as cli_failed when
// none of them tells. Without a result event and without such a hint, a good exit gives
// invalid_output and a bad one cli_failed.
TEST(ReadAiOutcome, StreamCases) {
  const std::string answer = line(result_event(R"({"what": "Birthday"})"));
  const struct {
    const char* name;
    std::string out;
    std::string err;
    // Tells how the process ended, apart from what its events claim: a row may pair true with a
    // failed result, or false with success fields.
    bool success;
    std::optional<AiErrorCode> code;  // none: accepted
    // Messages are compared whole. A failed result that is not a rejection joins its text, its
    // subtype and the error output with line breaks, leaving out empty parts: "boom",
    // "error_during_execution" and "OAuth expired" become three lines. Without a result event the
    // error output comes before the standard output, as in "warn" and then "hello".
    std::string says;                 // the answer, or the error message
  } cases[] = {
      {"plain answer", answer, "", true, {}, "Birthday"},
      {"banner line before the events", "Welcome!\n" + answer, "", true, {}, "Birthday"},
      {"CRLF line ends", json({{"type", "system"}}).dump() + "\r\n" +
                                json(result_event(R"({"what":"Zoo"})")).dump() + "\r\n",
       "", true, {}, "Zoo"},
      {"invalid UTF-8 line skipped", "\xFF\xFE garbage\n" + answer, "", true, {}, "Birthday"},
      {"two results: the later decides",
       line(result_event(R"({"what":"Zoo"})")) + line(result_event(R"({"what":"Park"})")), "",
       true, {}, "Park"},
      {"rejection flag ignored when the result succeeded", kRejected + answer, "", true, {},
       "Birthday"},
      {"structured output wins over the text",
       line({{"type", "result"}, {"subtype", "success"}, {"result", "chatter"},
             {"structured_output", {{"what", "Garden"}}}}),
       "", true, {}, "Garden"},
      {"structured output null: the text is used",
       line({{"type", "result"}, {"subtype", "success"}, {"result", R"({"what":"Garden"})"},
             {"structured_output", nullptr}}),
       "", true, {}, "Garden"},
      {"code fence removed", line(result_event("```json\n{\"what\": \"Pets\"}\n```")), "", true,
       {}, "Pets"},
      {"white space around the object", line(result_event("  \n{\"what\":\"Pets\"}\n ")), "",
       true, {}, "Pets"},
      {"words after the object", line(result_event(R"({"what":"Pets"} That is my answer.)")), "",
       true, AiErrorCode::invalid_output, "the answer is not JSON"},
      {"answer fails the checks", line(result_event(R"({"what":"IMG.jpeg"})")), "", true,
       AiErrorCode::invalid_output, "rejected \"what\": looks like a file name"},
      {"hostile markup answer", line(result_event(R"({"what":"<img src=x onerror=alert(1)>"})")),
       "", true, AiErrorCode::invalid_output, "rejected \"what\": control or path characters"},
      {"path answer", line(result_event(R"({"what":"../../etc"})")), "", true,
       AiErrorCode::invalid_output, "rejected \"what\": control or path characters"},
      // No result event.
      {"no result, rejected", kRejected, "  slow down  ", true, AiErrorCode::rate_limited,
       "slow down"},
      {"no result, sign-in words", "", "Invalid API key · Please run /login", false,
       AiErrorCode::not_signed_in, "Invalid API key · Please run /login"},
      {"no result, words in the output", "Usage limit reached\n", "", true,
       AiErrorCode::rate_limited, "Usage limit reached"},
      {"no result, nothing, exit 0", "", "", true, AiErrorCode::invalid_output, "no output"},
      {"no result, nothing, exit 2", "", " \n", false, AiErrorCode::cli_failed, "no output"},
      {"no result, other text, exit 0", "hello\n", "warn", true, AiErrorCode::invalid_output,
       "warn\nhello"},
      {"no result, other text, exit 1", "hello\n", "", false, AiErrorCode::cli_failed, "hello"},
      // A failed result event.
      {"failed result, rejected", kRejected + line(failed_result(" limited ")), "", true,
       AiErrorCode::rate_limited, "limited"},
      {"status 401 over the words", line(failed_result("quota", {{"api_error_status", 401}})),
       "", true, AiErrorCode::not_signed_in, "quota\nerror_during_execution"},
      {"status 403", line(failed_result("x", {{"api_error_status", 403}})), "", true,
       AiErrorCode::not_signed_in, "x\nerror_during_execution"},
      {"status 429", line(failed_result("x", {{"api_error_status", 429}})), "", true,
       AiErrorCode::rate_limited, "x\nerror_during_execution"},
      {"status as a float counts as absent",
       line(failed_result("x", {{"api_error_status", 401.0}})), "", true, AiErrorCode::cli_failed,
       "x\nerror_during_execution"},
      {"failed result classified from stderr", line(failed_result("boom")), "OAuth expired", true,
       AiErrorCode::not_signed_in, "boom\nerror_during_execution\nOAuth expired"},
      {"success fields but exit 1",
       line({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "odd"}}),
       "", false, AiErrorCode::cli_failed, "odd\nsuccess"},
      {"is_error of another type counts as absent",
       line({{"type", "result"}, {"subtype", "success"}, {"is_error", "true"},
             {"result", R"({"what":"Zoo"})"}}),
       "", true, {}, "Zoo"},
      {"subtype other than success fails",
       line({{"type", "result"}, {"subtype", "error_max_budget"}, {"result", "spent"}}), "", true,
       AiErrorCode::cli_failed, "spent\nerror_max_budget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = read_ai_outcome(AiClientOutput{c.out, c.err, c.success});
    if (!c.code) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, c.says);
      continue;
    }
    ASSERT_FALSE(outcome) << *outcome;
    // Compared as words so that a mismatch prints a readable name.
    EXPECT_EQ(code_word(outcome.error().code), code_word(*c.code));
    EXPECT_EQ(outcome.error().message, c.says);
  }
}

// Two depths are tried: a whole stream line that must be skipped, and an answer that must be
// refused.
TEST(ReadAiOutcome, DeepNestingAndHugeLinesAreSkipped) {
  // 4 << 20 is 4,194,304, so the line holds 8,388,608 brackets. They balance, so only the depth
  // speaks against the line, and a parser recursing once per level could exhaust the stack. The
  // result on the next line must still be read.
  const std::string nested = std::string(4 << 20, '[') + std::string(4 << 20, ']') + "\n";
  auto outcome = read_ai_outcome(
      AiClientOutput{nested + line(result_event(R"({"what":"Zoo"})")), "", true});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, "Zoo");
  // These brackets sit inside a JSON string, so the event itself is shallow and parses; only the
  // second parse, of the answer, meets the 200 levels.
  auto deep_answer = read_ai_outcome(
      AiClientOutput{line(result_event(std::string(200, '[') + std::string(200, ']'))), "", true});
  ASSERT_FALSE(deep_answer);
  EXPECT_EQ(deep_answer.error().message, "the answer is not JSON");
}

// The limit counts characters and the ellipsis comes on top: 301 letters become 300 and the
// ellipsis. Bytes do not matter, since 300 characters of two bytes, 600 bytes in all, stay whole.
TEST(ClipText, CutsAtThreeHundredCharacters) {
  // std::string can repeat only a single char, and the two-byte character needs a longer unit.
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const struct {
    const char* name;
    std::string text;
    std::string clipped;
  } cases[] = {
      {"300 stay whole", std::string(300, 'a'), std::string(300, 'a')},
      {"301 cut with an ellipsis", std::string(301, 'a'), std::string(300, 'a') + "\u2026"},
      {"characters, not bytes", repeat("\xC3\xA9", 301), repeat("\xC3\xA9", 300) + "\u2026"},
      {"300 of two bytes stay whole", repeat("\xC3\xA9", 300), repeat("\xC3\xA9", 300)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip_text(c.text), c.clipped);
  }
  // A failure text is clipped where the outcome is decided.
  auto long_failure = read_ai_outcome(AiClientOutput{"", std::string(301, 'e'), false});
  ASSERT_FALSE(long_failure);
  EXPECT_EQ(long_failure.error().message, std::string(300, 'e') + "\u2026");
}

TEST(AiRequestTexts, FixedPromptSchemaAndArguments) {
  const std::string& prompt = build_ai_prompt();
  // Only the two ends of the prompt are fixed here; the occasions between "Anniversary" and "At
  // home" can change without touching this test.
  EXPECT_THAT(prompt, ::testing::StartsWith(
                          "This image is a contact sheet of photos from one event in a family "
                          "photo library. Say what the occasion or activity is. Reply only with "
                          "JSON {\"what\": \"...\"}. Use exactly one of these when it fits: "
                          "Birthday, Wedding, Anniversary, "));
  EXPECT_THAT(prompt, HasSubstr("At home, Everyday moments. If none fits, use a short plain "
                                "phrase of at most 4 words. Never include place names, dates, "
                                "people's names or file names. If it is unclear, use \"Everyday "
                                "moments\"."));
  // Compared as text, so the sorted keys and the missing spaces count too.
  EXPECT_EQ(ai_answer_schema(),
            R"({"additionalProperties":false,"properties":{"what":{"maxLength":40,"minLength":1,"type":"string"}},"required":["what"],"type":"object"})");
  // Values are checked by position: an argument added or moved shifts them and fails the test. The
  // last one must be the very schema checked above.
  const std::vector<std::string> args = ai_client_arguments();
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[2], "");
  EXPECT_EQ(args[6], R"({"mcpServers":{}})");
  EXPECT_EQ(args[9], "");
  EXPECT_EQ(args[12], "0.50");
  EXPECT_EQ(args[19], ai_answer_schema());
}

TEST(AiRequestTexts, InputIsOneSortedJsonLine) {
  // The length is passed along because image data is bytes and not a C string. FF D8 FF turns into
  // "/9j/": three bytes fill four base64 characters without padding.
  const std::string input = build_ai_input(std::string("\xFF\xD8\xFF", 3));
  // back() on an empty string is undefined, so the test has to stop here in that case.
  ASSERT_FALSE(input.empty());
  EXPECT_EQ(input.back(), '\n');
  // The first line break must also be the last byte, as a break further in would split the message
  // into two lines.
  EXPECT_EQ(input.find('\n'), input.size() - 1);
  // The prompt goes through dump so that its quotes are escaped as JSON requires; pasted in raw,
  // they would end the string early.
  EXPECT_EQ(input,
            R"({"message":{"content":[{"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":)" +
                json(build_ai_prompt()).dump() + R"(,"type":"text"}],"role":"user"},"type":"user"})" +
                "\n");
}

}  // namespace
}  // namespace pm::ai_names
