/*
 * Turns photo bytes into comparable fingerprints: a 256-bit gradient hash and a signature of 32 x
 * 32 grey cells with the picture's size and a quantisation figure. Control starts in
 * fingerprint_photo, which picks the JPEG or the general decode; each estimates its memory and
 * takes a permit from the shared budget before decoding. The pixels then pass through an area
 * resize, a grey conversion and, for the hash, a Lanczos resize. The only state kept between calls
 * is a per-thread cache of Lanczos weights and a constant luma table. Rounding is part of the
 * result, so a change in the arithmetic can change fingerprints.
 */
#include "core/image/signature.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace pm {
namespace {

using image::ColorType;
using image::Image;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kJpegNeedMax = 264'241'152;   // 252 MiB
constexpr std::uint64_t kOtherMax = 268'435'456;      // 256 MiB
constexpr std::uint64_t kOtherMinLimit = 16'777'216;  // 16 MiB
// A count of pixels, not bytes: 1024 x 1024 is still used at full size, and anything larger is
// reduced first.
constexpr std::uint64_t kSignatureReduceAbove = 1'048'576;

// One output position along an axis: the source range it averages, or the
// one or two source positions it blends when the axis is enlarged.
struct Tap {
  std::uint32_t first = 0, count = 0;  // area: [first, first + count)
  bool blend = false;
  std::uint32_t a = 0, b = 0;
  double wa = 1, wb = 0;
};

// Plans one axis; both sizes must be at least 1. Shrinking 10 to 4 gives r = 2.5 and the ranges
// [0, 3), [3, 5), [5, 8) and [8, 10). Each range ends where the next begins, because both use the
// same float expression, so no source position is counted twice. The float precision decides the
// borders; doubles could move them.
std::vector<Tap> axis_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Tap> taps(dst);
  const float r = static_cast<float>(src) / static_cast<float>(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const auto lo = static_cast<std::uint64_t>(std::ceil(static_cast<float>(i) * r));
    const auto hi = static_cast<std::uint64_t>(std::ceil(static_cast<float>(i + 1) * r));
    const std::uint64_t first = std::min<std::uint64_t>(lo, src), last = std::min<std::uint64_t>(hi, src);
    Tap& t = taps[i];
    // Enlarging can still give ranges of one pixel. Going from 2 to 4, outputs 0 and 2 take source
    // 0 and 1 directly, while outputs 1 and 3 have empty ranges and blend.
    if (last > first) {
      t.first = static_cast<std::uint32_t>(first);
      t.count = static_cast<std::uint32_t>(last - first);
      continue;
    }
    // Enlarging: the pixel centre in source coordinates, between the two
    // nearest source pixels.
    t.blend = true;
    double pos = (static_cast<double>(i) + 0.5) * static_cast<double>(r) - 0.5;
    // Near the edges the centre falls outside the source. From 2 to 4, output 3 gives 1.25 and is
    // held at 1, so a and b are both the last pixel; output 1 gives 0.25, weights 0.75 and 0.25.
    pos = std::clamp(pos, 0.0, static_cast<double>(src - 1));
    t.a = static_cast<std::uint32_t>(std::floor(pos));
    t.b = std::min(t.a + 1, src - 1);
    t.wb = pos - t.a;
    t.wa = 1.0 - t.wb;
  }
  return taps;
}

