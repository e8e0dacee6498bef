#include "core/ai_names/sheet.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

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
// the weights of one output in fixed point adding up to exactly `one`.
// Every output gets the same number of taps (zero weights pad the short
// ones), so the inner loops have a fixed length.
// Rows are combined with 8-bit weights, so that sums of 8-bit samples stay
// within 16 bits and the pass runs in 16-bit vector lanes; across, the
// weights have 14 bits and the sums 32.
constexpr int kDownBits = 8;
constexpr int kAcrossBits = 14;

struct AxisTaps {
  std::uint32_t taps = 0;
  std::vector<std::uint32_t> first;       // per output: first source index
  std::vector<std::uint32_t> weights;     // per output: `taps` weights
  std::vector<std::uint32_t> background;  // per output, or empty: the share outside the picture
};

AxisTaps axis_taps(std::uint32_t n, std::uint32_t m, std::uint32_t one) {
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
      w[j - start] = static_cast<std::uint32_t>(((b - a) * one + n / 2) / n);
      sum += w[j - start];
      if (w[j - start] > w[largest]) largest = j - start;
    }
    w[largest] += one - sum;  // rounding leftovers go to the largest
  }
  return t;
}

// Taps for the outputs [k0, k1) of a sheet axis kept at half resolution
// (4:2:0 chroma: output k covers full-resolution [2k, 2k+2)) from n source
// samples that span the picture's full-resolution [at, at+len). An output
// the picture only half covers takes the rest from the background, so an
// odd edge blends as the full-resolution picture would.
AxisTaps half_axis_taps(std::uint32_t n, std::uint32_t at, std::uint32_t len, std::uint32_t k0, std::uint32_t k1,
                        std::uint32_t one) {
  AxisTaps t;
  const std::uint32_t m = k1 - k0;
  // Positions in units of 1/n full-resolution pixel, from the picture's
  // start: a source sample spans len units, an output 2n.
  const std::int64_t end = std::int64_t{n} * len, out_units = 2 * std::int64_t{n};
  auto span = [&](std::uint32_t i) {
    const std::int64_t lo = (2 * std::int64_t{k0 + i} - at) * n;
    return std::pair{std::clamp<std::int64_t>(lo, 0, end), std::clamp<std::int64_t>(lo + out_units, 0, end)};
  };
  for (std::uint32_t i = 0; i < m; ++i) {
    const auto [lo, hi] = span(i);
    const auto j0 = static_cast<std::uint32_t>(lo / len), j1 = static_cast<std::uint32_t>((hi + len - 1) / len);
    t.taps = std::max(t.taps, std::max(j1, j0 + 1) - j0);
  }
  t.taps = std::min(t.taps, n);
  t.first.resize(m);
  t.weights.assign(std::size_t{m} * t.taps, 0);
  t.background.assign(m, 0);
  for (std::uint32_t i = 0; i < m; ++i) {
    const auto [lo, hi] = span(i);
    const auto j0 = static_cast<std::uint32_t>(std::min<std::int64_t>(lo / len, n - 1));
    const auto j1 = static_cast<std::uint32_t>((hi + len - 1) / len);
    const std::uint32_t start = std::min(j0, n - t.taps);
    t.first[i] = start;
    std::uint32_t* w = t.weights.data() + std::size_t{i} * t.taps;
    std::uint32_t sum = 0, largest = j0 - start;
    for (std::uint32_t j = j0; j < j1; ++j) {
      const std::int64_t a = std::max<std::int64_t>(lo, std::int64_t{j} * len);
      const std::int64_t b = std::min<std::int64_t>(hi, std::int64_t{j + 1} * len);
      w[j - start] = static_cast<std::uint32_t>(((b - a) * one + n) / out_units);
      sum += w[j - start];
      if (w[j - start] > w[largest]) largest = j - start;
    }
    if (hi - lo == out_units)
      w[largest] += one - sum;  // rounding leftovers go to the largest
    else
      t.background[i] = one - sum;
  }
  return t;
}

