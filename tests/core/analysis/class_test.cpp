/*
 * Tables and one loop pin the words of the analysis classes: which text parses to a class, that
 * each word reads back as its own value, and which classes count as automatic.
 */
#include "core/analysis/class.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pm {
namespace {

TEST(AnalysisClassParse, OnlyTheExactWord) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    // A std::string keeps the NUL of the rows written with the s suffix: "burst\0"s has six
    // characters, while a plain char pointer would end at "burst" and match.
    std::string text;
    std::optional<AnalysisClass> cls;
  } cases[] = {
      {"first word", "duplicate", AnalysisClass::duplicate},
      {"last word", "screenshot", AnalysisClass::screenshot},
      {"capital first letter", "Duplicate", std::nullopt},
      {"all capitals", "BURST", std::nullopt},
      {"trailing blank", "screenshot ", std::nullopt},
      {"leading blank", " burst", std::nullopt},
      {"trailing NUL", "burst\0"s, std::nullopt},
      {"NUL inside a word of the right length", "bur\0t"s, std::nullopt},
      {"right length, other bytes", "bursx", std::nullopt},
      {"prefix of a word", "same_", std::nullopt},
      {"plural", "bursts", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_analysis_class(c.text), c.cls);
  }
}

TEST(AnalysisClassParse, EveryWordReadsBackAsItsValue) {
  // Needs the enum values to run from 0 to the count without gaps, since each index is cast
  // straight to a class.
  for (std::size_t v = 0; v < kAnalysisClassCount; ++v) {
    const auto cls = static_cast<AnalysisClass>(v);
    SCOPED_TRACE(analysis_class_word(cls));
    EXPECT_EQ(parse_analysis_class(analysis_class_word(cls)), cls);
  }
  // Pins one spelling, because the round trip alone would still pass if a word changed in both
  // directions.
  EXPECT_EQ(analysis_class_word(AnalysisClass::smaller_copy), "smaller_copy");
}

TEST(AnalysisClassAutomatic, OnlyTheProvenCopies) {
  const struct {
    AnalysisClass cls;
    bool automatic;
  } cases[] = {
      {AnalysisClass::duplicate, true}, {AnalysisClass::same_photo, true},  {AnalysisClass::resaved, false},
      {AnalysisClass::smaller_copy, false}, {AnalysisClass::burst, false}, {AnalysisClass::lookalike, false},
      {AnalysisClass::screenshot, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(analysis_class_word(c.cls));
    EXPECT_EQ(is_automatic(c.cls), c.automatic);
  }
}

}  // namespace
}  // namespace pm