// Copies the bytes because a sample pointer into the byte buffer need not be aligned for S.
template <typename S>
S load(const std::uint8_t* p) {
  S v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool any_blend(const std::vector<Tap>& taps) {
  return std::any_of(taps.begin(), taps.end(), [](const Tap& t) { return t.blend; });
}

// Shrinking along both axes: every output sample is an exact integer mean,
// so integer sums give the same values as the general path below (whose
// double sums of integers are exact) at a fraction of its cost.
template <typename S, typename Acc>
void resize_area_integer(const Image& src, Image& dst, const std::vector<Tap>& xs, const std::vector<Tap>& ys) {
  const unsigned ch = image::channels(src.type);
  const std::size_t row_samples = std::size_t{src.width} * ch;
  const std::size_t src_stride = src.stride(), dst_stride = dst.stride();
  // Holds one sum per source column and channel for the current output row, so the vertical adding
  // is done once and shared by all outputs of that row.
  std::vector<Acc> acc(row_samples);
  for (std::uint32_t j = 0; j < dst.height; ++j) {
    const Tap& ty = ys[j];
    std::fill(acc.begin(), acc.end(), Acc{0});
    for (std::uint32_t y = ty.first; y < ty.first + ty.count; ++y) {
      const std::uint8_t* row = src.data.get() + y * src_stride;
      if constexpr (sizeof(S) == 1) {
        for (std::size_t k = 0; k < row_samples; ++k) acc[k] += row[k];
      } else {
        for (std::size_t k = 0; k < row_samples; ++k) acc[k] += load<S>(row + k * sizeof(S));
      }
    }
    std::uint8_t* out = dst.data.get() + j * dst_stride;
    for (std::uint32_t i = 0; i < dst.width; ++i) {
      const Tap& tx = xs[i];
      const std::uint64_t cnt = std::uint64_t{tx.count} * ty.count;
      const double inverse = 1.0 / static_cast<double>(cnt);
      for (unsigned c = 0; c < ch; ++c) {
        std::uint64_t sum = 0;
        for (std::uint32_t x = tx.first; x < tx.first + tx.count; ++x) sum += acc[std::size_t{x} * ch + c];
        // Adding half the count rounds halves up: a sum of 10 over 4 pixels is 2.5, and (10 + 2) /
        // 4 gives 3.
        const std::uint64_t rounded = sum + cnt / 2;
        std::uint64_t q;
        if (rounded < (1ull << 40)) {
          // The quotient by a multiplication, corrected to the exact integer
          // quotient: below 2^40 the product is off by less than one. A
          // division per sample is the most costly step of this loop.
          q = static_cast<std::uint64_t>(static_cast<double>(rounded) * inverse);
          // The inverse is itself rounded, so the truncated product can miss the true quotient by
          // one either way; these integer comparisons settle it.
          if (q * cnt > rounded) {
            --q;
          } else if ((q + 1) * cnt <= rounded) {
            ++q;
          }
        } else {
          q = rounded / cnt;
        }
        const auto v = static_cast<S>(q);
        std::memcpy(out + (std::size_t{i} * ch + c) * sizeof(S), &v, sizeof(S));
      }
    }
  }
}

template <typename S>
void resize_typed(const Image& src, Image& dst) {
  const unsigned ch = image::channels(src.type);
  const auto xs = axis_taps(src.width, dst.width);
  const auto ys = axis_taps(src.height, dst.height);
  // One blended output on either axis sends the whole picture down the general path, since
  // fractional weights cannot be summed as integers. Float samples take that path too.
  if constexpr (!std::is_floating_point_v<S>) {
    if (!any_blend(xs) && !any_blend(ys)) {
      // 8-bit sums of a column fit 32 bits for any height up to 2^24 rows.
      if constexpr (sizeof(S) == 1)
        resize_area_integer<S, std::uint32_t>(src, dst, xs, ys);
      else
        resize_area_integer<S, std::uint64_t>(src, dst, xs, ys);
      return;
    }
  }
  const std::size_t row_samples = std::size_t{src.width} * ch;
  std::vector<double> acc(row_samples);
  constexpr bool kFloat = std::is_floating_point_v<S>;
  constexpr double kMax = kFloat ? 0 : static_cast<double>(std::numeric_limits<S>::max());
  for (std::uint32_t j = 0; j < dst.height; ++j) {
    const Tap& ty = ys[j];
    std::fill(acc.begin(), acc.end(), 0.0);
    auto add_row = [&](std::uint32_t y, double w) {
      const std::uint8_t* row = src.row(y);
      for (std::size_t k = 0; k < row_samples; ++k)
        acc[k] += w * static_cast<double>(load<S>(row + k * sizeof(S)));
    };
    if (ty.blend) {
      add_row(ty.a, ty.wa);
      // At the last row b equals a and its weight is 0, so the second pass over the row is
      // skipped.
      if (ty.wb != 0) add_row(ty.b, ty.wb);
    } else {
      for (std::uint32_t y = ty.first; y < ty.first + ty.count; ++y) add_row(y, 1.0);
    }
    const double ny = ty.blend ? 1.0 : ty.count;
    std::uint8_t* out = dst.row(j);
    for (std::uint32_t i = 0; i < dst.width; ++i) {
      const Tap& tx = xs[i];
      for (unsigned c = 0; c < ch; ++c) {
        double s = 0;
        if (tx.blend) {
          s = tx.wa * acc[std::size_t{tx.a} * ch + c];
          if (tx.wb != 0) s += tx.wb * acc[std::size_t{tx.b} * ch + c];
        } else {
          for (std::uint32_t x = tx.first; x < tx.first + tx.count; ++x) s += acc[std::size_t{x} * ch + c];
        }
        // Blend weights add up to 1, so a blended axis counts as one pixel. A blend in x over 2
        // averaged rows divides by 2.
        const double n = (tx.blend ? 1.0 : tx.count) * ny;
        S v;
        if constexpr (kFloat) {
          v = static_cast<S>(s / n);
        } else if (!tx.blend && !ty.blend) {
          // Exact integer mean, rounded half up.
          const auto sum = static_cast<std::uint64_t>(s), cnt = static_cast<std::uint64_t>(n);
          v = static_cast<S>((sum + cnt / 2) / cnt);
        } else {
          v = static_cast<S>(std::clamp(std::floor(s / n + 0.5), 0.0, kMax));
        }
        std::memcpy(out + (std::size_t{i} * ch + c) * sizeof(S), &v, sizeof(S));
      }
    }
  }
}

double sinc(double x) {
  // The limit at zero is 1; the formula below would divide zero by zero.
  if (x == 0) return 1;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::fabs(x) < 3 ? sinc(x) * sinc(x / 3) : 0; }

struct Weights {
  std::uint32_t first = 0;
  std::vector<double> w;
};

// Builds, for each output position, the source range and weights of a Lanczos filter. When
// shrinking, the filter is stretched by the ratio so that it covers all source pixels: from 100 to
// 10, output 5 has its centre at 55 and takes sources 25 to 84. When enlarging, scale stays 1 and
// the reach is 3 pixels each side.
std::vector<Weights> lanczos_weights(std::uint32_t src, std::uint32_t dst) {
  std::vector<Weights> out(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(1.0, ratio);
  const double support = 3 * scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src, std::ceil(centre + support)));
    Weights& wt = out[i];
    wt.first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double w = lanczos3((static_cast<double>(j) + 0.5 - centre) / scale);
      wt.w.push_back(w);
      sum += w;
    }
    // Ranges are cut off at the borders (output 0 in the same example gets 0 to 34), so the
    // weights are brought back to a sum of 1; otherwise edges would come out darker or brighter.
    if (sum != 0)
      for (double& w : wt.w) w /= sum;
  }
  return out;
}

