// The near-duplicate candidate search on generated photos, in three shapes:
//   uniform  random 256-bit hashes;
//   near     as uniform, with 5 % near copies (8 to 32 bits from an earlier
//            photo), one camera's bursts and a few shared burst ids;
//   zipf     30 % of the photos draw every band value from a Zipf law, as
//            flat pictures pile into a few values; the largest buckets pass
//            the cap.
// The floor is one counting sort of the same 16 x n band keys on one thread:
// the search cannot do less than bucket its keys once.
//
// Report mode (what bench/similar_bench.sh runs, one process per size and
// shape so peak memory belongs to that run alone):
//   similar_bench --report N SHAPE
// prints the bucket-size histogram, pair visits, distances, the seconds of
// the one-thread search and of the pool forms, our time / floor, and the
// search's own memory (peak RSS during the call minus the RSS before it,
// the input included in neither). Exits 1 when any two forms disagree.
// Without --report it runs the Google Benchmark cases (100,000 photos).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/analysis/similar.hpp"
#include "core/base/threads.hpp"
#include "core/dates/date_time.hpp"

namespace {

using pm::analysis::find_similar;
using pm::analysis::MediaList;
using pm::analysis::SimilarGroups;
using pm::analysis::SimilarStats;

constexpr std::uint32_t kHammingMax = 32;
constexpr std::uint64_t kBucketCap = 2000;
constexpr std::int64_t kBurstSecs = 2;

enum class Shape { uniform, near, zipf };

std::optional<Shape> parse_shape(std::string_view s) {
  if (s == "uniform") return Shape::uniform;
  if (s == "near") return Shape::near;
  if (s == "zipf") return Shape::zipf;
  return std::nullopt;
}

using HashBytes = std::array<unsigned char, 32>;

// Band ranks from a Zipf law (exponent 1) over all 65,536 values, each band
// mapping ranks to values through its own shuffle.
class ZipfBands {
 public:
  explicit ZipfBands(std::mt19937_64& rng) : cdf_(1 << 16) {
    double sum = 0;
    for (std::size_t r = 0; r < cdf_.size(); ++r) cdf_[r] = sum += 1.0 / static_cast<double>(r + 1);
    for (double& c : cdf_) c /= sum;
    for (auto& perm : value_of_rank_) {
      perm.resize(cdf_.size());
      for (std::size_t v = 0; v < perm.size(); ++v) perm[v] = static_cast<std::uint16_t>(v);
      std::shuffle(perm.begin(), perm.end(), rng);
    }
  }
  std::uint16_t draw(unsigned band, std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const auto rank = static_cast<std::size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return value_of_rank_[band][std::min(rank, cdf_.size() - 1)];
  }

 private:
  std::vector<double> cdf_;
  std::array<std::vector<std::uint16_t>, 16> value_of_rank_;
};

struct Input {
  MediaList list;
  std::vector<std::uint32_t> positions;
  std::vector<HashBytes> hashes;  // the same hashes, for the floor and the histogram
};

Input generate(std::size_t n, Shape shape) {
  std::mt19937_64 rng(0x5eed + n + static_cast<std::size_t>(shape));
  Input in;
  in.list.items.reserve(n);
  in.hashes.resize(n);
  for (auto& h : in.hashes)
    for (auto& b : h) b = static_cast<unsigned char>(rng());
  if (shape == Shape::near) {
    for (std::size_t i = 1; i < n; ++i) {
      if (rng() % 100 >= 5) continue;
      HashBytes h = in.hashes[rng() % i];
      std::array<bool, 256> flipped{};
      for (auto bits = 8 + rng() % 25; bits > 0;) {
        const auto b = rng() % 256;
        if (std::exchange(flipped[b], true)) continue;
        h[b / 8] ^= static_cast<unsigned char>(1u << (b % 8));
        --bits;
      }
      in.hashes[i] = h;
    }
  } else if (shape == Shape::zipf) {
    const ZipfBands zipf(rng);
    for (auto& h : in.hashes) {
      if (rng() % 100 >= 30) continue;
      for (unsigned band = 0; band < 16; ++band) {
        const std::uint16_t v = zipf.draw(band, rng);
        h[2 * band] = static_cast<unsigned char>(v >> 8);
        h[2 * band + 1] = static_cast<unsigned char>(v);
      }
    }
  }
  const std::string_view make = in.list.texts.intern("Veldane");
  const std::string_view model = in.list.texts.intern("VX-100");
  std::int64_t clock = 1'600'000'000;
  int burst_left = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& m = in.list.items.emplace_back();
    m.id = static_cast<std::int64_t>(i + 1);
    m.kind = "photo";
    m.phash = pm::OptText(in.list.texts.add(
        std::string_view(reinterpret_cast<const char*>(in.hashes[i].data()), in.hashes[i].size())));
    if (shape != Shape::near) continue;
    // One camera takes every 50th photo, in bursts of 2 to 8 shots 0 to 2
    // seconds apart, bursts minutes to an hour apart.
    if (i % 50 == 0) {
      if (burst_left == 0) {
        burst_left = 2 + static_cast<int>(rng() % 7);
        clock += 60 + static_cast<std::int64_t>(rng() % 3600);
      } else {
        clock += static_cast<std::int64_t>(rng() % 3);
      }
      --burst_left;
      m.make = pm::OptText(make);
      m.model = pm::OptText(model);
      m.exif_dto = pm::OptText(in.list.texts.add(pm::dates::format_date_time(*pm::dates::from_unix(clock))));
      m.width = 6000;
      m.height = 4000;
    }
    if (i % 997 == 0)
      m.burst_id = pm::OptText(in.list.texts.add(fmt::format("BURST{:06}", rng() % (n / 2000 + 1))));
  }
  in.positions.resize(n);
  for (std::size_t i = 0; i < n; ++i) in.positions[i] = static_cast<std::uint32_t>(i);
  return in;
}

