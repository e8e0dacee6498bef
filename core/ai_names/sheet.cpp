#include "core/ai_names/sheet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <turbojpeg.h>

#include "core/base/budget.hpp"
#include "core/image/encode.hpp"

namespace pm::ai_names {
namespace {

constexpr std::string_view kEventPhotosQuery =
    "SELECT p.id FROM organize_files o JOIN organize_events e ON e.id=o.event_id JOIN files f ON f.id=o.file_id\n"
    "LEFT JOIN assets a ON a.id=f.asset_id JOIN files p ON p.id=coalesce(a.primary_file_id, f.id)\n"
    "WHERE e.job_id=?1 AND e.key=?2 AND p.kind='photo'\n"
    "GROUP BY p.id ORDER BY coalesce(p.best_date,''), p.id";

// Area averaging along one axis: output i covers source [i*n/m,
// (i+1)*n/m), each source pixel weighted by how much of it lies inside,
// the weights of one output in 14-bit fixed point adding up to exactly
// 2^14. Every output gets the same number of taps (zero weights pad the
// short ones), so the inner loops have a fixed length.
constexpr int kWeightBits = 14;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;
constexpr int kAcrossShift = 7;  // row sums kept with 7 fraction bits

struct AxisTaps {
  std::uint32_t taps = 0;
  std::vector<std::uint32_t> first;    // per output: first source index
  std::vector<std::uint32_t> weights;  // per output: `taps` weights
};

AxisTaps axis_taps(std::uint32_t n, std::uint32_t m) {
  AxisTaps t;
  t.first.resize(m);
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint64_t lo = std::uint64_t{i} * n, hi = std::uint64_t{i + 1} * n;
    t.taps = std::max(t.taps, static_cast<std::uint32_t>((hi + m - 1) / m - lo / m));
  }
  t.weights.assign(std::size_t{m} * t.taps, 0);
  for (std::uint32_t i = 0; i < m; ++i) {
    // In units of 1/m source pixel each source pixel spans m units and the
    // output n units; the overlaps are exact.
    const std::uint64_t lo = std::uint64_t{i} * n, hi = std::uint64_t{i + 1} * n;
    const auto j0 = static_cast<std::uint32_t>(lo / m), j1 = static_cast<std::uint32_t>((hi + m - 1) / m);
    // Near the end the window starts earlier, with zero weights in front.
    const std::uint32_t start = std::min(j0, n - t.taps);
    t.first[i] = start;
    std::uint32_t* w = t.weights.data() + std::size_t{i} * t.taps;
    std::uint32_t sum = 0, largest = j0 - start;
    for (std::uint32_t j = j0; j < j1; ++j) {
      const std::uint64_t a = std::max(lo, std::uint64_t{j} * m), b = std::min(hi, std::uint64_t{j + 1} * m);
      w[j - start] = static_cast<std::uint32_t>(((b - a) * kWeightOne + n / 2) / n);
      sum += w[j - start];
      if (w[j - start] > w[largest]) largest = j - start;
    }
    w[largest] += kWeightOne - sum;  // rounding leftovers go to the largest
  }
  return t;
}

template <std::uint32_t K>
void shrink_across(const std::uint8_t* row, const AxisTaps& xs, std::uint32_t dw, std::uint32_t* out) {
  const std::uint32_t k = K ? K : xs.taps;
  constexpr std::uint32_t kHalf = 1u << (kAcrossShift - 1);
  for (std::uint32_t i = 0; i < dw; ++i) {
    const std::uint32_t* wt = xs.weights.data() + std::size_t{i} * k;
    const std::uint8_t* p = row + std::size_t{xs.first[i]} * 3;
    std::uint32_t r = 0, g = 0, b = 0;
    for (std::uint32_t t = 0; t < k; ++t) {
      r += wt[t] * p[3 * t];
      g += wt[t] * p[3 * t + 1];
      b += wt[t] * p[3 * t + 2];
    }
    out[3 * i] = (r + kHalf) >> kAcrossShift;
    out[3 * i + 1] = (g + kHalf) >> kAcrossShift;
    out[3 * i + 2] = (b + kHalf) >> kAcrossShift;
  }
}

// Shrinks 8-bit RGB `src` (w x h) to dw x dh (each no larger) into `dst`,
// every output sample the weighted mean of the source area it covers.
void shrink_rgb(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t src_stride,
                std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, std::size_t dst_stride) {
  if (dw == w && dh == h) {
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, std::size_t{w} * 3);
    return;
  }
  const AxisTaps xs = axis_taps(w, dw), ys = axis_taps(h, dh);
  const std::size_t row_samples = std::size_t{dw} * 3;
  // Rows shrunk across first: at most 255 * 2^7 each.
  std::vector<std::uint32_t> across(std::size_t{h} * row_samples);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + y * src_stride;
    std::uint32_t* out = across.data() + y * row_samples;
    switch (xs.taps) {
      case 1: shrink_across<1>(row, xs, dw, out); break;
      case 2: shrink_across<2>(row, xs, dw, out); break;
      case 3: shrink_across<3>(row, xs, dw, out); break;
      default: shrink_across<0>(row, xs, dw, out); break;
    }
  }
  // Then down: sums below 2^29, back to 8 bits with rounding.
  constexpr int kShift = kWeightBits + kAcrossShift;
  constexpr std::uint32_t kHalf = 1u << (kShift - 1);
  std::vector<std::uint32_t> acc(row_samples);
  for (std::uint32_t j = 0; j < dh; ++j) {
    const std::uint32_t* wt = ys.weights.data() + std::size_t{j} * ys.taps;
    const std::uint32_t* in = across.data() + std::size_t{ys.first[j]} * row_samples;
    for (std::size_t c = 0; c < row_samples; ++c) acc[c] = kHalf + wt[0] * in[c];
    for (std::uint32_t t = 1; t < ys.taps; ++t) {
      if (wt[t] == 0) continue;
      const std::uint32_t* r = in + t * row_samples;
      for (std::size_t c = 0; c < row_samples; ++c) acc[c] += wt[t] * r[c];
    }
    std::uint8_t* out = dst + j * dst_stride;
    for (std::size_t c = 0; c < row_samples; ++c) out[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(acc[c] >> kShift, 255));
  }
}

