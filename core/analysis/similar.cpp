#include "core/analysis/similar.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/analysis/orderings.hpp"
#include "core/base/threads.hpp"
#include "core/dates/date_time.hpp"

namespace pm::analysis {
namespace {

constexpr std::size_t kHashBytes = 32;
constexpr unsigned kBands = 16;
constexpr std::size_t kValues = 1 << 16;

// A 256-bit hash as four words, byte 8w+i of the hash at bits 8i..8i+7 of
// word w whatever the machine's byte order.
using Hash = std::array<std::uint64_t, 4>;

Hash load_hash(std::string_view bytes) {
  Hash h{};
  for (std::size_t i = 0; i < kHashBytes; ++i)
    h[i / 8] |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i % 8));
  return h;
}

// Bytes 2b and 2b+1, the first as the high byte.
std::uint16_t band_value(const Hash& h, unsigned band) {
  const auto low_first = static_cast<std::uint16_t>(h[band / 4] >> (16 * (band % 4)));
  return static_cast<std::uint16_t>((low_first << 8) | (low_first >> 8));
}

[[gnu::always_inline]] inline unsigned distance(const Hash& a, const Hash& b) {
  return static_cast<unsigned>(std::popcount(a[0] ^ b[0]) + std::popcount(a[1] ^ b[1]) +
                               std::popcount(a[2] ^ b[2]) + std::popcount(a[3] ^ b[3]));
}

// Disjoint sets whose root is always the smallest member: a join makes the
// smaller root the parent, so roots (and the numbering built on them) never
// depend on the order of joins.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::uint32_t{0}); }

  std::uint32_t find(std::uint32_t x) {
    std::uint32_t root = x;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[x] != root) x = std::exchange(parent_[x], root);
    return root;
  }

  // True when the two were in different sets.
  bool join(std::uint32_t a, std::uint32_t b) {
    return join_roots(find(a), find(b));
  }

  bool join_roots(std::uint32_t ra, std::uint32_t rb) {
    if (ra == rb) return false;
    if (ra > rb) std::swap(ra, rb);
    parent_[rb] = ra;
    return true;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

struct Pair {
  std::uint32_t a, b;
};

// What one worker reuses from band to band.
struct BandScratch {
  std::vector<std::uint16_t> values;   // per hashed photo, this band's value
  std::vector<std::uint32_t> start;    // bucket offsets, kValues + 1
  std::vector<std::uint32_t> members;  // hashed photos grouped by value, input order kept
  std::vector<Hash> bucket_hashes;     // the bucket's hashes side by side
  std::vector<std::uint32_t> roots;    // the bucket's current roots
};

struct HashInput {
  std::span<const Hash> hashes;  // indexed by hashed photo, in input order
  std::uint32_t hamming_max = 0;
  std::uint64_t bucket_cap = 0;
};

// Counting sort of one band, then the search of its buckets in value order.
// Indices are those of the hashed photos, which keep the input order, so
// "smaller root" means the same here as over positions. Every accepted pair
// goes to `accepted`.
//
// With `forest`, the pair skip sees every join made so far, in any band.
// Without it, the skip sees the joins of this band only: a photo lies in
// exactly one bucket of a band, so a band's own forest holds nothing but
// single photos when a bucket is reached, and the bucket's roots alone
// are that forest. No band-wide structure is needed, nor any random read
// of one.
template <bool kCount>
[[gnu::always_inline]] inline void search_band_body(unsigned band, const HashInput& in, Forest* forest,
                                                    BandScratch& s, std::vector<Pair>& accepted,
                                                    SimilarStats& stats) {
  const std::size_t m = in.hashes.size();
  s.values.resize(m);
  s.start.assign(kValues + 1, 0);
  s.members.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint16_t v = band_value(in.hashes[i], band);
    s.values[i] = v;
    ++s.start[v + 1];
  }
  for (std::size_t v = 0; v < kValues; ++v) s.start[v + 1] += s.start[v];
  {
    // Scatter in input order so each bucket lists its photos in input order.
    std::vector<std::uint32_t>& next = s.roots;  // borrowed as write cursors
    next.assign(s.start.begin(), s.start.end() - 1);
    for (std::size_t i = 0; i < m; ++i) s.members[next[s.values[i]]++] = static_cast<std::uint32_t>(i);
  }

  for (std::size_t v = 0; v < kValues; ++v) {
    const std::uint32_t first = s.start[v];
    const std::size_t k = s.start[v + 1] - first;
    if (k < 2) continue;
    if (k > in.bucket_cap) {
      if constexpr (kCount) ++stats.buckets_over_cap;
      continue;
    }
    if constexpr (kCount) {
      ++stats.buckets_searched;
      stats.pair_visits += k * (k - 1) / 2;
    }
    const std::uint32_t* member = s.members.data() + first;
    s.bucket_hashes.resize(k);
    s.roots.resize(k);
    for (std::size_t t = 0; t < k; ++t) {
      s.bucket_hashes[t] = in.hashes[member[t]];
      s.roots[t] = forest ? forest->find(member[t]) : member[t];
    }
    // roots[] mirrors find() for the bucket's members: only this loop joins
    // while the bucket is searched, and it updates every member it moves.
    for (std::size_t i = 0; i + 1 < k; ++i) {
      for (std::size_t j = i + 1; j < k; ++j) {
        if (s.roots[i] == s.roots[j]) continue;
        if constexpr (kCount) ++stats.distances;
        if (distance(s.bucket_hashes[i], s.bucket_hashes[j]) > in.hamming_max) continue;
        const std::uint32_t keep = std::min(s.roots[i], s.roots[j]);
        const std::uint32_t gone = std::max(s.roots[i], s.roots[j]);
        if (forest) forest->join_roots(keep, gone);
        accepted.push_back({member[i], member[j]});
        for (std::size_t t = 0; t < k; ++t)
          if (s.roots[t] == gone) s.roots[t] = keep;
      }
    }
  }
}

