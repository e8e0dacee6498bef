#include "core/analysis/estimate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

namespace pm::analysis {
namespace {

// No estimate is ever zero: a zero would read as "proved identical".
constexpr double kFloor = 1.0 / 768.0;
constexpr std::uint64_t kNeedSlack = 1'048'576;

double max_of(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

double min_of(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

// The same limits the decoded comparison applies: a file it would refuse
// must not be decided from its signature either.
bool decodable(const Media& f, PixelSize s, const AnalysisSettings& settings) {
  if (f.size > 0 && static_cast<std::uint64_t>(f.size) > settings.max_file_bytes) return false;
  std::uint64_t need = 0;
  if (__builtin_mul_overflow(std::uint64_t{s.w} * s.h, std::uint64_t{6}, &need) ||
      __builtin_add_overflow(need, kNeedSlack, &need))
    need = std::numeric_limits<std::uint64_t>::max();
  return need <= settings.decode_budget / 2;
}

struct CellDifference {
  double max_abs = 0;
  double mean_abs = 0;
};

CellDifference cell_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  int largest = 0;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = std::abs(int{a[i]} - int{b[i]});
    largest = std::max(largest, d);
    sum += static_cast<std::uint64_t>(d);
  }
  return {static_cast<double>(largest), static_cast<double>(sum) / static_cast<double>(n == 0 ? 1 : n)};
}

// The largest grid difference that still allows a pixel tile difference of
// `tile_max`: one cell averages many pixels, so the tolerance is scaled by
// the pixels per cell. A picture too small for that has no limit.
double tile_limit(double tile_max, PixelSize s, double extra) {
  const double w = static_cast<double>(s.w) / 32.0;
  const double h = static_cast<double>(s.h) / 32.0;
  const double area = max_of(w - 8.0, 0.0) * max_of(h - 8.0, 0.0);
  if (!(area > 0.0)) return std::numeric_limits<double>::infinity();
  const double cells = std::floor((w + 8.0) * 0.0625 + 2.0) * std::floor((h + 8.0) * 0.0625 + 2.0);
  return tile_max * 2.9 * cells * 256.0 / area + 3.0 + extra;
}

MemberVerdict verdict(AnalysisClass cls, double tile, double mean, std::optional<std::string> detail) {
  MemberVerdict v;
  v.verdict = cls;
  v.tile_max = tile;
  v.mean_diff = mean;
  v.detail = std::move(detail);
  return v;
}

}  // namespace

std::optional<MemberVerdict> stored_estimate(const Media& kf, const Media& cf,
                                             const PixelDigest* kd, const PixelDigest* cd,
                                             const ContentSignature& ks,
                                             const ContentSignature& cs, bool burst,
                                             const AnalysisSettings& settings) {
  const std::optional<PixelSize> keeper = oriented_size(kf);
  const std::optional<PixelSize> cand = oriented_size(cf);
  if (!keeper || !cand) return std::nullopt;
  if (!decodable(kf, *keeper, settings) || !decodable(cf, *cand, settings)) return std::nullopt;

  const CellDifference d = cell_difference(ks.cells, cs.cells);
  // Coarser quantisation moves cells further apart without the picture
  // changing: the worse of the two widens both estimates.
  const double q = static_cast<double>(std::max(ks.quant_measure, cs.quant_measure)) * 0.0625;
  const double tile_est = max_of(min_of(q * 0.3 + d.max_abs * 1.5, 255.0), kFloor);
  const double mean_est = max_of(q * 0.15 + d.mean_abs, kFloor);
  const bool near_equal = d.max_abs <= 2.0 && d.mean_abs <= 0.6;

  if (*keeper == *cand) {
    // Equal bands were already proved identical; without digests a re-save
    // cannot be told from the same pixels.
    if (!kd || !cd || kd->width != cd->width || kd->height != cd->height ||
        kd->color_code != cd->color_code || kd->bands == cd->bands)
      return std::nullopt;
    if (burst) return verdict(AnalysisClass::burst, tile_est, mean_est, std::nullopt);
    if (d.max_abs >= tile_limit(settings.resaved_tile_max, *cand, 0.0) ||
        d.mean_abs >= settings.resaved_mean_max * 2.9 + 3.0) {
      const double t = max_of(tile_est, settings.resaved_tile_max + 0.01);
      return verdict(AnalysisClass::lookalike, t, mean_est,
                     fmt::format("edited or different (largest tile difference {:.1f})", t));
    }
    if (near_equal)
      return verdict(AnalysisClass::resaved, tile_est, mean_est, "small pixel differences (re-saved)");
    return std::nullopt;
  }

  if (cand->w < keeper->w) {
    // A digest of another size than the record says means the recorded
    // size, on which the limits rest, is not the picture's.
    if (kd && cd &&
        (kd->width != keeper->w || kd->height != keeper->h || cd->width != cand->w || cd->height != cand->h))
      return std::nullopt;
    std::string copy = fmt::format("{}x{} copy of {}x{}", cand->w, cand->h, keeper->w, keeper->h);
    if (burst) return verdict(AnalysisClass::burst, tile_est, mean_est, std::nullopt);
    // One more grey level of slack than for a re-save: resampling blurs.
    if (d.max_abs >= tile_limit(settings.smaller_tile_max, *cand, 1.0) ||
        d.mean_abs >= settings.smaller_mean_max * 2.9 + 3.0 + 1.0)
      return verdict(AnalysisClass::lookalike, max_of(tile_est, settings.smaller_tile_max + 0.01), mean_est,
                     fmt::format("{}, but the pictures differ", copy));
    if (near_equal) return verdict(AnalysisClass::smaller_copy, tile_est, mean_est, std::move(copy));
    return std::nullopt;
  }

  return std::nullopt;
}

}  // namespace pm::analysis