// One counting sort of the 16 x n keys (band, value) into 16 x 65,536
// buckets: count, prefix sums, scatter.
std::size_t counting_sort_floor(const std::vector<HashBytes>& hashes) {
  constexpr std::size_t kKeys = 16u << 16;
  std::vector<std::uint32_t> start(kKeys + 1, 0);
  std::vector<std::uint32_t> out(hashes.size() * 16);
  for (const auto& h : hashes)
    for (unsigned b = 0; b < 16; ++b) ++start[(b << 16 | (h[2 * b] << 8 | h[2 * b + 1])) + 1];
  for (std::size_t k = 0; k < kKeys; ++k) start[k + 1] += start[k];
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    const auto& h = hashes[i];
    for (unsigned b = 0; b < 16; ++b) out[start[b << 16 | (h[2 * b] << 8 | h[2 * b + 1])]++] = static_cast<std::uint32_t>(i);
  }
  benchmark::DoNotOptimize(out.data());
  return out[out.size() / 2];
}

void print_histogram(const std::vector<HashBytes>& hashes) {
  std::vector<std::uint32_t> size(16u << 16, 0);
  for (const auto& h : hashes)
    for (unsigned b = 0; b < 16; ++b) ++size[b << 16 | (h[2 * b] << 8 | h[2 * b + 1])];
  // Classes 1, 2-3, 4-7, ... by the highest bit; one more for over the cap.
  std::map<int, std::pair<std::uint64_t, std::uint64_t>> classes;  // buckets, photos
  for (const std::uint32_t s : size) {
    if (s == 0) continue;
    const int cls = s > kBucketCap ? 99 : std::bit_width(s) - 1;
    classes[cls].first += 1;
    classes[cls].second += s;
  }
  std::printf("  bucket sizes (all 16 bands): size: buckets, photo entries\n");
  for (const auto& [cls, counts] : classes) {
    const std::string label = cls == 99 ? fmt::format("> {}", kBucketCap)
                                        : fmt::format("{}-{}", 1u << cls, std::min<std::uint64_t>((2u << cls) - 1, kBucketCap));
    std::printf("    %-12s %10llu %12llu\n", label.c_str(), static_cast<unsigned long long>(counts.first),
                static_cast<unsigned long long>(counts.second));
  }
}