// Without a native population count the distance becomes a library call per
// word, which costs more than the rest of the search together; the body is
// compiled twice and the machine picks.
#if defined(__x86_64__) && defined(__GNUC__)
template <bool kCount>
[[gnu::target("popcnt")]] void search_band_popcnt(unsigned band, const HashInput& in, Forest* forest,
                                                  BandScratch& s, std::vector<Pair>& accepted,
                                                  SimilarStats& stats) {
  search_band_body<kCount>(band, in, forest, s, accepted, stats);
}
#endif

template <bool kCount>
void search_band(unsigned band, const HashInput& in, Forest* forest, BandScratch& s,
                 std::vector<Pair>& accepted, SimilarStats& stats) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool native = __builtin_cpu_supports("popcnt");
  if (native) return search_band_popcnt<kCount>(band, in, forest, s, accepted, stats);
#endif
  search_band_body<kCount>(band, in, forest, s, accepted, stats);
}

template <bool kCount>
std::vector<Pair> search_in_order(const HashInput& in, SimilarStats& stats) {
  Forest forest(in.hashes.size());
  BandScratch scratch;
  std::vector<Pair> accepted;
  for (unsigned band = 0; band < kBands; ++band) search_band<kCount>(band, in, &forest, scratch, accepted, stats);
  return accepted;
}

// Bands are claimed one at a time by the caller and its helpers. The state
// the helpers touch lives on the heap and is shared, so a helper the pool
// starts late (after every band is done and the caller has returned) finds
// nothing to claim and leaves; the input is read only under a claimed band,
// and the caller waits for every claimed band to finish.
template <bool kCount>
struct BandWork {
  HashInput in;
  std::atomic<unsigned> next{0};
  std::array<std::vector<Pair>, kBands> accepted;
  std::array<SimilarStats, kBands> stats{};
  std::mutex mutex;
  std::condition_variable all_done;
  unsigned done = 0;

  void run() {
    BandScratch scratch;
    for (unsigned band; (band = next.fetch_add(1)) < kBands;) {
      search_band<kCount>(band, in, nullptr, scratch, accepted[band], stats[band]);
      std::lock_guard lock(mutex);
      if (++done == kBands) all_done.notify_all();
    }
  }
};