void draw_tile(image::Image& sheet, const SheetLayout& layout, std::size_t index, const std::uint8_t* rgb,
               std::uint32_t w, std::uint32_t h, std::size_t stride) {
  const TilePlacement p = place_in_tile(layout, index, w, h);
  shrink_rgb(rgb, w, h, stride, sheet.row(p.y) + std::size_t{p.x} * 3, p.width, p.height, sheet.stride());
}

image::Image blank_sheet(const SheetLayout& layout) {
  image::Image sheet = image::Image::make(image::ColorType::kRgb8, layout.width(), layout.height());
  std::memset(sheet.data.get(), kSheetBackground, sheet.size_bytes());
  return sheet;
}

// A thumbnail that probed well: its bytes and its full size.
struct Candidate {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
  bool jpeg = false;
};

// A decoded thumbnail as 8-bit RGB inside the arena.
struct Decoded {
  std::size_t offset = 0;
  std::uint32_t width = 0, height = 0;
};

// The smallest DCT scale M/8 whose output still covers want_w x want_h, so
// that the decoder does most of the shrinking and area averaging only the
// last step; 8 when nothing smaller covers it.
int jpeg_scale_eighths(std::uint32_t w, std::uint32_t h, std::uint32_t want_w, std::uint32_t want_h) {
  for (int m = 1; m < 8; ++m)
    if (image::jpeg_scaled(w * m, 8) >= want_w && image::jpeg_scaled(h * m, 8) >= want_h) return m;
  return 8;
}

// Decodes thumbnails into a buffer the thread keeps between sheets, so a run
// does not map fresh pages for every picture. Every decode's pixels are
// reserved in the budget until the decoder is dropped.
class ThumbDecoder {
 public:
  explicit ThumbDecoder(DecodeBudget& budget) : budget_(budget), tj_(tjInitDecompress()) {}
  ~ThumbDecoder() {
    if (tj_) tjDestroy(tj_);
  }
  ThumbDecoder(const ThumbDecoder&) = delete;
  ThumbDecoder& operator=(const ThumbDecoder&) = delete;

  static std::optional<Candidate> probe(std::span<const std::uint8_t> bytes) {
    auto info = image::probe(bytes, kSheetDecodeLimit);
    if (!info || info->width == 0 || info->height == 0) return std::nullopt;
    if (image::sat_mul(image::sat_mul(info->width, info->height), 3) > kSheetDecodeLimit) return std::nullopt;
    return Candidate{bytes, info->width, info->height, info->format == image::Format::kJpeg};
  }

