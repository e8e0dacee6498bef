/*
 * Pins down which AI answers are accepted as a folder name, how accepted text is rewritten, and
 * which message each refusal carries. The tables feed validate_ai_answer one JSON answer at a
 * time; the last test runs the whole list of occasions through the same function.
 */
#include "core/ai_names/checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pm::ai_names {
namespace {

using ::testing::HasSubstr;

Json what(const std::string& text) { return Json{{"what", text}}; }

// Repeats a whole UTF-8 character, which the fill constructor of std::string cannot do because it
// repeats a single byte.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ValidateAiAnswer, AcceptedAnswersAreWrittenOurWay) {
  // Outer blanks go first, then the text is compared with the occasions regardless of case, and a
  // match takes the list's spelling. Only then are inner blanks collapsed, so "beach   day" misses
  // the list and stays in lower case. Length counts characters, not bytes: 40 two-byte letters are
  // 80 bytes and still pass.
  const struct {
    const char* name;
    std::string what;
    std::string accepted;
  } cases[] = {
      {"occasion in any case, blanks around", "  beach DAY  ", "Beach day"},
      {"blanks collapsed only after the occasion match", "beach   day", "beach day"},
      {"free text unchanged", "Grandma's 90th", "Grandma's 90th"},
      {"four words", "Picnic at the lake", "Picnic at the lake"},
      {"tail after the last dot longer than five", "St. Patrick's Day", "St. Patrick's Day"},
      {"exactly 40 characters", std::string(40, 'a'), std::string(40, 'a')},
      {"40 characters of two bytes each", repeat("\xC3\xA9", 40), repeat("\xC3\xA9", 40)},
      {"letters beyond ASCII count", "\xC3\xA9t\xC3\xA9 2019", "\xC3\xA9t\xC3\xA9 2019"},
      {"no-break and em spaces are blanks", "Sunday\xC2\xA0\xE2\x80\x83walk", "Sunday walk"},
      {"occasion with an apostrophe", "MOTHER'S DAY", "Mother's Day"},
      {"the last occasion", "everyday moments", "Everyday moments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = validate_ai_answer(what(c.what));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(*accepted, c.accepted);
  }
}

TEST(ValidateAiAnswer, EachCheckRefusesWithItsReason) {
  // Several rows fix which check wins. Blanks at the ends are trimmed first, so " \t " counts as
  // empty, while a tab between words is a control character. "x..y" is refused as path-like before
  // its short tail can count as an extension. A tail of up to five characters after the last dot
  // reads as a file name, as in "IMG.jpeg" with four; "St. Patrick's Day" passes because its tail
  // is longer. Two keys are "unexpected keys", but a single wrong key is a missing "what".
  const struct {
    const char* name;
    Json answer;
    std::string message;
  } cases[] = {
      {"an array", Json::array({"Birthday"}), "not a JSON object"},
      {"a bare string", Json("Birthday"), "not a JSON object"},
      {"a second key", Json{{"what", "Birthday"}, {"place", "Lyon"}}, "unexpected keys"},
      {"no key at all", Json::object(), "unexpected keys"},
      {"only another key", Json{{"name", "Birthday"}}, "missing \"what\" string"},
      {"a number", Json{{"what", 5}}, "missing \"what\" string"},
      {"empty", what(""), "rejected \"what\": empty or too long"},
      {"only blanks", what(" \t "), "rejected \"what\": empty or too long"},
      {"41 characters", what(std::string(41, 'a')), "rejected \"what\": empty or too long"},
      {"41 characters of two bytes each", what(repeat("\xC3\xA9", 41)),
       "rejected \"what\": empty or too long"},
      {"slash", what("a/b"), "rejected \"what\": control or path characters"},
      {"markup", what("<b>Party</b>"), "rejected \"what\": control or path characters"},
      {"colon", what("C: drive"), "rejected \"what\": control or path characters"},
      {"line feed inside", what("Beach\nday"),
       "rejected \"what\": control or path characters"},
      {"tab inside", what("Beach\tday"), "rejected \"what\": control or path characters"},
      {"C1 control inside", what("Be\xC2\x81" "ach"), "rejected \"what\": control or path characters"},
      {"delete", what("Beach\x7F"), "rejected \"what\": control or path characters"},
      {"right-to-left override", what("Zoo \u202Egpj"), "rejected \"what\": control or path characters"},
      {"zero width space", what("Beach\u200Bday"), "rejected \"what\": control or path characters"},
      {"byte order mark last", what("Picnic\uFEFF"), "rejected \"what\": control or path characters"},
      {"tilde first", what("~home"), "rejected \"what\": path-like"},
      {"two dots inside", what("x..y"), "rejected \"what\": path-like"},
      {"dash first", what("-rf"), "rejected \"what\": path-like"},
      {"dot first", what(".hidden"), "rejected \"what\": path-like"},
      {"extension", what("IMG.jpeg"), "rejected \"what\": looks like a file name"},
      {"digits after the dot", what("Party.2019"), "rejected \"what\": looks like a file name"},
      {"no letters", what("1999"), "rejected \"what\": no letters"},
      {"only signs", what("!!! ##"), "rejected \"what\": no letters"},
      {"six words", what("A very long afternoon in town"), "rejected \"what\": more than 4 words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = validate_ai_answer(c.answer);
    ASSERT_FALSE(refused);
    // All refusals share one code, so the message is the only thing that tells the checks apart.
    EXPECT_EQ(refused.error().code, AiErrorCode::invalid_output);
    EXPECT_EQ(refused.error().message, c.message);
  }
}

TEST(ValidateAiAnswer, OccasionListIsTheFixedOne) {
  EXPECT_EQ(kAiOccasions.front(), "Birthday");
  EXPECT_EQ(kAiOccasions[5], "Baby's first days");
  EXPECT_EQ(kAiOccasions.back(), "Everyday moments");
  // Each occasion has to come back exactly as listed, so a new entry that the checks refuse or
  // rewrite fails here.
  for (auto occasion : kAiOccasions) {
    SCOPED_TRACE(std::string(occasion));
    auto accepted = validate_ai_answer(what(std::string(occasion)));
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(*accepted, occasion);
  }
}

}  // namespace
}  // namespace pm::ai_names