template <bool kCount>
std::vector<Pair> search_on_pool(const HashInput& in, ThreadPool& pool, SimilarStats& stats) {
  auto work = std::make_shared<BandWork<kCount>>();
  work->in = in;
  const std::size_t helpers = std::min<std::size_t>(pool.size(), kBands) - 1;
  for (std::size_t h = 0; h < helpers; ++h) {
    // A task the pool drops (shutdown or cancel) simply leaves its bands to
    // the others.
    if (!pool.submit([work](std::stop_token) { work->run(); })) break;
  }
  work->run();
  {
    std::unique_lock lock(work->mutex);
    work->all_done.wait(lock, [&] { return work->done == kBands; });
  }
  std::vector<Pair> accepted;
  for (auto& band : work->accepted) accepted.insert(accepted.end(), band.begin(), band.end());
  if constexpr (kCount) {
    for (const SimilarStats& s : work->stats) {
      stats.buckets_searched += s.buckets_searched;
      stats.buckets_over_cap += s.buckets_over_cap;
      stats.pair_visits += s.pair_visits;
      stats.distances += s.distances;
    }
  }
  return accepted;
}

template <bool kCount>
std::vector<Pair> search_hashes(const HashInput& in, ThreadPool* pool, SimilarStats& stats) {
  if (in.hashes.size() < 2) return {};
  return pool ? search_on_pool<kCount>(in, *pool, stats) : search_in_order<kCount>(in, stats);
}

struct CameraKey {
  std::string_view make, model;
  bool operator==(const CameraKey&) const = default;
};

struct CaptureKey {
  std::string_view make, model;
  std::int64_t time;
  std::uint32_t width, height;
  bool operator==(const CaptureKey&) const = default;
};

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

struct KeyHash {
  std::size_t operator()(const CameraKey& k) const {
    return mix(std::hash<std::string_view>{}(k.make), std::hash<std::string_view>{}(k.model));
  }
  std::size_t operator()(const CaptureKey& k) const {
    std::size_t h = (*this)(CameraKey{k.make, k.model});
    h = mix(h, std::hash<std::int64_t>{}(k.time));
    return mix(h, (std::size_t{k.width} << 32) | k.height);
  }
};

// Lists of positions out of hash maps, in an order fixed by their contents
// alone.
template <typename Map>
std::vector<std::vector<std::uint32_t>> sorted_lists(Map& map) {
  std::vector<std::vector<std::uint32_t>> lists;
  lists.reserve(map.size());
  for (auto& [key, list] : map) lists.push_back(std::move(list));
  stable_sort_by(lists, [](const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    return cluster_list_order(a, b);
  });
  return lists;
}

}  // namespace

