/*
 * Checks two JSON helpers against tables of cases. One scans text for keys repeated inside the
 * same object and reports a JSON Pointer for each repeat. The other prints a double, and the
 * printed text is then read back by strtod and parse_json to show that value and kind survive.
 */
#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace pm {
namespace {

TEST(RepeatedJsonKeys, PointersOfEveryRepeatInTextOrder) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    const char* text;
    // Pointer to the subtree that is searched; empty means the whole text. Results are relative to
    // it: with /args, the repeat at /args/d/g is reported as /d/g and the repeated cmd outside is
    // left out.
    const char* under;
    // One entry for each occurrence after the first, so a key seen three times gives two equal
    // pointers.
    V found;
  } cases[] = {
      {"none", R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", "", V{}},
      {"top level", R"({"a":1,"b":2,"a":3})", "", V{"/a"}},
      {"three times", R"({"a":1,"a":2,"a":3})", "", V{"/a", "/a"}},
      {"nested object", R"({"x":{"k":1,"k":[]}})", "", V{"/x/k"}},
      {"objects in an array count their place", R"([0,{"k":1},[{"k":1,"k":2}]])", "", V{"/2/0/k"}},
      {"equal keys in sibling objects are no repeat", R"([{"k":1},{"k":2}])", "", V{}},
      {"keys escaped", R"({"a/b":{"~":1,"~":2}})", "", V{"/a~1b/~0"}},
      {"below a pointer, made relative", R"({"cmd":1,"cmd":2,"args":{"d":{"g":1,"g":2},"e":1,"e":2}})", "/args",
       V{"/d/g", "/e"}},
      {"a sibling sharing the pointer's start is not below it",
       R"({"argsx":{"g":1,"g":2},"args":{}})", "/args", V{}},
      {"malformed: what came before the fault", R"({"a":1,"a":2,)", "", V{"/a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeated_json_keys(c.text, c.under), c.found);
  }
}

TEST(JsonReal, ShortestFormWithAFractionPart) {
  const struct {
    const char* name;
    double value;
    const char* text;
  } cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero keeps its sign", -0.0, "-0.0"},
      {"whole number", 4.0, "4.0"},
      {"large whole number", 123456.0, "123456.0"},
      {"fraction", 0.25, "0.25"},
      {"shortest of a binary fraction", 0.1, "0.1"},
      {"negative", -1.5, "-1.5"},
      {"exponent gains a fraction", 1e20, "1.0e+20"},
      {"small exponent", 1e-7, "1.0e-07"},
      {"exponent with digits", 1.5e-7, "1.5e-07"},
      {"seventeen digits", 0.30000000000000004, "0.30000000000000004"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = json_real(c.value);
    EXPECT_EQ(text, c.text);
    // NaN and infinity print as null, so only finite values can be read back.
    if (std::isfinite(c.value)) {
      // Negative zero equals zero here, so its sign is proved only by the text comparison above.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << "reads back";
      auto parsed = parse_json(text);
      ASSERT_TRUE(parsed) << parsed.error();
      // The fraction part matters here: a plain 4 would parse as an integer.
      EXPECT_TRUE(parsed->is_number_float());
    }
  }
}

}  // namespace
}  // namespace pm
