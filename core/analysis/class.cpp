#include "core/analysis/class.hpp"

#include <array>

namespace pm {
namespace {
constexpr std::array<std::string_view, 7> kWords = {"duplicate", "same_photo", "resaved", "smaller_copy",
                                                    "burst",     "lookalike",  "screenshot"};
}

std::string_view analysis_class_word(AnalysisClass c) { return kWords[static_cast<std::size_t>(c)]; }

std::optional<AnalysisClass> parse_analysis_class(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<AnalysisClass>(i);
  return std::nullopt;
}

}  // namespace pm