// R rows across at once, sharing each output's taps.
template <std::uint32_t C, std::uint32_t K, std::uint32_t R>
void shrink_across(const std::uint16_t* const* rows, const AxisTaps& xs, std::uint32_t dw, std::uint8_t* const* out,
                   std::uint32_t background) {
  const std::uint32_t k = K ? K : xs.taps;
  constexpr int kShift = kAcrossBits + kDownBits;
  constexpr std::uint32_t kHalf = 1u << (kShift - 1);
  const bool edges = !xs.background.empty();
  // The weights of each pass add up to one, so a sum never passes 255.5
  // before the shift and needs no clamp.
  for (std::uint32_t i = 0; i < dw; ++i) {
    const std::uint32_t* wt = xs.weights.data() + std::size_t{i} * k;
    const std::size_t at = std::size_t{xs.first[i]} * C;
    const std::uint32_t start = kHalf + (edges ? xs.background[i] * (background << kDownBits) : 0);
    for (std::uint32_t r = 0; r < R; ++r) {
      const std::uint16_t* p = rows[r] + at;
      std::uint32_t sum[C];
      for (std::uint32_t c = 0; c < C; ++c) sum[c] = start;
      for (std::uint32_t t = 0; t < k; ++t)
        for (std::uint32_t c = 0; c < C; ++c) sum[c] += wt[t] * p[C * t + c];
      for (std::uint32_t c = 0; c < C; ++c) out[r][C * i + c] = static_cast<std::uint8_t>(sum[c] >> kShift);
    }
  }
}

template <std::uint32_t C, std::uint32_t R>
void across_rows(const std::uint16_t* const* rows, const AxisTaps& xs, std::uint32_t dw, std::uint8_t* const* out,
                 std::uint32_t background) {
  switch (xs.taps) {
    case 1: shrink_across<C, 1, R>(rows, xs, dw, out, background); break;
    case 2: shrink_across<C, 2, R>(rows, xs, dw, out, background); break;
    case 3: shrink_across<C, 3, R>(rows, xs, dw, out, background); break;
    default: shrink_across<C, 0, R>(rows, xs, dw, out, background); break;
  }
}

// Resamples `src` (w wide, C interleaved 8-bit channels) with taps `xs`
// across (weights summing to 2^14) and `ys` down (summing to 2^8) into
// `dst`. Rows are combined first, over whole contiguous rows, so that the
// gathering pass across runs only over the output's rows. The outputs'
// parts outside the picture (taps with a background share) take
// `background`.
template <std::uint32_t C>
void resample(const std::uint8_t* src, std::uint32_t w, std::size_t src_stride, const AxisTaps& xs,
              const AxisTaps& ys, std::uint8_t* dst, std::size_t dst_stride, std::uint8_t background = 0) {
  constexpr std::uint32_t kRows = 4;
  const auto dw = static_cast<std::uint32_t>(xs.first.size()), dh = static_cast<std::uint32_t>(ys.first.size());
  const std::size_t n = std::size_t{w} * C;
  thread_local std::vector<std::uint16_t> down;
  down.resize(n * kRows);
  const std::uint16_t* rows[kRows];
  std::uint8_t* out[kRows];
  for (std::uint32_t j0 = 0; j0 < dh; j0 += kRows) {
    const std::uint32_t count = std::min(kRows, dh - j0);
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint32_t j = j0 + r;
      const std::uint32_t* wt = ys.weights.data() + std::size_t{j} * ys.taps;
      const std::uint8_t* in = src + std::size_t{ys.first[j]} * src_stride;
      std::uint16_t* acc = down.data() + r * n;
      const auto w0 = static_cast<std::uint16_t>(wt[0]);
      const auto from_background = static_cast<std::uint16_t>(ys.background.empty() ? 0 : ys.background[j] * background);
      for (std::size_t x = 0; x < n; ++x) acc[x] = static_cast<std::uint16_t>(from_background + w0 * in[x]);
      for (std::uint32_t t = 1; t < ys.taps; ++t) {
        if (wt[t] == 0) continue;
        const auto wv = static_cast<std::uint16_t>(wt[t]);
        const std::uint8_t* more = in + t * src_stride;
        for (std::size_t x = 0; x < n; ++x) acc[x] = static_cast<std::uint16_t>(acc[x] + wv * more[x]);
      }
      rows[r] = acc;
      out[r] = dst + j * dst_stride;
    }
    if (count == kRows)
      across_rows<C, kRows>(rows, xs, dw, out, background);
    else
      for (std::uint32_t r = 0; r < count; ++r) across_rows<C, 1>(rows + r, xs, dw, out + r, background);
  }
}

// Shrinks `src` (w x h, C interleaved channels) to dw x dh into `dst`,
// every output sample the weighted mean of the source area it covers.
template <std::uint32_t C>
void shrink_samples(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t src_stride,
                    std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, std::size_t dst_stride) {
  if (dw == w && dh == h) {
    for (std::uint32_t y = 0; y < h; ++y) std::memcpy(dst + y * dst_stride, src + y * src_stride, std::size_t{w} * C);
    return;
  }
  resample<C>(src, w, src_stride, axis_taps(w, dw, 1u << kAcrossBits), axis_taps(h, dh, 1u << kDownBits), dst, dst_stride);
}

