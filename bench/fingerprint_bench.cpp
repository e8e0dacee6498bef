// Whole-step benchmark of the per-photo pixel work against the bare decoder,
// in one run on the same 24-megapixel JPEG:
//   scaled:  fingerprint_photo (DCT-scaled decode, perceptual hash, content
//            signature) against a bare TurboJPEG decode at the same scale;
//   full:    decode_verdict + pixel digest against a bare full-size TurboJPEG
//            decode plus BLAKE3 of its pixels.
// The bare decodes write into a buffer allocated once (the most favourable
// floor), alternating with ours. Prints medians and the median ratio
// ours / floor. Usage:
//   fingerprint_bench [file.jpg]   (default: a generated 6000 x 4000 photo)
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <blake3.h>

#include "bench/photo_picture.hpp"
#include "core/base/budget.hpp"
#include "core/image/encode.hpp"
#include "core/image/signature.hpp"
#include "core/image/verdict.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fingerprint_bench: %s\n", what.c_str());
  std::exit(1);
}

Bytes generated_jpeg(std::uint32_t w, std::uint32_t h) {
  const pm::image::Image img = pm::bench::noisy_photo(w, h);
  auto jpeg = pm::image::encode_jpeg(img, 90);
  if (!jpeg) die(jpeg.error());
  return *jpeg;
}

double ms(const std::function<void()>& body) {
  const auto t0 = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs floor and ours alternately, so load from other processes hits both
// alike; gives the median times and the median of the per-round ratios.
struct Pair {
  double ours, floor, ratio;
};
Pair compare(int rounds, const std::function<void()>& ours, const std::function<void()>& floor) {
  std::vector<double> a, b, r;
  for (int i = 0; i < rounds; ++i) {
    const double f = ms(floor), o = ms(ours);
    a.push_back(o);
    b.push_back(f);
    r.push_back(o / f);
  }
  return {median(a), median(b), median(r)};
}

}  // namespace

int main(int argc, char** argv) {
  Bytes jpeg;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    jpeg.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    jpeg = generated_jpeg(6000, 4000);
  }
  const auto frame = pm::image::read_jpeg_frame(jpeg);
  if (!frame) die("not a JPEG");
  const int W = static_cast<int>(frame->width), H = static_cast<int>(frame->height);

  // The scale the fingerprint decode picks.
  int scale = 1;
  for (int s : {8, 4, 2})
    if (int(pm::image::jpeg_scaled(W, s)) >= 256 || int(pm::image::jpeg_scaled(H, s)) >= 256) {
      scale = s;
      break;
    }
  const int sw = int(pm::image::jpeg_scaled(W, scale)), sh = int(pm::image::jpeg_scaled(H, scale));

  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> small(std::size_t(sw) * sh * 3), full(std::size_t(W) * H * 3);
  auto bare_scaled = [&] {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), small.data(), sw, 0, sh, TJPF_RGB, 0) != 0)
      die(tjGetErrorStr2(tj));
  };
  auto bare_full = [&] {
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), full.data(), W, 0, H, TJPF_RGB, 0) != 0)
      die(tjGetErrorStr2(tj));
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, full.data(), full.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
  };
  pm::DecodeBudget budget(4ull << 30);
  auto ours_scaled = [&] {
    pm::PhotoFingerprints f;
    f.ends_with_eoi = true;
    pm::fingerprint_photo(jpeg, budget, f);
    if (!f.phash || !f.signature) die("fingerprint failed");
  };
  auto ours_full = [&] {
    pm::DecodeVerdict v = pm::decode_verdict(jpeg, budget, UINT64_MAX);
    if (!std::holds_alternative<pm::DecodedPicture>(v)) die("verdict refused");
    const Bytes blob = pm::encode_pixel_digest(std::get<pm::DecodedPicture>(v));
    if (blob.size() < pm::kPixelDigestHeader) die("digest failed");
  };

  // Warm up every path once, then interleave the measurements.
  bare_scaled();
  ours_scaled();
  bare_full();
  ours_full();
  constexpr int kRounds = 15;
  const Pair scaled = compare(kRounds, ours_scaled, bare_scaled);
  const Pair whole = compare(kRounds, ours_full, bare_full);
  tjDestroy(tj);

  std::printf("input: %d x %d JPEG, %zu bytes; fingerprint scale 1/%d (%d x %d)\n", W, H, jpeg.size(), scale, sw, sh);
  std::printf("scaled decode + phash + signature: %8.2f ms   bare TurboJPEG 1/%d: %8.2f ms   ratio %.2f\n",
              scaled.ours, scale, scaled.floor, scaled.ratio);
  std::printf("decode_verdict + pixel digest:     %8.2f ms   bare full decode + BLAKE3: %8.2f ms   ratio %.2f\n",
              whole.ours, whole.floor, whole.ratio);
  return 0;
}
