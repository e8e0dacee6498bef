#include "core/ai_names/sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/base/budget.hpp"
#include "core/image/encode.hpp"
#include "core/image/signature.hpp"

namespace pm::ai_names {
namespace {

constexpr std::string_view kEventPhotosQuery =
    "SELECT p.id FROM organize_files o JOIN organize_events e ON e.id=o.event_id JOIN files f ON f.id=o.file_id\n"
    "LEFT JOIN assets a ON a.id=f.asset_id JOIN files p ON p.id=coalesce(a.primary_file_id, f.id)\n"
    "WHERE e.job_id=?1 AND e.key=?2 AND p.kind='photo'\n"
    "GROUP BY p.id ORDER BY coalesce(p.best_date,''), p.id";

// A decoded thumbnail and the budget bytes its pixels hold until the sheet
// is encoded.
struct Held {
  image::Image picture;
  DecodePermit permit;
};

std::optional<Held> decode_thumb(std::span<const std::uint8_t> bytes, DecodeBudget& budget) {
  auto info = image::probe(bytes, kSheetDecodeLimit);
  if (!info || info->width == 0 || info->height == 0) return std::nullopt;
  // A thumbnail is small; a header claiming more than the limit is not one.
  if (info->decoded_bytes() > kSheetDecodeLimit) return std::nullopt;
  DecodePermit permit = budget.acquire(info->decoded_bytes());
  image::DecodeOptions options;
  options.alloc_limit = kSheetDecodeLimit;
  auto decoded = image::decode(bytes, options);
  if (!decoded || decoded->image.width == 0 || decoded->image.height == 0) return std::nullopt;
  return Held{std::move(decoded->image), std::move(permit)};
}

}  // namespace

SheetLayout sheet_layout(std::size_t count) {
  SheetLayout l;
  std::uint32_t c = 1;
  while (std::size_t{c} * c < count) ++c;
  l.columns = std::clamp<std::uint32_t>(c, 1, kSheetMaxColumns);
  l.tile = std::min(kSheetMaxWidth / l.columns, kSheetThumbPx);
  l.rows = static_cast<std::uint32_t>((std::max<std::size_t>(count, 1) + l.columns - 1) / l.columns);
  return l;
}

std::vector<std::int64_t> sample_sheet_ids(std::span<const std::int64_t> ids) {
  if (ids.size() <= kSheetPhotos) return {ids.begin(), ids.end()};
  std::vector<std::int64_t> out;
  out.reserve(kSheetPhotos);
  for (std::size_t i = 0; i < kSheetPhotos; ++i) out.push_back(ids[i * ids.size() / kSheetPhotos]);
  return out;
}

TilePlacement place_in_tile(const SheetLayout& layout, std::size_t index, std::uint32_t width,
                            std::uint32_t height) {
  const std::uint32_t t = layout.tile;
  const std::uint32_t limit = t - kSheetPadding;
  TilePlacement p{0, 0, width, height};
  if (width > limit || height > limit) {
    const double scale = std::min(double(limit) / width, double(limit) / height);
    auto side = [&](std::uint32_t s) {
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(s * scale)));
    };
    p.width = std::min(side(width), limit);
    p.height = std::min(side(height), limit);
  }
  const auto col = static_cast<std::uint32_t>(index % layout.columns);
  const auto row = static_cast<std::uint32_t>(index / layout.columns);
  p.x = col * t + (t - p.width) / 2;
  p.y = row * t + (t - p.height) / 2;
  return p;
}

image::Image compose_sheet(std::span<const image::Image> pictures) {
  const SheetLayout layout = sheet_layout(pictures.size());
  image::Image sheet = image::Image::make(image::ColorType::kRgb8, layout.width(), layout.height());
  std::memset(sheet.data.get(), kSheetBackground, sheet.size_bytes());
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const image::Image& src = pictures[k];
    const TilePlacement p = place_in_tile(layout, k, src.width, src.height);
    image::Image rgb = image::to_rgb8(src);
    if (p.width != rgb.width || p.height != rgb.height) rgb = area_resize(rgb, p.width, p.height);
    for (std::uint32_t y = 0; y < p.height; ++y)
      std::memcpy(sheet.row(p.y + y) + std::size_t{p.x} * 3, rgb.row(y), rgb.stride());
  }
  return sheet;
}

Result<std::vector<std::int64_t>> event_photo_ids(db::JobDatabase& db, std::int64_t job_id,
                                                 std::string_view event_key) {
  auto st = db.prepare(kEventPhotosQuery);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, job_id).bind_text(2, event_key);
  std::vector<std::int64_t> ids;
  auto walked = st->for_each_row([&](const db::Statement& r) -> Result<void> {
    auto id = r.strict_int64(0);
    if (!id) return fail(std::move(id.error()));
    ids.push_back(*id);
    return {};
  });
  if (!walked) return fail(std::move(walked.error()));
  return ids;
}

Result<std::optional<std::vector<std::uint8_t>>> build_contact_sheet(db::JobDatabase& db, std::int64_t job_id,
                                                                    std::string_view event_key,
                                                                    const WritableRoots& thumb_roots,
                                                                    const thumbs::RenderContext& ctx) {
  auto ids = event_photo_ids(db, job_id, event_key);
  if (!ids) return fail(std::move(ids.error()));
  const auto sample = sample_sheet_ids(*ids);

  std::vector<std::vector<std::uint8_t>> thumbs_read;
  {
    // One archive handle serves the whole event and is closed with it.
    thumbs::ZipArchiveCache zips;
    for (std::int64_t id : sample) {
      auto where = thumbs::load_file_location(db, id);
      if (!where) return fail(std::move(where.error()));
      if (!*where) continue;
      auto bytes = thumbs::thumb_bytes(thumb_roots, **where, kSheetThumbPx, zips, ctx);
      if (bytes) thumbs_read.push_back(std::move(*bytes));
    }
  }

  DecodeBudget& budget = ctx.budget ? *ctx.budget : shared_decode_budget();
  std::vector<Held> held;
  for (const auto& bytes : thumbs_read) {
    if (held.size() == kSheetPhotos) break;
    if (auto h = decode_thumb(bytes, budget)) held.push_back(std::move(*h));
  }
  if (held.empty()) return std::optional<std::vector<std::uint8_t>>();
  std::vector<image::Image> pictures;
  pictures.reserve(held.size());
  for (auto& h : held) pictures.push_back(std::move(h.picture));
  auto jpeg = image::encode_jpeg(compose_sheet(pictures), kSheetQuality);
  if (!jpeg) return fail(std::move(jpeg.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*jpeg));
}

}  // namespace pm::ai_names
