// The compare stage over many clusters of generated 12-megapixel JPEGs on
// one disk, timed in one run against the decode floor.
//
// The pool: base pictures (gradients, discs, stripes and sensor-like noise
// in every pixel, so entropy decoding costs what a camera file costs), each
// with five variants: a quality-85 re-save, a 50 % resize, a small
// brightness change and two burst-like frames (the scene shifted, fresh
// noise). Every cluster is one base and some of its variants, each member a
// record of its own (distinct file id) that reads the pool's file. Perceptual
// hashes are computed from the generated pictures; no stored pixel digests
// or signatures, so every pair the verdicts cannot settle from the records
// is read and decoded (the costliest case).
//
//   stage: run_compare_stage with the real cluster verdicts as the judge and
//          a no-op sink; one disk lane (reader limit 8) plus the side lane,
//          no side store, no thumbnails, a 640 MiB decode budget.
//   floor: every cluster member decoded once at full size with TurboJPEG on
//          all cores, each file read with read() into a buffer reused by
//          its thread (the most favourable floor). Run before and after the
//          stage; the ratio takes the faster of the two.
//
// Prints the seconds, the ratio stage / floor (target at most 1.5), the
// decode budget's peak (target at most 640 MiB), the peak RSS sampled while
// each part ran, the stage's counters and the verdict classes.
// Usage:
//   compare_stage_bench [clusters] [bases] [budget MiB]   (default 2000
//   clusters drawn from 25 bases, 150 files, and 640 MiB; another budget
//   shows how much of the stage's time the budget's waits take)
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/decode_floor.hpp"
#include "bench/scratch.hpp"
#include "core/analysis/clusters.hpp"
#include "core/analysis/compare_stage.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/image/signature.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kW = 4000, kH = 3000;
constexpr std::uint32_t kDiskReaders = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "compare_stage_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU seconds of the whole process so far (all threads).
double cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string opt_text(const std::optional<double>& v) { return v ? fmt::format("{:a}", *v) : "-"; }

// One text of every cluster's outcome, so variants of the stage can be
// checked for the same verdicts by a single digest.
std::string outcome_digest(const std::vector<std::optional<pm::analysis::ClusterOutcome>>& results) {
  std::string text;
  for (std::size_t c = 0; c < results.size(); ++c) {
    const auto& r = results[c];
    if (!r) {
      text += fmt::format("{}:none\n", c);
      continue;
    }
    for (const auto& m : r->members)
      text += fmt::format("{}:m {} {} {} {} {} {} {} {}\n", c, static_cast<int>(m.cls), m.keeper, opt_text(m.verdict.tile_max),
                          opt_text(m.verdict.mean_diff), m.verdict.detail.value_or("-"), m.verdict.asset,
                          m.verdict.file, static_cast<int>(m.verdict.verdict));
    for (const auto& d : r->decisions)
      text += fmt::format("{}:d {} {} {} {}\n", c, d.file, static_cast<int>(d.outcome), d.target, d.reason);
    for (const auto a : r->merged) text += fmt::format("{}:r {}\n", c, a);
  }
  return pm::hash::blake3_hex(std::string_view(text)).substr(0, 16);
}

// One scene per base: its seed places the discs and sets the colours; dx
// shifts the scene as a burst's next frame would; noise_seed draws the
// sensor noise.
pm::image::Image scene(std::uint32_t w, std::uint32_t h, std::uint32_t seed, int dx, std::uint32_t noise_seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Disc {
    double cx, cy, r2;
    int dr, dg, db;
  };
  std::vector<Disc> discs;
  for (int i = 0; i < 6; ++i) {
    const double r = 0.05 + 0.15 * unit(rng);
    discs.push_back({unit(rng), unit(rng), r * r, int(unit(rng) * 120) - 60, int(unit(rng) * 120) - 60,
                     int(unit(rng) * 120) - 60});
  }
  const double fu = 20 + 40 * unit(rng), fv = 20 + 40 * unit(rng), base_r = 60 + 80 * unit(rng),
               base_g = 60 + 80 * unit(rng), base_b = 60 + 80 * unit(rng);
  std::vector<double> col_r(w), col_b(w), row_g(h);
  for (std::uint32_t x = 0; x < w; ++x) {
    const double u = double(int(x) + dx) / w;
    col_r[x] = base_r + 80 * u + 20 * std::sin(fu * u);
    col_b[x] = base_b + 10 * std::sin(fu * 0.7 * u);
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    const double v = double(y) / h;
    row_g[y] = base_g + 50 * v + 15 * std::sin(fv * v);
  }
  pm::image::Image img = pm::image::Image::make(pm::image::ColorType::kRgb8, w, h);
  std::uint32_t s = noise_seed | 1u;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    const double v = double(y) / h;
    for (std::uint32_t x = 0; x < w; ++x) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double u = double(int(x) + dx) / w;
      double r = col_r[x], g = row_g[y], b = col_b[x] - 60 * u * v;
      for (const Disc& d : discs) {
        const double du = u - d.cx, dv = (v - d.cy) * 0.75;
        if (du * du + dv * dv < d.r2) {
          r += d.dr;
          g += d.dg;
          b += d.db;
        }
      }
      const int noise = int(s % 25) - 12;
      row[3 * x] = static_cast<std::uint8_t>(std::clamp(r + noise, 0.0, 255.0));
      row[3 * x + 1] = static_cast<std::uint8_t>(std::clamp(g + noise, 0.0, 255.0));
      row[3 * x + 2] = static_cast<std::uint8_t>(std::clamp(b + noise, 0.0, 255.0));
    }
  }
  return img;
}