void shrink_rgb(const std::uint8_t* src, std::uint32_t w, std::uint32_t h, std::size_t src_stride,
                std::uint8_t* dst, std::uint32_t dw, std::uint32_t dh, std::size_t dst_stride) {
  shrink_samples<3>(src, w, h, src_stride, dst, dw, dh, dst_stride);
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

// Bytes the decoders write before anything reads them, so growing them
// leaves them unset; kept by the thread between sheets.
class Arena {
 public:
  std::size_t size() const { return size_; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  void clear() { size_ = 0; }
  void resize(std::size_t n) {
    if (n > capacity_) {
      capacity_ = std::max(n, capacity_ * 2);
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
      if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
    }
    size_ = n;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// The taps last made for a key: a sheet's tiles mostly share their sizes.
class TapsMemo {
 public:
  template <typename Make>
  const AxisTaps& get(const std::array<std::uint32_t, 4>& key, Make make) {
    if (!made_ || key != key_) {
      taps_ = make();
      key_ = key;
      made_ = true;
    }
    return taps_;
  }

 private:
  bool made_ = false;
  std::array<std::uint32_t, 4> key_{};
  AxisTaps taps_;
};

// One plane of 8-bit samples inside the arena.
struct Plane {
  std::size_t offset = 0;
  std::uint32_t width = 0, height = 0, stride = 0;
};

// A decoded thumbnail as Y, Cb and Cr planes (Y alone for grey) inside the
// arena. The chroma planes may be smaller than Y; each spans the whole
// picture.
struct Decoded {
  std::array<Plane, 3> planes;
  std::uint32_t count = 0;
  std::uint32_t width() const { return planes[0].width; }
  std::uint32_t height() const { return planes[0].height; }
};

// The smallest of the scales 1/8, 1/4 and 1/2 whose output still covers
// want_w x want_h, else full size: TurboJPEG's other scales run without
// SIMD and cost more than decoding at full size and shrinking ourselves.
int jpeg_scale_eighths(std::uint32_t w, std::uint32_t h, std::uint32_t want_w, std::uint32_t want_h) {
  for (int m = 1; m < 8; m *= 2)
    if (image::jpeg_scaled(w * m, 8) >= want_w && image::jpeg_scaled(h * m, 8) >= want_h) return m;
  return 8;
}

// JFIF's full-range conversion in 16-bit fixed point, as the JPEG encoder
// does it, for the thumbnails our own decoders give as RGB.
void rgb_to_ycbcr(const std::uint8_t* rgb, std::size_t n, std::uint8_t* y, std::uint8_t* cb, std::uint8_t* cr) {
  constexpr std::int32_t kHalf = 1 << 15, kOffset = (128 << 16) + kHalf - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    y[i] = static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + kHalf) >> 16);
    cb[i] = static_cast<std::uint8_t>((-11059 * r - 21709 * g + 32768 * b + kOffset) >> 16);
    cr[i] = static_cast<std::uint8_t>((32768 * r - 27439 * g - 5329 * b + kOffset) >> 16);
  }
}

// Decodes thumbnails into a buffer the thread keeps between sheets, so a run
// does not map fresh pages for every picture. Every decode's pixels are
// reserved in the budget until release() or the decoder is dropped.
class ThumbDecoder {
 public:
  explicit ThumbDecoder(DecodeBudget& budget) : budget_(budget), tj_(tjInitDecompress()) {}
  ~ThumbDecoder() {
    if (tj_) tjDestroy(tj_);
  }
  ThumbDecoder(const ThumbDecoder&) = delete;
  ThumbDecoder& operator=(const ThumbDecoder&) = delete;

  void release() { permits_.clear(); }

  static std::optional<Candidate> probe(std::span<const std::uint8_t> bytes) {
    auto info = image::probe(bytes, kSheetDecodeLimit);
    if (!info || info->width == 0 || info->height == 0) return std::nullopt;
    if (image::sat_mul(image::sat_mul(info->width, info->height), 3) > kSheetDecodeLimit) return std::nullopt;
    return Candidate{bytes, info->width, info->height, info->format == image::Format::kJpeg};
  }

  // Appends the picture, at least want_w x want_h when it is larger, to
  // `arena`; none when it does not decode.
  std::optional<Decoded> decode(const Candidate& c, std::uint32_t want_w, std::uint32_t want_h,
                                Arena& arena) {
    if (c.jpeg && tj_) {
      if (auto done = decode_jpeg(c, jpeg_scale_eighths(c.width, c.height, want_w, want_h), arena)) return done;
    }
    // Anything TurboJPEG does not take goes through our own decoders.
    image::DecodeOptions options;
    options.alloc_limit = kSheetDecodeLimit;
    auto decoded = image::decode(c.bytes, options);
    if (!decoded || decoded->image.width != c.width || decoded->image.height != c.height) return std::nullopt;
    const image::Image rgb = image::to_rgb8(decoded->image);
    const std::size_t n = std::size_t{c.width} * c.height;
    permits_.push_back(budget_.acquire(n * 3));
    Decoded d;
    d.count = 3;
    for (std::size_t i = 0; i < 3; ++i) d.planes[i] = Plane{arena.size() + i * n, c.width, c.height, c.width};
    arena.resize(arena.size() + 3 * n);
    std::uint8_t* base = arena.data() + d.planes[0].offset;
    rgb_to_ycbcr(rgb.data.get(), n, base, base + n, base + 2 * n);
    return d;
  }

 private:
  std::optional<Decoded> decode_jpeg(const Candidate& c, int eighths, Arena& arena) {
    int w = 0, h = 0, sub = 0, space = 0;
    const auto size = static_cast<unsigned long>(c.bytes.size());
    if (tjDecompressHeader3(tj_, c.bytes.data(), size, &w, &h, &sub, &space) != 0) return std::nullopt;
    if (space == TJCS_CMYK || space == TJCS_YCCK || space == TJCS_RGB) return std::nullopt;
    if (static_cast<std::uint32_t>(w) != c.width || static_cast<std::uint32_t>(h) != c.height) return std::nullopt;
    const int sw = static_cast<int>(image::jpeg_scaled(c.width * eighths, 8));
    const int sh = static_cast<int>(image::jpeg_scaled(c.height * eighths, 8));
    Decoded d;
    d.count = sub == TJSAMP_GRAY ? 1 : 3;
    std::size_t need = 0;
    for (std::uint32_t i = 0; i < d.count; ++i) {
      const int pw = tjPlaneWidth(static_cast<int>(i), sw, sub), ph = tjPlaneHeight(static_cast<int>(i), sh, sub);
      if (pw <= 0 || ph <= 0) return std::nullopt;
      const auto uw = static_cast<std::uint32_t>(pw), uh = static_cast<std::uint32_t>(ph);
      d.planes[i] = Plane{arena.size() + need, uw, uh, uw};
      need += std::size_t{uw} * uh;
    }
    // Y's plane is padded to whole chroma samples; the picture is its
    // scaled size.
    d.planes[0].width = static_cast<std::uint32_t>(sw);
    d.planes[0].height = static_cast<std::uint32_t>(sh);
    DecodePermit permit = budget_.acquire(need);
    const std::size_t start = arena.size();
    arena.resize(start + need);
    unsigned char* dst[3] = {};
    int strides[3] = {};
    for (std::uint32_t i = 0; i < d.count; ++i) {
      dst[i] = arena.data() + d.planes[i].offset;
      strides[i] = static_cast<int>(d.planes[i].stride);
    }
    // A warning (damaged data that still gave every row) is no failure.
    const int rc = tjDecompressToYUVPlanes(tj_, c.bytes.data(), size, dst, sw, strides, sh, 0);
    if (rc != 0 && tjGetErrorCode(tj_) != TJERR_WARNING) {
      arena.resize(start);
      return std::nullopt;
    }
    permits_.push_back(std::move(permit));
    return d;
  }

  DecodeBudget& budget_;
  tjhandle tj_;
  std::vector<DecodePermit> permits_;
};

// The sheet as 4:2:0 planes, the form the encoder takes without converting.
struct SheetPlanes {
  std::uint32_t width = 0, height = 0, chroma_width = 0, chroma_height = 0;
  std::vector<std::uint8_t> y, cb, cr;

  explicit SheetPlanes(const SheetLayout& layout)
      : width(layout.width()),
        height(layout.height()),
        chroma_width(static_cast<std::uint32_t>(tjPlaneWidth(1, static_cast<int>(width), TJSAMP_420))),
        chroma_height(static_cast<std::uint32_t>(tjPlaneHeight(1, static_cast<int>(height), TJSAMP_420))),
        y(std::size_t{width} * height, kSheetBackground),
        cb(std::size_t{chroma_width} * chroma_height, 128),
        cr(std::size_t{chroma_width} * chroma_height, 128) {}

  // The picture's Y goes exactly where the placement says; its chroma
  // covers every chroma sample the placement touches, a sample shared with
  // the margin blended with the margin's neutral chroma.
  void draw(const TilePlacement& p, const Decoded& d, const std::uint8_t* arena) {
    const Plane& luma = d.planes[0];
    std::uint8_t* to = y.data() + std::size_t{p.y} * width + p.x;
    if (luma.width == p.width && luma.height == p.height) {
      for (std::uint32_t r = 0; r < p.height; ++r)
        std::memcpy(to + std::size_t{r} * width, arena + luma.offset + std::size_t{r} * luma.stride, p.width);
    } else {
      resample<1>(arena + luma.offset, luma.width, luma.stride,
                  luma_x_.get({luma.width, p.width}, [&] { return axis_taps(luma.width, p.width, 1u << kAcrossBits); }),
                  luma_y_.get({luma.height, p.height}, [&] { return axis_taps(luma.height, p.height, 1u << kDownBits); }),
                  to, width);
    }
    if (d.count < 3) return;  // grey stays neutral
    const std::uint32_t x0 = p.x / 2, x1 = (p.x + p.width + 1) / 2;
    const std::uint32_t y0 = p.y / 2, y1 = (p.y + p.height + 1) / 2;
    // The taps depend on the offsets only through their parity.
    const Plane& c = d.planes[1];
    const AxisTaps& xs = chroma_x_.get({c.width, p.x - 2 * x0, p.width, x1 - x0}, [&] {
      return half_axis_taps(c.width, p.x, p.width, x0, x1, 1u << kAcrossBits);
    });
    const AxisTaps& ys = chroma_y_.get({c.height, p.y - 2 * y0, p.height, y1 - y0}, [&] {
      return half_axis_taps(c.height, p.y, p.height, y0, y1, 1u << kDownBits);
    });
    for (std::size_t i = 1; i < 3; ++i) {
      std::vector<std::uint8_t>& out = i == 1 ? cb : cr;
      resample<1>(arena + d.planes[i].offset, c.width, c.stride, xs, ys,
                  out.data() + std::size_t{y0} * chroma_width + x0, chroma_width, 128);
    }
  }

  Result<std::vector<std::uint8_t>> encode() const {
    tjhandle tj = tjInitCompress();
    if (tj == nullptr) return fail("JPEG encoder unavailable");
    const unsigned char* planes[3] = {y.data(), cb.data(), cr.data()};
    const int strides[3] = {static_cast<int>(width), static_cast<int>(chroma_width), static_cast<int>(chroma_width)};
    unsigned char* out = nullptr;
    unsigned long len = 0;
    const int rc = tjCompressFromYUVPlanes(tj, planes, static_cast<int>(width), strides, static_cast<int>(height),
                                           TJSAMP_420, &out, &len, kSheetQuality, 0);
    Result<std::vector<std::uint8_t>> result = rc == 0 ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(out, out + len))
                                                       : fail(std::string("JPEG encoding failed: ") + tjGetErrorStr2(tj));
    tjFree(out);
    tjDestroy(tj);
    return result;
  }

 private:
  TapsMemo luma_x_, luma_y_, chroma_x_, chroma_y_;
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
  thread_local Arena arena;
  ThumbDecoder decoder(budget);
  std::vector<Decoded> pictures;
  SheetLayout layout;
  while (!candidates.empty()) {
    layout = sheet_layout(candidates.size());
    arena.clear();
    pictures.clear();
    decoder.release();
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      const TilePlacement p = place_in_tile(layout, k, candidates[k].width, candidates[k].height);
      auto d = decoder.decode(candidates[k], p.width, p.height, arena);
      if (!d) {
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(k));
        break;
      }
      pictures.push_back(*d);
    }
    if (pictures.size() == candidates.size()) break;
  }
  if (candidates.empty()) return std::optional<std::vector<std::uint8_t>>();
  SheetPlanes sheet(layout);
  for (std::size_t k = 0; k < pictures.size(); ++k)
    sheet.draw(place_in_tile(layout, k, candidates[k].width, candidates[k].height), pictures[k], arena.data());
  auto jpeg = sheet.encode();
  if (!jpeg) return fail(std::move(jpeg.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*jpeg));
}

}  // namespace pm::ai_names