// Resident and peak resident memory in KiB from /proc/self/status.
std::pair<long, long> rss_kib() {
  std::ifstream status("/proc/self/status");
  long rss = -1, hwm = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// Sets the peak back to the current RSS (Linux: "5" to clear_refs).
bool reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

template <typename F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F>
double median_seconds(int runs, F&& f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) t.push_back(seconds(f));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int report(std::size_t n, Shape shape, std::string_view shape_name) {
  Input in = generate(n, shape);
  malloc_trim(0);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("== %zu photos, %.*s, %u cores\n", n, static_cast<int>(shape_name.size()), shape_name.data(), cores);
  print_histogram(in.hashes);

  auto search = [&](pm::ThreadPool* pool, SimilarStats* stats = nullptr) {
    return find_similar(in.list, in.positions, kHammingMax, kBucketCap, kBurstSecs, pool, stats);
  };

  // Memory first, while the heap holds nothing freed that the search could
  // reuse unseen.
  pm::ThreadPool all("similar", cores);
  const bool reset = reset_peak_rss();
  const long before = rss_kib().first;
  SimilarStats pooled_stats;
  const SimilarGroups on_all = search(&all, &pooled_stats);
  const long peak = rss_kib().second;
  const double mib = static_cast<double>(peak - before) / 1024.0;

  SimilarStats stats;
  const SimilarGroups in_order = search(nullptr, &stats);
  pm::ThreadPool one("similar", 1);
  const SimilarGroups on_one = search(&one);
  pm::ThreadPool two("similar", 2);
  const SimilarGroups on_two = search(&two);
  const bool same = in_order == on_all && in_order == on_one && in_order == on_two;

  constexpr int kRuns = 3;
  const double t_order = median_seconds(kRuns, [&] { benchmark::DoNotOptimize(search(nullptr)); });
  const double t_one = median_seconds(kRuns, [&] { benchmark::DoNotOptimize(search(&one)); });
  const double t_all = median_seconds(kRuns, [&] { benchmark::DoNotOptimize(search(&all)); });
  const double t_floor = median_seconds(kRuns, [&] { benchmark::DoNotOptimize(counting_sort_floor(in.hashes)); });

  std::printf("  clusters %zu, hash pairs %llu, burst links %llu\n", in_order.clusters.size(),
              static_cast<unsigned long long>(in_order.hash_pairs),
              static_cast<unsigned long long>(in_order.burst_links));
  std::printf("  buckets searched %llu, over the cap %llu\n", static_cast<unsigned long long>(stats.buckets_searched),
              static_cast<unsigned long long>(stats.buckets_over_cap));
  std::printf("  pair visits %llu; distances computed: %llu in band order, %llu band by band on the pool\n",
              static_cast<unsigned long long>(stats.pair_visits), static_cast<unsigned long long>(stats.distances),
              static_cast<unsigned long long>(pooled_stats.distances));
  std::printf("  seconds (median of %d): in band order %.3f, pool of 1 %.3f, pool of %u %.3f; floor %.3f\n", kRuns,
              t_order, t_one, cores, t_all, t_floor);
  std::printf("  ours / floor: in band order %.2f, pool of 1 %.2f, pool of %u %.2f (target at 1,000,000 uniform: <= 6)\n",
              t_order / t_floor, t_one / t_floor, cores, t_all / t_floor);
  std::printf("  search memory: %.1f MiB peak RSS above the input, pool of %u%s (target: <= 400 MiB)\n", mib, cores,
              reset ? "" : " (peak could not be reset: includes generation)");
  std::printf("  outputs %s across band order and pools of 1, 2 and %u\n", same ? "identical" : "DIFFER", cores);
  return same ? 0 : 1;
}

// Google Benchmark cases: 100,000 photos; range(0) the shape, range(1) the
// pool size (0: one thread, in band order).
constexpr std::size_t kBenchPhotos = 100'000;

const Input& bench_input(Shape shape) {
  static std::map<Shape, Input> inputs;
  auto it = inputs.find(shape);
  if (it == inputs.end()) it = inputs.emplace(shape, generate(kBenchPhotos, shape)).first;
  return it->second;
}

void BM_FindSimilar(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const Input& in = bench_input(shape);
  std::unique_ptr<pm::ThreadPool> pool;
  if (state.range(1) > 0) pool = std::make_unique<pm::ThreadPool>("similar", static_cast<std::size_t>(state.range(1)));
  for (auto _ : state)
    benchmark::DoNotOptimize(find_similar(in.list, in.positions, kHammingMax, kBucketCap, kBurstSecs, pool.get()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBenchPhotos));
}

void BM_CountingSortFloor(benchmark::State& state) {
  const Input& in = bench_input(static_cast<Shape>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(counting_sort_floor(in.hashes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBenchPhotos));
}

void pool_sizes(benchmark::internal::Benchmark* b) {
  const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (std::int64_t shape = 0; shape < 3; ++shape)
    for (std::int64_t threads : {std::int64_t{0}, std::int64_t{1}, cores}) b->Args({shape, threads});
}

BENCHMARK(BM_FindSimilar)->ArgNames({"shape", "pool"})->Apply(pool_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountingSortFloor)->ArgName("shape")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--report") {
    const auto shape = argc >= 4 ? parse_shape(argv[3]) : std::nullopt;
    const long long n = argc >= 3 ? std::atoll(argv[2]) : 0;
    if (!shape || n <= 0 || n > (1LL << 31)) {
      std::fprintf(stderr, "usage: similar_bench --report N uniform|near|zipf\n");
      return 2;
    }
    return report(static_cast<std::size_t>(n), *shape, argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