pm::image::Image decode_rgb(tjhandle tj, const Bytes& jpeg) {
  int w = 0, h = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) != 0) die("header");
  pm::image::Image img = pm::image::Image::make(pm::image::ColorType::kRgb8, std::uint32_t(w), std::uint32_t(h));
  if (tjDecompress2(tj, jpeg.data(), jpeg.size(), img.data.get(), w, 0, h, TJPF_RGB, 0) != 0) die(tjGetErrorStr2(tj));
  return img;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
    die("cannot write " + path.string());
}

// One file of the pool.
struct PoolFile {
  std::string name;
  std::uint64_t size = 0;
  std::uint32_t width = 0, height = 0;
  std::string blake3;
  pm::PerceptualHash phash{};
};

// The files of one base, in this order.
enum Variant : std::uint32_t { kBase, kResave, kHalf, kBrighter, kBurst1, kBurst2, kVariants };
constexpr std::array<const char*, kVariants> kVariantNames = {"base", "q85", "half", "bright", "burst1", "burst2"};

PoolFile finish(const fs::path& dir, std::string name, const pm::image::Image& picture, const Bytes& jpeg) {
  write_file(dir / name, jpeg);
  PoolFile f;
  f.name = std::move(name);
  f.size = jpeg.size();
  f.width = picture.width;
  f.height = picture.height;
  f.blake3 = pm::hash::blake3_hex(std::span<const std::uint8_t>(jpeg));
  f.phash = pm::perceptual_hash(picture);
  return f;
}

Bytes jpeg_of(const pm::image::Image& img, int quality) {
  auto jpeg = pm::image::encode_jpeg(img, quality);
  if (!jpeg) die(jpeg.error());
  return std::move(*jpeg);
}

// Makes base `b` and its variants in `dir`.
std::array<PoolFile, kVariants> make_family(const fs::path& dir, std::uint32_t b) {
  std::array<PoolFile, kVariants> out;
  tjhandle tj = tjInitDecompress();
  const auto name = [&](Variant v) { return fmt::format("b{}_{}.jpg", 1000 + b, kVariantNames[v]); };
  const std::uint32_t seed = 7919u * (b + 1);
  {
    const Bytes base = jpeg_of(scene(kW, kH, seed, 0, seed * 31u), 92);
    pm::image::Image decoded = decode_rgb(tj, base);
    out[kBase] = finish(dir, name(kBase), decoded, base);
    out[kResave] = finish(dir, name(kResave), decoded, jpeg_of(decoded, 85));
    const pm::image::Image half = pm::area_resize(decoded, kW / 2, kH / 2);
    out[kHalf] = finish(dir, name(kHalf), half, jpeg_of(half, 90));
    for (std::size_t i = 0; i < decoded.size_bytes(); ++i)
      decoded.data[i] = static_cast<std::uint8_t>(std::min(255, decoded.data[i] + 4));
    out[kBrighter] = finish(dir, name(kBrighter), decoded, jpeg_of(decoded, 92));
  }
  for (const Variant v : {kBurst1, kBurst2}) {
    const int dx = v == kBurst1 ? 24 : 48;
    const Bytes frame = jpeg_of(scene(kW, kH, seed, dx, seed * 31u + v), 92);
    out[v] = finish(dir, name(v), decode_rgb(tj, frame), frame);
  }
  tjDestroy(tj);
  return out;
}

// The largest resident set seen while it runs, sampled every 5 ms.
class RssSampler {
 public:
  RssSampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  std::uint64_t stop() {
    thread_.request_stop();
    thread_.join();
    sample();
    return peak_.load();
  }

 private:
  void sample() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return;
    unsigned long long total = 0, resident = 0;
    if (std::fscanf(f, "%llu %llu", &total, &resident) == 2) {
      const std::uint64_t bytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
      std::uint64_t seen = peak_.load();
      while (bytes > seen && !peak_.compare_exchange_weak(seen, bytes)) {
      }
    }
    std::fclose(f);
  }
  std::atomic<std::uint64_t> peak_{0};
  std::jthread thread_;
};