// The weights of the last few (source, output) sizes on this thread: a scan
// resamples pictures of a handful of sizes, and the weights cost thousands
// of sine evaluations.
const std::vector<Weights>& cached_lanczos_weights(std::uint32_t src, std::uint32_t dst) {
  struct Entry {
    std::uint32_t src = 0, dst = 0;
    std::vector<Weights> weights;
  };
  constexpr std::size_t kEntries = 8;
  // The returned reference points into this vector. The next call on the same thread may grow the
  // vector or overwrite the entry, so it must not be held across another lookup.
  thread_local std::vector<Entry> cache;
  thread_local std::size_t next = 0;
  for (const Entry& e : cache)
    if (e.src == src && e.dst == dst) return e.weights;
  // Computed before the cache is touched, so a failed allocation here leaves the entries as they
  // were.
  Entry fresh{src, dst, lanczos_weights(src, dst)};
  if (cache.size() < kEntries) {
    cache.push_back(std::move(fresh));
    return cache.back().weights;
  }
  // Once 8 entries exist the slots are replaced in turn, by age of insertion; a hit does not renew
  // an entry.
  Entry& slot = cache[next];
  next = (next + 1) % kEntries;
  slot = std::move(fresh);
  return slot.weights;
}

// Rounds half up and clamps, because the negative lobes of the Lanczos filter can push a sum below
// 0 or above 255 next to sharp edges.
std::uint8_t round_grey(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
}

// The weights add up to 1, so equal r, g and b keep their value and the range of the input is
// kept.
double luma(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }

}  // namespace

// Scales to fit a square box with the proportions kept, enlarging small pictures too: 4000 x 3000
// in 256 gives 256 x 192, and 100 x 50 gives 256 x 128. No side drops below 1, so 10000 x 10 gives
// 256 x 1.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t box) {
  if (width == 0 || height == 0) return {1, 1};
  const double r = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  const auto side = [&](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(s * r)));
  };
  return {side(width), side(height)};
}

