#include "core/analysis/class.hpp"

#include <array>

namespace pm {
namespace {
constexpr std::array<std::string_view, kAnalysisClassCount> kWords = {
    "duplicate", "same_photo", "resaved", "smaller_copy", "burst", "lookalike", "screenshot"};
}

std::string_view analysis_class_word(AnalysisClass c) { return kWords[static_cast<std::size_t>(c)]; }

std::optional<AnalysisClass> parse_analysis_class(std::string_view word) {
  // Words arrive from every command and stored row: the length alone turns
  // most texts away before any byte is compared.
  switch (word.size()) {
    case 5:
      if (word == kWords[4]) return AnalysisClass::burst;
      break;
    case 7:
      if (word == kWords[2]) return AnalysisClass::resaved;
      break;
    case 9:
      if (word == kWords[0]) return AnalysisClass::duplicate;
      if (word == kWords[5]) return AnalysisClass::lookalike;
      break;
    case 10:
      if (word == kWords[1]) return AnalysisClass::same_photo;
      if (word == kWords[6]) return AnalysisClass::screenshot;
      break;
    case 12:
      if (word == kWords[3]) return AnalysisClass::smaller_copy;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace pm
