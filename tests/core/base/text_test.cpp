/*
 * Pins the text helpers at the byte and code point level: repair of invalid UTF-8, composition and
 * lower-casing, character classes, regular expressions, digit grouping and Base64. Each test
 * stands alone, and most feed a table of inputs with exact expected bytes. Non-ASCII text is often
 * written as hex escapes so that the exact encoding under test is visible.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include "core/base/pattern.hpp"

namespace pm::text {
namespace {

TEST(LossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  // A subpart is the longest run that could still begin a valid character. E2 82 is such a
  // beginning and gives one replacement, but A0 may not follow ED, so ED A0 80 breaks into three.
  // C0 can never begin a character, which leaves AF on its own and gives two.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid stays", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"truncated three-byte", "\xE2\x82", "\xEF\xBF\xBD"},
      {"surrogate half", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Latin-1 byte", "Ma\xefs", "Ma\xEF\xBF\xBDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(UnicodeRules, NfcLowerAndWhiteSpace) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");                     // e + combining acute
  EXPECT_EQ(to_lower("ÄRGER"), "ärger");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                // İ lower-cases to two code points
  EXPECT_EQ(to_lower("MÉTADONNÉES.JSON"), "métadonnées.json");
  EXPECT_TRUE(is_white_space(0x3000));                           // ideographic space
  EXPECT_FALSE(is_white_space(0x200B));                          // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\n"), "a b");
  // Index 2 lies between the two bytes of the accented letter, so the boundary moves back to 1,
  // where that letter starts.
  EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 2), 1u);
}

TEST(UnicodeRules, ControlsAndFormatCharacters) {
  // The two flags differ for controls such as NUL and tab, which are not format characters. 9F and
  // A0 mark the edge where the C1 controls end.
  const struct {
    const char* name;
    char32_t cp;
    bool format;
    bool control_or_format;
  } cases[] = {
      {"NUL", 0x00, false, true},
      {"tab", 0x09, false, true},
      {"DEL", 0x7F, false, true},
      {"last C1", 0x9F, false, true},
      {"no-break space after C1", 0xA0, false, false},
      {"soft hyphen", 0xAD, true, true},
      {"zero width space", 0x200B, true, true},
      {"right-to-left override", 0x202E, true, true},
      {"first strong isolate", 0x2068, true, true},
      {"byte order mark", 0xFEFF, true, true},
      {"letter", 'a', false, false},
      {"accented letter", 0xE9, false, false},
      {"ideographic space", 0x3000, false, false},
      {"combining acute", 0x301, false, false},
      {"emoji", 0x1F600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_format_char(c.cp), c.format);
    EXPECT_EQ(is_control_or_format(c.cp), c.control_or_format);
  }
}

TEST(Pattern, FlagsAndLimits) {
  // The first group is lazy, so it grows only until the optional suffix and extension can match
  // the rest. A greedy group would swallow both and leave the other groups empty.
  const Pattern p = Pattern::fixed(R"(^(.*?)(-edited)?(\.[^.]*)?$)");
  const std::string name = "IMG_1-edited.jpg";
  auto m = p.find(name);
  ASSERT_TRUE(m);
  // The groups are read out of the subject passed in, so it must be the same string that was
  // searched.
  EXPECT_EQ(m->str(name, 1), "IMG_1");
  EXPECT_EQ(m->str(name, 3), ".jpg");
  // "$" matches only at the very end, not before a final newline.
  EXPECT_FALSE(Pattern::fixed("^a$").matches("a\n"));
  // Invalid UTF-8 in the subject is tolerated.
  EXPECT_TRUE(Pattern::fixed("b").matches("\xff" "b"));
  // Catastrophic backtracking hits the limit and simply does not match.
  EXPECT_FALSE(Pattern::fixed("^(a+)+$").matches(std::string(40, 'a') + "b"));
  EXPECT_FALSE(Pattern::compile("(").has_value());
  // The accented letters are two bytes each, so this passes only if \w and caseless matching work
  // on Unicode characters.
  EXPECT_TRUE(Pattern::fixed("^\\w+$", {.caseless = true}).full_match("Été"));
}

TEST(FormatThousands, GroupsOfThree) {
  // The last row is the largest 64-bit value, and 100000 checks that a full leading group gets no
  // comma in front.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(format_thousands(n), text);
}

TEST(Base64, StandardAlphabetWithPadding) {
  // One input byte fills two characters and needs two padding signs; two bytes need one. FB FF BF
  // splits into the six-bit values 62, 63, 62, 63 and so reaches the last two signs of the
  // alphabet.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64_encode(c.in), c.out);
  }
}

}  // namespace
}  // namespace pm::text