Image area_resize(const Image& src, std::uint32_t width, std::uint32_t height) {
  Image dst = Image::make(src.type, width, height);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) {
    // The buffer is not zeroed when made, so an empty source would otherwise return arbitrary
    // bytes.
    std::memset(dst.data.get(), 0, dst.size_bytes());
    return dst;
  }
  switch (image::sample_bytes(src.type)) {
    case 1: resize_typed<std::uint8_t>(src, dst); break;
    case 2: resize_typed<std::uint16_t>(src, dst); break;
    default: resize_typed<float>(src, dst); break;
  }
  return dst;
}

// Brings any colour type to one grey byte per pixel. Alpha is ignored: grey types use their first
// sample, the others their first three.
Image to_grey8(const Image& src) {
  Image out = Image::make(ColorType::kGrey8, src.width, src.height);
  const unsigned bpp = image::bytes_per_pixel(src.type);
  const unsigned ch = image::channels(src.type);
  const std::size_t n = std::size_t{src.width} * src.height;
  const std::uint8_t* p = src.data.get();
  std::uint8_t* o = out.data.get();
  switch (image::sample_bytes(src.type)) {
    case 1:
      if (ch <= 2) {
        for (std::size_t i = 0; i < n; ++i) o[i] = p[i * bpp];
      } else {
        // The same value as round_grey(luma(...)): the weighted samples come
        // from tables holding the same products, added in the same order,
        // and the luma of 8-bit samples lies in [0, 255], where truncation
        // of v + 0.5 is its floor.
        static const auto weighted = [] {
          std::array<std::array<double, 256>, 3> t{};
          for (int v = 0; v < 256; ++v) {
            t[0][v] = 0.2126 * static_cast<double>(v);
            t[1][v] = 0.7152 * static_cast<double>(v);
            t[2][v] = 0.0722 * static_cast<double>(v);
          }
          return t;
        }();
        for (std::size_t i = 0; i < n; ++i, p += bpp) {
          const double v = weighted[0][p[0]] + weighted[1][p[1]] + weighted[2][p[2]];
          const auto t = static_cast<unsigned>(v + 0.5);
          o[i] = static_cast<std::uint8_t>(t > 255 ? 255 : t);
        }
      }
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i, p += bpp) {
        const double y = ch <= 2 ? load<std::uint16_t>(p)
                                 : luma(load<std::uint16_t>(p), load<std::uint16_t>(p + 2),
                                        load<std::uint16_t>(p + 4));
        // 65535 / 257 is exactly 255, so the 16-bit range maps onto the 8-bit one end to end;
        // 32768 gives 127.502 and rounds to 128.
        o[i] = round_grey(y / 257.0);
      }
      break;
    default:
      for (std::size_t i = 0; i < n; ++i, p += bpp) {
        // Float samples may lie outside 0 to 1 and are clamped per channel before the weighting,
        // so one overbright channel cannot lift the others.
        auto f = [&](int k) { return std::clamp(static_cast<double>(load<float>(p + 4 * k)), 0.0, 1.0); };
        o[i] = round_grey(luma(f(0), f(1), f(2)) * 255.0);
      }
  }
  return out;
}

// Resizes a kGrey8 picture in two passes, first down the columns and then along the rows. The
// source must not be empty, and must have one byte per pixel, since both passes index bytes
// directly.
Image lanczos3_grey(const Image& grey, std::uint32_t width, std::uint32_t height) {
  Image out = Image::make(ColorType::kGrey8, width, height);
  // Copies: the cache may replace an entry when the second size is looked up.
  const std::vector<Weights> ws_v = cached_lanczos_weights(grey.height, height);
  const std::vector<Weights>& ws_h = cached_lanczos_weights(grey.width, width);
  const std::size_t gw = grey.width, in_stride = grey.stride(), out_stride = out.stride();
  // Kept in doubles so that rounding happens once, at the very end; values here may lie outside 0
  // to 255.
  std::vector<double> mid(gw * height, 0.0);
  // Row by row over the taps: each sum still adds its terms in tap order,
  // as a sum per column would, but walks memory in order.
  for (std::uint32_t j = 0; j < height; ++j) {
    double* m = &mid[std::size_t{j} * gw];
    const Weights& w = ws_v[j];
    for (std::size_t k = 0; k < w.w.size(); ++k) {
      const std::uint8_t* row = grey.data.get() + (w.first + k) * in_stride;
      const double wk = w.w[k];
      for (std::size_t x = 0; x < gw; ++x) m[x] += wk * row[x];
    }
  }
  for (std::uint32_t j = 0; j < height; ++j) {
    const double* m = &mid[std::size_t{j} * gw];
    std::uint8_t* o = out.data.get() + j * out_stride;
    for (std::uint32_t i = 0; i < width; ++i) {
      double s = 0;
      const Weights& w = ws_h[i];
      for (std::size_t k = 0; k < w.w.size(); ++k) s += w.w[k] * m[w.first + k];
      o[i] = round_grey(s);
    }
  }
  return out;
}