// Every member decoded once at full size on all cores.
double decode_floor(const std::vector<fs::path>& members, std::uint64_t& pixels) {
  const auto t0 = Clock::now();
  pixels = pm::bench::decode_all_on_all_cores(members, "compare_stage_bench");
  return seconds_since(t0);
}

double mib(std::uint64_t bytes) { return double(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n_clusters = argc > 1 ? std::uint32_t(std::max(1, std::atoi(argv[1]))) : 2000;
  const std::uint32_t n_bases = argc > 2 ? std::uint32_t(std::max(1, std::atoi(argv[2]))) : 25;
  const std::uint64_t kBudget = (argc > 3 ? std::uint64_t(std::max(1, std::atoi(argv[3]))) : 640) << 20;
  pm::bench::Scratch scratch("pm-compare-stage");

  // The pool, one family per task.
  const auto t_make = Clock::now();
  std::vector<std::array<PoolFile, kVariants>> pool(n_bases);
  {
    std::atomic<std::uint32_t> next{0};
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
      threads.emplace_back([&] {
        for (std::uint32_t b; (b = next++) < n_bases;) pool[b] = make_family(scratch.dir, b);
      });
  }
  std::uint64_t pool_bytes = 0;
  for (const auto& family : pool)
    for (const auto& f : family) pool_bytes += f.size;
  std::printf("pool: %u bases x %u files (%ux%u, half size %ux%u), %.1f MB, made in %.1f s\n", n_bases,
              unsigned(kVariants), kW, kH, kW / 2, kH / 2, pool_bytes / 1e6, seconds_since(t_make));

  // The clusters: one base and 1 to 5 of its variants, every member a record
  // of its own. Bursts: the base and its burst frames share a number.
  pm::analysis::MediaList files;
  std::vector<std::vector<std::uint32_t>> clusters;
  std::vector<std::uint32_t> bursts;
  std::vector<fs::path> member_paths;
  std::mt19937 rng(20261217);
  const std::string_view root = files.texts.intern(scratch.dir.string());
  const std::string_view jpg = files.texts.intern("jpg"), photo = files.texts.intern("photo");
  for (std::uint32_t c = 0; c < n_clusters; ++c) {
    const std::uint32_t b = rng() % n_bases;
    const std::uint32_t size = 2 + rng() % 5;
    std::vector<std::uint32_t> variants = {kResave, kHalf, kBrighter, kBurst1, kBurst2};
    std::shuffle(variants.begin(), variants.end(), rng);
    variants.resize(size - 1);
    variants.insert(variants.begin(), kBase);
    std::vector<std::uint32_t> cluster;
    const auto base_pos = static_cast<std::uint32_t>(files.size());
    for (const std::uint32_t v : variants) {
      const PoolFile& f = pool[b][v];
      pm::analysis::Media m;
      m.id = static_cast<std::int64_t>(files.size()) + 1;
      m.source_id = 1;
      m.source_kind = files.texts.intern("folder");
      m.root = root;
      m.rel = files.texts.add(f.name);
      m.entry = files.texts.add("");
      m.display = files.texts.add(fmt::format("{}/{}", scratch.dir.string(), f.name));
      m.size = static_cast<std::int64_t>(f.size);
      m.blake3 = files.texts.add(f.blake3);
      m.kind = photo;
      m.ext = jpg;
      m.width = f.width;
      m.height = f.height;
      m.decode_ok = true;
      m.ends_with_eoi = true;
      m.phash = pm::OptText(files.texts.add(
          std::string_view(reinterpret_cast<const char*>(f.phash.data()), f.phash.size())));
      const auto pos = static_cast<std::uint32_t>(files.size());
      bursts.push_back(v == kBase || v == kBurst1 || v == kBurst2 ? base_pos : pos);
      cluster.push_back(pos);
      member_paths.push_back(scratch.dir / f.name);
      files.items.push_back(m);
    }
    clusters.push_back(std::move(cluster));
  }
  const auto n = static_cast<std::uint32_t>(files.size());
  std::printf("clusters: %u of 2 to 6 members, %u records\n", n_clusters, n);

  pm::analysis::AssetGrouping assets;
  std::vector<std::uint32_t> candidates;
  for (std::uint32_t i = 0; i < n; ++i) {
    assets.assets.push_back(pm::analysis::GroupedAsset{{i}, i, "", pm::analysis::AssetKind::single});
    assets.asset_of_file.push_back(i);
    candidates.push_back(i);
  }
  pm::analysis::LanePlan lanes;
  lanes.reader_limit = {kDiskReaders, pm::analysis::kSideLaneReaders};
  lanes.disk_lane.assign(n, 0);
  lanes.read_source = pm::analysis::identity_read_sources(n);
  auto file_lane = pm::analysis::file_lanes(nullptr, files, lanes.side_lane(), lanes.disk_lane, lanes.read_source);
  if (!file_lane) die(file_lane.error());
  lanes.file_lane = std::move(*file_lane);

  pm::analysis::AnalysisSettings settings;
  settings.decode_budget = kBudget;
  const pm::analysis::DigestMap digests;
  const pm::analysis::SignatureMap signatures;
  const pm::analysis::ClusterInput cluster_input{files, assets, candidates, bursts, digests, signatures, settings};
  const std::set<std::uint32_t> resumed;
  pm::DecodeBudget budget(pm::analysis::effective_decode_budget(settings));
  pm::CancelFlag cancel;

  std::uint64_t floor_pixels = 0;
  RssSampler floor1_rss;
  const double floor1_cpu0 = cpu_seconds();
  const double floor1 = decode_floor(member_paths, floor_pixels);
  const double floor_cpu = cpu_seconds() - floor1_cpu0;
  const std::uint64_t floor1_peak = floor1_rss.stop();

  const pm::analysis::CompareStageInput input{files,   settings, assets,  candidates,  clusters,
                                              resumed, lanes,    budget,  nullptr,     std::nullopt};
  const pm::analysis::CompareStageCalls calls{
      [&](pm::analysis::CompareContext& ctx, std::span<const std::uint32_t> members) {
        return pm::analysis::analyse_clusters(ctx, cluster_input, members);
      },
      [](std::uint32_t, const pm::analysis::ClusterOutcome&, const pm::analysis::Counts&) {},
      nullptr,
      cancel,
      nullptr,
      {}};
  RssSampler stage_rss;
  const auto t_stage = Clock::now();
  const double stage_cpu0 = cpu_seconds();
  auto results = pm::analysis::run_compare_stage(input, calls);
  const double stage = seconds_since(t_stage);
  const double stage_cpu = cpu_seconds() - stage_cpu0;
  const std::uint64_t stage_peak = stage_rss.stop();
  if (!results) die(results.error().text);

  RssSampler floor2_rss;
  const double floor2 = decode_floor(member_paths, floor_pixels);
  const std::uint64_t floor2_peak = floor2_rss.stop();
  const double floor = std::min(floor1, floor2);

  std::map<pm::AnalysisClass, std::uint64_t> classes;
  std::uint64_t empty = 0;
  for (const auto& r : results->results) {
    if (!r) continue;
    if (r->empty()) ++empty;
    for (const auto& m : r->members) ++classes[m.cls];
  }
  const auto& k = results->counts;
  std::printf("stage:  %8.2f s  (%u workers on a disk lane of %u readers plus the side lane)\n", stage,
              2 * (kDiskReaders + pm::analysis::kSideLaneReaders), kDiskReaders);
  std::printf("floor:  %8.2f s  (%zu full decodes, %.0f megapixels, %u threads; runs %.2f s and %.2f s)\n", floor,
              member_paths.size(), floor_pixels / 1e6, std::max(1u, std::thread::hardware_concurrency()), floor1,
              floor2);
  std::printf("ratio stage / floor: %.2f (target <= 1.5)\n", stage / floor);
  std::printf("decode budget peak: %.1f MiB of %.0f MiB (target <= 640 MiB)\n", mib(pm::decode_budget_peak(budget)),
              mib(kBudget));
  std::printf("peak RSS: stage %.1f MiB, floor %.1f MiB / %.1f MiB\n", mib(stage_peak), mib(floor1_peak),
              mib(floor2_peak));
  std::printf("counts: pixel_checks %llu, digest_checks %llu, files_read %llu, bytes_read %llu, decode_failed %llu, "
              "too_large %llu\n",
              static_cast<unsigned long long>(k.pixel_checks), static_cast<unsigned long long>(k.digest_checks),
              static_cast<unsigned long long>(k.files_read), static_cast<unsigned long long>(k.bytes_read),
              static_cast<unsigned long long>(k.decode_failed), static_cast<unsigned long long>(k.too_large));
  std::printf("cpu: stage %.1f s, floor %.1f s (%.2fx)\n", stage_cpu, floor_cpu, stage_cpu / floor_cpu);
  std::printf("outcome digest: %s\n", outcome_digest(results->results).c_str());
  std::printf("verdicts:");
  for (std::size_t c = 0; c < pm::kAnalysisClassCount; ++c)
    std::printf(" %s %llu", std::string(pm::analysis_class_word(static_cast<pm::AnalysisClass>(c))).c_str(),
                static_cast<unsigned long long>(classes[static_cast<pm::AnalysisClass>(c)]));
  std::printf("; empty outcomes %llu\n", static_cast<unsigned long long>(empty));
  return 0;
}
