// The seven classes of duplicate groups. The word is what is stored (the
// `class` of analysis_groups and game_feedback, the `verdict` of
// analysis_members) and what is sent; reading a word back is an exact,
// case-sensitive match of the whole text. The numeric value never leaves
// memory, but its order is fixed: lists of per-class totals follow it and
// the automatic classes are the values below 2.
#pragma once
#include <cstddef>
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

inline constexpr std::size_t kAnalysisClassCount = 7;

std::string_view analysis_class_word(AnalysisClass c);
// None for any text that is not exactly one of the seven words.
std::optional<AnalysisClass> parse_analysis_class(std::string_view word);

// The proven copies (duplicate, same_photo): set aside without review.
constexpr bool is_automatic(AnalysisClass c) { return static_cast<std::uint8_t>(c) < 2; }

}  // namespace pm