// Expects at least 17 x 16 grey bytes: the extra column gives the sixteenth comparison of each row
// its right neighbour. A bit is set where brightness rises to the right, so equal neighbours give
// 0 and a flat picture gives all zeros. Position x = 3, y = 2 is k = 35, which is bit 3 of byte 4.
PerceptualHash dhash_bits(const Image& g) {
  PerceptualHash h{};
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) {
      const unsigned k = 16 * y + x;
      if (g.row(y)[x] < g.row(y)[x + 1]) h[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    }
  return h;
}

// Shrinks first so that the grey conversion and the filter touch at most 256 x 256 pixels. The
// pixels are taken as decoded: no orientation is applied, so a turned copy gets a different hash.
PerceptualHash perceptual_hash(const Image& decoded) {
  const auto [w, h] = fit_within(decoded.width, decoded.height, 256);
  Image small = area_resize(decoded, w, h);
  if (small.type != ColorType::kGrey8) small = to_grey8(small);
  return dhash_bits(lanczos3_grey(small, 17, 16));
}

// Walks the JPEG segments up to the first quantisation table with id 0 and condenses it into one
// number. Gives 0 when the walk meets damage, or the scan or end marker, before such a table. The
// first two bytes are skipped unchecked.
std::uint16_t jpeg_quant_measure(std::span<const std::uint8_t> b) {
  if (b.size() < 6) return 0;
  std::size_t pos = 2;
  // pos stays at or below the size, so the subtraction cannot wrap; four bytes are needed for a
  // marker and its length.
  while (b.size() - pos >= 4) {
    if (b[pos] != 0xFF) return 0;
    const std::uint8_t m = b[pos + 1];
    // These markers stand alone without a length field, so reading one would misplace the rest of
    // the walk.
    if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    // A marker may be preceded by extra 0xFF bytes; step by one until the last of them.
    if (m == 0xFF) {
      pos += 1;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) return 0;
    const std::size_t len = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    const std::size_t end = pos + 2 + len;
    // The length counts its own two bytes, so below 2 it is invalid and could stall the walk. With
    // pos = 2 and a length of 67, end is 71.
    if (end < pos + 4 || end > b.size()) return 0;
    if (m == 0xDB && len > 2) {
      std::size_t t = pos + 4;
      while (t < end) {
        const std::uint8_t pt = b[t];
        // One byte of precision and id, then 64 entries of one byte or, when the high half is set,
        // of two.
        const std::size_t size = pt < 16 ? 65 : 129;
        if (t + size > end) return 0;
        if ((pt & 0x0F) == 0) {
          std::uint64_t sum = 0;
          for (int i = 0; i < 64; ++i)
            sum += pt < 16 ? b[t + 1 + i] : (std::uint32_t{b[t + 1 + 2 * i]} << 8) | b[t + 2 + 2 * i];
          // A quarter of the sum is 16 times the mean of the 64 entries: a table of all 16s sums
          // to 1024 and gives 256. One-byte tables reach 4080 at most; only two-byte tables can
          // need the cap.
          return static_cast<std::uint16_t>(std::min<std::uint64_t>(sum / 4, 65535));
        }
        t += size;
      }
    }
    pos = end;
  }
  return 0;
}

