// The three share cards (storage receipt, certificate of completeness, life
// map) in two sizes, as SVG text built from the drawing elements. The text
// is an intermediate: it is rasterised at once and never stored or shown.
// The only files read are the collage photos the data names; everything
// else on a card is fixed here, so the same data gives the same text.
// Thread safety: pure apart from reading the collage files; any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/cards/elements.hpp"
#include "core/lifemap/life_map.hpp"

namespace pm::cards {

// Largest collage photo embedded whole; one byte more and it is skipped.
inline constexpr std::uint64_t kMaxCollageBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxCollageImages = 4;

// What a card prints. Filled by the command layer from the job's figures.
struct CardData {
  std::optional<double> savings_usd_per_year;  // present exactly when plan_names is
  std::optional<std::string> plan_names;       // "A + B"
  std::optional<std::string> date_text;        // certificate only: "March 5, 2026"
  std::uint64_t duplicates_found = 0;
  std::uint64_t bytes_you_can_get_back = 0;
  std::uint64_t files_accounted_for = 0;
  std::uint64_t lost = 0;
  std::uint64_t source_count = 0;
  std::vector<std::filesystem::path> collage;   // image files, in order
  std::optional<lifemap::LifeMap> life_map;     // life-map cards only
  CardSize size = CardSize::kPortrait;
  CardKind kind = CardKind::kReceipt;
};

struct CardSvg {
  std::string svg;
  std::uint64_t collage_drawn = 0;  // 0 to 4 (2 on a wide life map)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The collage photos to embed: the paths in order until four are accepted.
// A path is taken when it names a regular file (links followed) of at most
// kMaxCollageBytes that reads whole and starts as a JPEG (FF D8 FF) or a
// PNG (its 8-byte signature); any other path is skipped without a word.
std::vector<CollageImage> load_collage_images(std::span<const std::filesystem::path> paths);

// The card's SVG text. Fails only for a life-map card without map data
// ("a life map card needs the map data").
[[nodiscard]] Result<CardSvg> render_card_svg(const CardData& card);

// The same drawing with the collage already loaded (the paths of `card`
// are not read).
[[nodiscard]] Result<CardSvg> render_card_svg(const CardData& card, std::span<const CollageImage> collage);

}  // namespace pm::cards
