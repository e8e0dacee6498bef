// Contact sheets: one JPEG per event, a grid of up to 50 of its photos taken
// from the 320-pixel thumbnail cache, which is what the AI client is shown.
//
// The sheet must come out byte for byte the same for the same photos, or the
// answer cache keyed by its bytes never hits: the photo list has a fixed
// order, the layout depends only on how many thumbnails decoded, and the
// encoder runs with fixed settings.
// Thread safety: each call runs on the caller's own connection; a call keeps
// nothing between calls.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/db/connection.hpp"
#include "core/fs/roots.hpp"
#include "core/image/image.hpp"
#include "core/thumbs/thumbs.hpp"

namespace pm::ai_names {

inline constexpr std::size_t kSheetPhotos = 50;
inline constexpr std::uint32_t kSheetThumbPx = 320;
inline constexpr std::uint32_t kSheetMaxWidth = 1600;
inline constexpr std::uint32_t kSheetMaxColumns = 8;
inline constexpr std::uint32_t kSheetPadding = 4;  // a tile's picture is at most tile - 4
inline constexpr std::uint8_t kSheetBackground = 24;
inline constexpr int kSheetQuality = 80;
inline constexpr std::uint64_t kSheetDecodeLimit = 536'870'912;

struct SheetLayout {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t tile = 0;
  std::uint32_t width() const { return columns * tile; }
  std::uint32_t height() const { return rows * tile; }
};

// The grid for `count` pictures (count >= 1).
SheetLayout sheet_layout(std::size_t count);

// At most 50 of `ids`, spread evenly from the first: position floor(i*n/50).
std::vector<std::int64_t> sample_sheet_ids(std::span<const std::int64_t> ids);

// Where a picture goes in its tile: its size after fitting within
// tile - 4 (area averaging, never enlarged) and its top-left corner.
struct TilePlacement {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
TilePlacement place_in_tile(const SheetLayout& layout, std::size_t index, std::uint32_t width,
                            std::uint32_t height);

// The sheet's pixels (8-bit RGB) for pictures in order; none is empty.
image::Image compose_sheet(std::span<const image::Image> pictures);

// The event's photos: every file stands for its asset's primary file, each
// primary once, photos only, undated first, then by best date and id.
[[nodiscard]] Result<std::vector<std::int64_t>> event_photo_ids(db::JobDatabase& db, std::int64_t job_id,
                                                               std::string_view event_key);

// The sheet's JPEG bytes; none when no photo of the event could be used.
// Fails with the database's or the encoder's text. Photos without a
// location or a thumbnail, and thumbnails that do not decode, are left out.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> build_contact_sheet(
    db::JobDatabase& db, std::int64_t job_id, std::string_view event_key, const WritableRoots& thumb_roots,
    const thumbs::RenderContext& ctx);

}  // namespace pm::ai_names