// Lays out a leading 1, width and height in 4 bytes each, the measure in 2, all low byte first,
// then 32 x 32 cell means in rows: 1 + 8 + 2 + 1024 bytes. parse_content_signature reads the same
// offsets, so the two must change together.
std::vector<std::uint8_t> content_signature(const Image& decoded, std::uint32_t width,
                                            std::uint32_t height,
                                            std::optional<std::uint32_t> orientation,
                                            std::uint16_t measure) {
  std::uint32_t W = width, H = height;
  // The sides passed in are those before turning, and orientations 5 to 8 are quarter turns, so
  // the stored size is that of the upright picture.
  if (orientation && *orientation >= 5 && *orientation <= 8) std::swap(W, H);

  Image grey;
  if (std::uint64_t{decoded.width} * decoded.height > kSignatureReduceAbove) {
    const auto [w, h] = fit_within(decoded.width, decoded.height, 768);
    grey = to_grey8(area_resize(decoded, w, h));
  } else {
    grey = to_grey8(decoded);
  }
  // Turned after the reduction and grey conversion, when there are fewer bytes to move. The cells
  // then describe the upright picture, unlike the hash.
  if (orientation && *orientation >= 1 && *orientation <= 8) grey = image::orient(std::move(grey), *orientation);

  std::vector<std::uint8_t> out;
  out.reserve(kSignatureBytes);
  out.push_back(1);
  for (std::uint32_t v : {W, H})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  out.push_back(static_cast<std::uint8_t>(measure));
  out.push_back(static_cast<std::uint8_t>(measure >> 8));
  const std::uint64_t w = grey.width, h = grey.height;
  const std::size_t grey_stride = grey.stride();
  for (std::uint64_t r = 0; r < 32; ++r) {
    const std::uint64_t y0 = r * h / 32;
    // Each cell covers at least one pixel while the picture has any. With h = 100, row 1 covers 3
    // to 5; with h = 10, rows 0 to 3 all read pixel row 0. An empty picture leaves n at 0 and the
    // cell at 0.
    const std::uint64_t y1 = std::min(std::max((r + 1) * h / 32, y0 + 1), h);
    for (std::uint64_t c = 0; c < 32; ++c) {
      const std::uint64_t x0 = c * w / 32;
      const std::uint64_t x1 = std::min(std::max((c + 1) * w / 32, x0 + 1), w);
      std::uint64_t sum = 0, n = 0;
      for (std::uint64_t y = y0; y < y1; ++y) {
        const std::uint8_t* row = grey.data.get() + y * grey_stride;
        for (std::uint64_t x = x0; x < x1; ++x) sum += row[x];
        n += x1 > x0 ? x1 - x0 : 0;
      }
      out.push_back(n == 0 ? 0 : static_cast<std::uint8_t>((sum + n / 2) / n));
    }
  }
  return out;
}

std::optional<ContentSignature> parse_content_signature(std::span<const std::uint8_t> b) {
  // The exact size is checked before anything is read, which keeps every fixed offset below in
  // range.
  if (b.size() != kSignatureBytes || b[0] != 1) return std::nullopt;
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
  };
  ContentSignature sig;
  sig.width = u32(1);
  sig.height = u32(5);
  sig.quant_measure = static_cast<std::uint16_t>(b[9] | b[10] << 8);
  std::memcpy(sig.cells.data(), &b[11], sig.cells.size());
  return sig;
}

