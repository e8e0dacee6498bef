// The seven classes of duplicate groups. The word is what is stored (the
// `class` of analysis_groups and game_feedback, the `verdict` of
// analysis_members) and what is sent; reading a word back is an exact,
// case-sensitive match of the whole text.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace pm {

enum class AnalysisClass : std::uint8_t {
  duplicate = 0,
  same_photo = 1,
  resaved = 2,
  smaller_copy = 3,
  burst = 4,
  lookalike = 5,
  screenshot = 6,
};

std::string_view analysis_class_word(AnalysisClass c);
// None for any text that is not exactly one of the seven words.
std::optional<AnalysisClass> parse_analysis_class(std::string_view word);

}  // namespace pm