SimilarGroups find_similar(const MediaList& list, std::span<const std::uint32_t> photos,
                           std::uint32_t hamming_max, std::uint64_t bucket_cap, std::int64_t burst_secs,
                           ThreadPool* pool, SimilarStats* stats) {
  for (const std::uint32_t p : photos)
    if (p >= list.size()) std::abort();  // a caller's fault; never read past the list
  const auto n = static_cast<std::uint32_t>(photos.size());
  SimilarGroups out;
  if (n == 0) return out;
  auto media = [&](std::uint32_t i) -> const Media& { return list[photos[i]]; };

  // Hash links.
  std::vector<Hash> hashes;
  std::vector<std::uint32_t> hashed;  // position of each hash
  for (std::uint32_t i = 0; i < n; ++i) {
    const OptText& phash = media(i).phash;
    if (!phash || phash->size() != kHashBytes) continue;
    hashes.push_back(load_hash(*phash));
    hashed.push_back(i);
  }
  const HashInput in{hashes, hamming_max, bucket_cap};
  SimilarStats counted;
  const std::vector<Pair> accepted =
      stats ? search_hashes<true>(in, pool, counted) : search_hashes<false>(in, pool, counted);
  if (stats) *stats = counted;
  std::vector<Hash>().swap(hashes);

  Forest similar(n);
  for (const Pair& p : accepted)
    if (similar.join(hashed[p.a], hashed[p.b])) ++out.hash_pairs;

  // Grouping pass.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_burst_id;
  std::unordered_map<CameraKey, std::vector<TimelineEntry>, KeyHash> by_camera;
  std::unordered_map<CaptureKey, std::vector<std::uint32_t>, KeyHash> by_capture;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Media& m = media(i);
    if (m.burst_id && !m.burst_id->empty()) by_burst_id[*m.burst_id].push_back(i);
    if (!m.make || !m.model || !m.exif_dto) continue;
    const auto taken = dates::parse_stored_date_time(*m.exif_dto);
    if (!taken) continue;
    const std::int64_t time = dates::to_unix(*taken);
    by_camera[CameraKey{*m.make, *m.model}].push_back(TimelineEntry{*taken, 0, i});
    if (m.width && m.height)
      by_capture[CaptureKey{*m.make, *m.model, time, *m.width, *m.height}].push_back(i);
  }

  Forest burst(n);
  std::vector<bool> marked(n, false);
  auto link = [&](std::uint32_t a, std::uint32_t b) {
    burst.join(a, b);
    similar.join(a, b);
    marked[a] = marked[b] = true;
    ++out.burst_links;
  };

  for (const auto& group : sorted_lists(by_burst_id))
    for (std::size_t t = 1; t < group.size(); ++t) link(group[t - 1], group[t]);

  {
    // The timelines as collected (entries in position order), then the
    // entries of each.
    std::vector<std::vector<TimelineEntry>> cameras;
    cameras.reserve(by_camera.size());
    for (auto& [key, shots] : by_camera) cameras.push_back(std::move(shots));
    stable_sort_by(cameras, [](const std::vector<TimelineEntry>& a, const std::vector<TimelineEntry>& b) {
      return timeline_order(a, b);
    });
    std::vector<std::int64_t> times;  // seconds since 1970 (as UTC, only ever compared and subtracted)
    for (auto& shots : cameras) {
      stable_sort_by(shots, timeline_entry_order);
      times.clear();
      for (const TimelineEntry& s : shots) times.push_back(dates::to_unix(s.at));
      for (std::size_t t = 1; t < shots.size(); ++t) {
        const std::int64_t gap = times[t] - times[t - 1];
        if (gap > 0 && gap <= burst_secs) link(shots[t - 1].position, shots[t].position);
      }
      // Equal times are one burst only beside a shot linked otherwise: two
      // files of one instant alone are more likely one capture stored twice.
      for (std::size_t run = 0; run < shots.size();) {
        std::size_t end = run + 1;
        while (end < shots.size() && times[end] == times[run]) ++end;
        const bool any_marked = std::any_of(shots.begin() + static_cast<std::ptrdiff_t>(run),
                                            shots.begin() + static_cast<std::ptrdiff_t>(end),
                                            [&](const TimelineEntry& s) { return marked[s.position]; });
        if (end - run >= 2 && any_marked)
          for (std::size_t t = run + 1; t < end; ++t) link(shots[run].position, shots[t].position);
        run = end;
      }
    }
  }

  // One capture stored twice is a candidate, not a burst.
  for (const auto& group : sorted_lists(by_capture))
    for (std::size_t t = 1; t < group.size(); ++t) similar.join(group[t - 1], group[t]);

  // Roots are smallest members, so numbering clusters by ascending root
  // orders them by first position, and positions arrive ascending.
  std::vector<std::uint32_t> root(n), size(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) ++size[root[i] = similar.find(i)];
  std::vector<std::uint32_t> cluster_of(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (root[i] != i || size[i] < 2) continue;
    cluster_of[i] = static_cast<std::uint32_t>(out.clusters.size());
    out.clusters.emplace_back().reserve(size[i]);
  }
  for (std::uint32_t i = 0; i < n; ++i)
    if (size[root[i]] >= 2) out.clusters[cluster_of[root[i]]].push_back(i);

  out.burst_of.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) out.burst_of[i] = burst.find(i);
  return out;
}

}  // namespace pm::analysis