// Decodes a JPEG at the strongest reduction that still leaves enough detail for the fingerprints.
// Without an image in the result, too_large separates a file that could not be judged from one
// taken as damaged.
ScaledDecode decode_jpeg_scaled(std::span<const std::uint8_t> bytes, DecodeBudget& budget,
                                std::optional<std::uint32_t>& width,
                                std::optional<std::uint32_t>& height) {
  ScaledDecode result;
  result.jpeg = true;
  const auto frame = image::read_jpeg_frame(bytes);
  if (!frame) return result;
  // Filled in before the refusals below, so the size is known even when no pixels are decoded; a
  // value the caller already has is kept.
  if (!width) width = frame->width;
  if (!height) height = frame->height;
  // A valid file our decoder cannot read is not a damaged one.
  if (frame->lossless || frame->hierarchical || frame->precision != 8 || frame->height == 0) {
    result.too_large = true;
    return result;
  }
  unsigned scale = 1;
  // Tries the strongest reduction first and needs one side of at least 256. 4000 x 3000 gives 500
  // at 1/8; 1000 x 800 gives 125, then 250, then 500, so it takes 1/2. Smaller pictures stay at
  // full size.
  for (unsigned s : {8u, 4u, 2u})
    if (image::jpeg_scaled(frame->width, s) >= 256 || image::jpeg_scaled(frame->height, s) >= 256) {
      scale = s;
      break;
    }
  const std::uint32_t w = image::jpeg_scaled(frame->width, scale), h = image::jpeg_scaled(frame->height, scale);
  std::uint64_t need = image::sat_mul(8, image::sat_mul(w, h));
  // A progressive file holds its coefficients at full size whatever the scale. 4000 x 3000 at 1/8
  // needs 1,500,000 bytes, plus 96,000,000 if progressive.
  if (frame->progressive || frame->lossless)
    need = image::sat_add(need, image::sat_mul(8, image::sat_mul(frame->width, frame->height)));
  if (need > kJpegNeedMax) {
    result.too_large = true;
    return result;
  }
  DecodePermit permit = acquire_decode_permit(budget, need + 4 * kMiB);
  image::DecodeOptions opts;
  opts.alloc_limit = need + 4 * kMiB;
  opts.jpeg_scale = scale;
  auto decoded = image::decode(bytes, opts);
  // Given back before the result is looked at, so the error returns below hold no budget.
  permit.release();
  if (!decoded) {
    // Covers valid files the decoder does not support as well as oversized ones.
    result.too_large = decoded.error().kind != image::DecodeFailure::kUndecodable;
    return result;
  }
  if (decoded->image.width != w || decoded->image.height != h) return result;
  result.image = std::move(decoded->image);
  return result;
}

// Decodes at full size, as there is no reduced decode for these formats.
ScaledDecode decode_other_scaled(std::span<const std::uint8_t> bytes, DecodeBudget& budget,
                                 std::optional<std::uint32_t>& width,
                                 std::optional<std::uint32_t>& height) {
  ScaledDecode result;
  auto info = image::probe(bytes, kOtherMax);
  if (!info) {
    result.too_large = info.error().kind != image::DecodeFailure::kUndecodable;
    return result;
  }
  if (!width) width = info->width;
  if (!height) height = info->height;
  const std::uint64_t total = info->decoded_bytes();
  // decoded_bytes saturates, so an absurd header is refused here too, and the sums below cannot
  // overflow.
  if (total > kOtherMax) {
    result.too_large = true;
    return result;
  }
  DecodePermit permit = acquire_decode_permit(budget, total + total / 2);
  image::DecodeOptions opts;
  // The floor serves small pictures: one of 1 MiB may use 16 MiB of working memory rather than 2.
  opts.alloc_limit = std::max(kOtherMinLimit, 2 * total);
  auto decoded = image::decode(bytes, opts);
  permit.release();
  if (!decoded) {
    result.too_large = decoded.error().kind != image::DecodeFailure::kUndecodable;
    return result;
  }
  result.image = std::move(decoded->image);
  return result;
}

// Fills the decode verdict, the hash and the signature of one photo. Fields that need pixels are
// left untouched when there are none.
void fingerprint_photo(std::span<const std::uint8_t> bytes, DecodeBudget& budget,
                       PhotoFingerprints& f) {
  const bool jpeg = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
  ScaledDecode d = jpeg ? decode_jpeg_scaled(bytes, budget, f.width, f.height)
                        : decode_other_scaled(bytes, budget, f.width, f.height);
  if (d.image) {
    // libjpeg yields pixels even for a cut-off stream, so a known missing end marker overrides a
    // decode that succeeded.
    f.decode_ok = f.ends_with_eoi.value_or(true);
  } else if (jpeg) {
    // A JPEG that could not be tried is judged by its end marker alone, and an unknown marker
    // counts as failure.
    f.decode_ok = d.too_large ? f.ends_with_eoi.value_or(false) : false;
  } else if (!d.too_large) {
    f.decode_ok = false;
  }
  if (!d.image) return;
  f.phash = perceptual_hash(*d.image);
  const std::uint16_t measure = jpeg && bytes.size() >= 6 ? jpeg_quant_measure(bytes) : 0;
  // The full size is recorded, not that of the reduced JPEG pixels: 4000 x 3000 stays so although
  // the image here is 500 x 375.
  f.signature = content_signature(*d.image, f.width.value_or(d.image->width),
                                  f.height.value_or(d.image->height), f.orientation, measure);
}

}  // namespace pm
