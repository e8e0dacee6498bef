#include "core/base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace pm {
namespace {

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
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << "reads back";
      auto parsed = parse_json(text);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_TRUE(parsed->is_number_float());
    }
  }
}

}  // namespace
}  // namespace pm