  // Appends the picture, at least want_w x want_h when it is larger, to
  // `arena`; none when it does not decode.
  std::optional<Decoded> decode(const Candidate& c, std::uint32_t want_w, std::uint32_t want_h,
                                std::vector<std::uint8_t>& arena) {
    if (c.jpeg && tj_) {
      const int m = jpeg_scale_eighths(c.width, c.height, want_w, want_h);
      Decoded d{arena.size(), image::jpeg_scaled(c.width * m, 8), image::jpeg_scaled(c.height * m, 8)};
      if (m == 8) d.width = c.width, d.height = c.height;
      if (auto done = decode_jpeg(c, d, arena)) return done;
    }
    // Anything TurboJPEG does not take goes through our own decoders.
    Decoded d{arena.size(), c.width, c.height};
    image::DecodeOptions options;
    options.alloc_limit = kSheetDecodeLimit;
    auto decoded = image::decode(c.bytes, options);
    if (!decoded || decoded->image.width != c.width || decoded->image.height != c.height) return std::nullopt;
    const image::Image rgb = image::to_rgb8(decoded->image);
    permits_.push_back(budget_.acquire(rgb.size_bytes()));
    arena.insert(arena.end(), rgb.data.get(), rgb.data.get() + rgb.size_bytes());
    return d;
  }

 private:
  std::optional<Decoded> decode_jpeg(const Candidate& c, const Decoded& d, std::vector<std::uint8_t>& arena) {
    int w = 0, h = 0, sub = 0, space = 0;
    const auto size = static_cast<unsigned long>(c.bytes.size());
    if (tjDecompressHeader3(tj_, c.bytes.data(), size, &w, &h, &sub, &space) != 0) return std::nullopt;
    if (space == TJCS_CMYK || space == TJCS_YCCK) return std::nullopt;
    if (static_cast<std::uint32_t>(w) != c.width || static_cast<std::uint32_t>(h) != c.height) return std::nullopt;
    const std::size_t need = std::size_t{d.width} * d.height * 3;
    DecodePermit permit = budget_.acquire(need);
    arena.resize(d.offset + need);
    // TurboJPEG scales to the requested size; a warning (damaged data that
    // still gave every row) is no failure.
    const int rc = tjDecompress2(tj_, c.bytes.data(), size, arena.data() + d.offset, static_cast<int>(d.width),
                                 static_cast<int>(d.width * 3), static_cast<int>(d.height), TJPF_RGB, 0);
    if (rc != 0 && tjGetErrorCode(tj_) != TJERR_WARNING) {
      arena.resize(d.offset);
      return std::nullopt;
    }
    permits_.push_back(std::move(permit));
    return d;
  }

  DecodeBudget& budget_;
  tjhandle tj_;
  std::vector<DecodePermit> permits_;
};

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
  image::Image sheet = blank_sheet(layout);
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const image::Image& src = pictures[k];
    if (src.type == image::ColorType::kRgb8) {
      draw_tile(sheet, layout, k, src.data.get(), src.width, src.height, src.stride());
    } else {
      const image::Image rgb = image::to_rgb8(src);
      draw_tile(sheet, layout, k, rgb.data.get(), rgb.width, rgb.height, rgb.stride());
    }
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

  std::vector<Candidate> candidates;
  for (const auto& bytes : thumbs_read) {
    if (candidates.size() == kSheetPhotos) break;
    if (auto c = ThumbDecoder::probe(bytes)) candidates.push_back(*c);
  }
  // The layout depends on how many decode, and each decode's scale on the
  // layout: a thumbnail that fails after its probe is dropped and the rest
  // decoded again for the new layout.
  DecodeBudget& budget = ctx.budget ? *ctx.budget : shared_decode_budget();
  thread_local std::vector<std::uint8_t> arena;
  std::optional<ThumbDecoder> decoder;
  std::vector<Decoded> pictures;
  SheetLayout layout;
  while (!candidates.empty()) {
    layout = sheet_layout(candidates.size());
    arena.clear();
    pictures.clear();
    decoder.reset();
    decoder.emplace(budget);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      const TilePlacement p = place_in_tile(layout, k, candidates[k].width, candidates[k].height);
      auto d = decoder->decode(candidates[k], p.width, p.height, arena);
      if (!d) {
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      pictures.push_back(*d);
    }
    if (pictures.size() == candidates.size()) break;
  }
  if (candidates.empty()) return std::optional<std::vector<std::uint8_t>>();
  image::Image sheet = blank_sheet(layout);
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const Decoded& d = pictures[k];
    const TilePlacement p = place_in_tile(layout, k, candidates[k].width, candidates[k].height);
    shrink_rgb(arena.data() + d.offset, d.width, d.height, std::size_t{d.width} * 3,
               sheet.row(p.y) + std::size_t{p.x} * 3, p.width, p.height, sheet.stride());
  }
  auto jpeg = image::encode_jpeg(sheet, kSheetQuality);
  if (!jpeg) return fail(std::move(jpeg.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*jpeg));
}

}  // namespace pm::ai_names
