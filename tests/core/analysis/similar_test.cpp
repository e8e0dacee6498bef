/*
 * Checks the search that groups photos into clusters, by hashes that are close and by camera
 * bursts. Small builders make Photo values, run() turns them into a MediaList and calls
 * find_similar with the fixed limits, and the tests compare clusters, burst sets and counters. A
 * hash is 32 bytes cut into 16 bands of two bytes; two photos can be linked by hash through a band
 * value they share, if its bucket is within the cap. Generated photo sets then check the result
 * against a brute-force reference and across pools of different sizes and states, where it must
 * stay the same.
 */
#include "core/analysis/similar.hpp"

#include <gtest/gtest.h>

#include <future>
#include <bit>
#include <initializer_list>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/threads.hpp"

namespace pm::analysis {
namespace {

// All three limits are inclusive: 32 differing bits still link and 33 do not, a bucket of 2000
// photos is searched and one of 2001 is skipped, and shots 2 s apart form a burst while 3 s apart
// do not.
constexpr std::uint32_t kHammingMax = 32;
constexpr std::uint64_t kBucketCap = 2000;
constexpr std::int64_t kBurstSecs = 2;

// A photo as a test describes it. An unset field and an empty string are different inputs: an
// empty make and model count as a camera, unset ones do not.
struct Photo {
  std::optional<std::string> phash;
  std::optional<std::string> make, model, exif_dto, burst_id;
  std::optional<std::uint32_t> width, height;
};

MediaList make_list(const std::vector<Photo>& photos) {
  MediaList list;
  // Strings are stored in list.texts and the items keep what add returns, so the items belong with
  // the list that made them. An unset string stays unset rather than becoming an empty one.
  auto text = [&](const std::optional<std::string>& s) {
    return s ? OptText(list.texts.add(*s)) : OptText();
  };
  for (const Photo& p : photos) {
    Media& m = list.items.emplace_back();
    m.kind = "photo";
    m.phash = text(p.phash);
    m.make = text(p.make);
    m.model = text(p.model);
    m.exif_dto = text(p.exif_dto);
    m.burst_id = text(p.burst_id);
    m.width = p.width;
    m.height = p.height;
  }
  return list;
}

std::vector<std::uint32_t> all_of(const MediaList& list) {
  std::vector<std::uint32_t> positions(list.size());
  std::iota(positions.begin(), positions.end(), 0u);
  return positions;
}

// Runs the search over every photo with the fixed limits; the cap can be lowered so that a small
// generated set still overfills a bucket.
SimilarGroups run(const std::vector<Photo>& photos, ThreadPool* pool = nullptr, SimilarStats* stats = nullptr,
                  std::uint64_t bucket_cap = kBucketCap) {
  const MediaList list = make_list(photos);
  const auto positions = all_of(list);
  return find_similar(list, positions, kHammingMax, bucket_cap, kBurstSecs, pool, stats);
}

// Takes the low byte of each draw, so the string is raw data and may hold zero bytes. Two random
// 32-byte hashes differ in about 128 of 256 bits, far beyond the limit of 32, so unrelated photos
// practically do not link by chance.
std::string random_hash(std::mt19937_64& rng, std::size_t bytes = 32) {
  std::string h(bytes, '\0');
  for (char& c : h) c = static_cast<char>(rng() & 0xff);
  return h;
}

std::string random_hash(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  return random_hash(rng);
}

// Bit b is bit b % 8 of byte b / 8, so it lies in band b / 16: bit 19 is mask 8 in byte 2, the
// first byte of band 1. Flipping a bit a second time restores it.
std::string flipped(std::string hash, std::initializer_list<int> bits) {
  for (int b : bits) hash[static_cast<std::size_t>(b / 8)] ^= static_cast<char>(1 << (b % 8));
  return hash;
}

std::string flipped_range(std::string hash, int from, int count) {
  for (int b = from; b < from + count; ++b) hash = flipped(hash, {b});
  return hash;
}

// No camera, time or burst id is set, so a photo built this way can be linked by its hash alone.
Photo hashed(std::string h) {
  Photo p;
  p.phash = std::move(h);
  return p;
}

// Leaves the hash and the size unset: without a hash the hash search has nothing to compare, and
// without a size two shots at the same instant do not count as one capture.
Photo shot(std::string time, std::optional<std::string> make = "Cam", std::optional<std::string> model = "X1") {
  Photo p;
  p.make = std::move(make);
  p.model = std::move(model);
  p.exif_dto = std::move(time);
  return p;
}

Photo with_burst_id(Photo p, std::string id) {
  p.burst_id = std::move(id);
  return p;
}

Photo sized(Photo p, std::uint32_t w, std::uint32_t h) {
  p.width = w;
  p.height = h;
  return p;
}

using Clusters = std::vector<std::vector<std::uint32_t>>;
using Positions = std::vector<std::uint32_t>;

TEST(FindSimilar, LinksAndBurstSetsOfSmallInputs) {
  const std::string a = random_hash(1);
  const std::string fraction = "2020-01-01 10:00:00.5";
  // How to read a row: burst_of holds, for each photo, the smallest position in its burst set, or
  // its own position when it has none. hash_pairs and burst_links count joins, so a set of three
  // gives two. A capture stored twice joins a cluster but changes neither counter nor burst_of.
  const struct {
    const char* name;
    std::vector<Photo> photos;
    Clusters clusters;
    Positions burst_of;
    std::uint64_t hash_pairs, burst_links;
  } cases[] = {
      {"no photos", {}, {}, {}, 0, 0},
      // Bits 16..47 are bands 1 to 2: bands 0 and 3..15 stay shared.
      {"32 bits apart, sharing a band", {hashed(a), hashed(flipped_range(a, 16, 32))}, {{0, 1}}, {0, 1}, 1, 0},
      {"33 bits apart, sharing a band", {hashed(a), hashed(flipped_range(a, 16, 33))}, {}, {0, 1}, 0, 0},
      {"one bit in each band is never compared",
       {hashed(a), hashed(flipped(a, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240}))},
       {}, {0, 1}, 0, 0},
      {"equal hashes of 31 bytes", {hashed(a.substr(0, 31)), hashed(a.substr(0, 31))}, {}, {0, 1}, 0, 0},
      {"equal hashes of 33 bytes", {hashed(a + "x"), hashed(a + "x")}, {}, {0, 1}, 0, 0},
      {"31-byte hashes linked by a burst id",
       {with_burst_id(hashed(a.substr(0, 31)), "B1"), with_burst_id(hashed(a.substr(0, 31)), "B1")},
       {{0, 1}}, {0, 0}, 0, 1},
      {"33-byte hashes linked by a camera burst",
       {[&] { Photo p = shot("2020-01-01 10:00:00"); p.phash = a + "x"; return p; }(),
        [&] { Photo p = shot("2020-01-01 10:00:01"); p.phash = a + "x"; return p; }()},
       {{0, 1}}, {0, 0}, 0, 1},
      {"2 s apart is a burst", {shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:02")}, {{0, 1}}, {0, 0}, 0, 1},
      {"a burst set is named by its smallest position, not its first shot",
       {shot("2020-01-01 10:00:01"), shot("2020-01-01 10:00:00")}, {{0, 1}}, {0, 0}, 0, 1},
      {"3 s apart is none", {shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:03")}, {}, {0, 1}, 0, 0},
      {"a gap across midnight", {shot("2020-12-31 23:59:59"), shot("2021-01-01 00:00:01")}, {{0, 1}}, {0, 0}, 0, 1},
      {"other cameras do not burst", {shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:01", "Cam", "X2")},
       {}, {0, 1}, 0, 0},
      {"equal times alone are no burst", {shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:00")},
       {}, {0, 1}, 0, 0},
      // The gap links the second and third; the marked second pulls in the first.
      {"equal times beside a shot 1 s later",
       {shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:01")},
       {{0, 1, 2}}, {0, 0, 0}, 0, 2},
      // Shot 1 is marked by its burst id with shot 2 of another camera.
      {"equal times beside a burst id",
       {shot("2020-01-01 10:00:00"), with_burst_id(shot("2020-01-01 10:00:00"), "B"),
        with_burst_id(shot("2020-01-01 11:00:00", "Other", "Y"), "B")},
       {{0, 1, 2}}, {0, 0, 0}, 0, 2},
      {"a burst id across makes, models and times",
       {with_burst_id(shot("2020-01-01 10:00:00", "A", "1"), "B7"),
        with_burst_id(shot("2021-06-01 10:00:00", "B", "2"), "B7")},
       {{0, 1}}, {0, 0}, 0, 1},
      {"a burst id of three is two links",
       {with_burst_id(Photo{}, "B"), with_burst_id(Photo{}, "B"), with_burst_id(Photo{}, "B")},
       {{0, 1, 2}}, {0, 0, 0}, 0, 2},
      {"an empty burst id links nothing", {with_burst_id(Photo{}, ""), with_burst_id(Photo{}, "")},
       {}, {0, 1}, 0, 0},
      {"make without model", {shot("2020-01-01 10:00:00", "Cam", std::nullopt), shot("2020-01-01 10:00:01", "Cam", std::nullopt)},
       {}, {0, 1}, 0, 0},
      {"model without make", {shot("2020-01-01 10:00:00", std::nullopt), shot("2020-01-01 10:00:01", std::nullopt)},
       {}, {0, 1}, 0, 0},
      {"an empty make and model are a camera", {shot("2020-01-01 10:00:00", "", ""), shot("2020-01-01 10:00:01", "", "")},
       {{0, 1}}, {0, 0}, 0, 1},
      {"capture time with colons", {shot("2020:01:01 10:00:00"), shot("2020:01:01 10:00:01")}, {}, {0, 1}, 0, 0},
      {"capture time with a fraction", {shot(fraction), shot("2020-01-01 10:00:01.5")}, {}, {0, 1}, 0, 0},
      {"capture time with a fraction, identical capture",
       {sized(shot(fraction), 4000, 3000), sized(shot(fraction), 4000, 3000)}, {}, {0, 1}, 0, 0},
      {"one capture stored twice", {sized(shot("2020-01-01 10:00:00"), 4000, 3000), sized(shot("2020-01-01 10:00:00"), 4000, 3000)},
       {{0, 1}}, {0, 1}, 0, 0},
      {"same instant, other size", {sized(shot("2020-01-01 10:00:00"), 4000, 3000), sized(shot("2020-01-01 10:00:00"), 3000, 4000)},
       {}, {0, 1}, 0, 0},
      {"same instant, no height", {sized(shot("2020-01-01 10:00:00"), 4000, 3000), [] {
         Photo p = shot("2020-01-01 10:00:00");
         p.width = 4000;
         return p;
       }()},
       {}, {0, 1}, 0, 0},
      // Clusters come ordered by first member, members ascending, burst_of
      // naming each set's smallest position.
      {"numbering by first position",
       {with_burst_id(Photo{}, "late"), shot("2020-01-01 10:00:00"), with_burst_id(Photo{}, "late"),
        shot("2020-01-01 10:00:01"), hashed(a), hashed(flipped(a, {3})), Photo{}},
       {{0, 2}, {1, 3}, {4, 5}}, {0, 1, 0, 1, 4, 5, 6}, 1, 2},
      {"a burst inside a larger cluster",
       {hashed(a), shot("2020-01-01 10:00:00"), [&] { Photo p = shot("2020-01-01 10:00:02"); p.phash = flipped(a, {9}); return p; }()},
       {{0, 1, 2}}, {0, 1, 1}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SimilarGroups got = run(c.photos);
    EXPECT_EQ(got.clusters, c.clusters);
    EXPECT_EQ(got.burst_of, c.burst_of);
    EXPECT_EQ(got.hash_pairs, c.hash_pairs);
    EXPECT_EQ(got.burst_links, c.burst_links);
    ThreadPool pool("similar-test", 3);
    EXPECT_EQ(run(c.photos, &pool), got);
  }
}

// `count` photos whose hashes all hold one value in band 0 and random bits
// elsewhere; photos 0 and 1 differ in one bit of each other band, so they
// share band 0 alone unless `share_band_5`.
std::vector<Photo> one_full_bucket(std::size_t count, bool share_band_5) {
  std::mt19937_64 rng(7);
  std::vector<Photo> photos;
  for (std::size_t i = 0; i < count; ++i) {
    std::string h = random_hash(rng);
    h[0] = '\x12';
    h[1] = '\x34';
    photos.push_back(hashed(h));
  }
  std::string twin = *photos[0].phash;
  // Flips bit 3 of the first byte of each other band, 15 bits in all or 14 when band 5 is kept.
  // Both are within the limit of 32, so whether photos 0 and 1 link depends on which buckets are
  // searched.
  for (int band = 1; band < 16; ++band)
    if (!(share_band_5 && band == 5)) twin = flipped(twin, {band * 16 + 3});
  photos[1].phash = twin;
  return photos;
}

TEST(FindSimilar, BucketsLargerThanTheCapAreNotSearched) {
  const struct {
    const char* name;
    std::size_t count;
    bool share_band_5;
    Clusters clusters;
    std::uint64_t over_cap;
  } cases[] = {
      {"exactly the cap", 2000, false, {{0, 1}}, 0},
      {"one over the cap", 2001, false, {}, 1},
      {"one over the cap, linked through another band", 2001, true, {{0, 1}}, 1},
  };
  ThreadPool pool("similar-test", 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto photos = one_full_bucket(c.count, c.share_band_5);
    SimilarStats stats;
    const SimilarGroups got = run(photos, nullptr, &stats);
    EXPECT_EQ(got.clusters, c.clusters);
    EXPECT_EQ(got.hash_pairs, c.clusters.size());
    EXPECT_EQ(stats.buckets_over_cap, c.over_cap);
    EXPECT_EQ(run(photos, &pool), got);
  }
}

TEST(FindSimilar, JoinedPairsAreNotMeasuredAgain) {
  // Three equal hashes share all 16 buckets: the first bucket measures two
  // pairs and joins all three; every later pair is already in one set.
  const std::string a = random_hash(3);
  SimilarStats stats;
  const SimilarGroups got = run({hashed(a), hashed(a), hashed(a)}, nullptr, &stats);
  EXPECT_EQ(got.clusters, (Clusters{{0, 1, 2}}));
  EXPECT_EQ(got.hash_pairs, 2u);
  // One bucket per band. Each holds 3 photos and so 3 pairs, which makes 16 * 3 = 48 visits but
  // just 2 measured distances.
  EXPECT_EQ(stats.buckets_searched, 16u);
  EXPECT_EQ(stats.pair_visits, 48u);
  EXPECT_EQ(stats.distances, 2u);
}

TEST(FindSimilar, PositionsIndexThePhotosGiven) {
  // Only the primary files of assets are handed in: photos 3 and 1 of the
  // list come back as positions 0 and 1.
  const MediaList list = make_list({shot("2020-01-01 10:00:00"), shot("2020-01-01 10:00:01"), Photo{},
                                    shot("2020-01-01 10:00:02")});
  // Position 0 is the shot at 10:00:02 and position 1 the one at 10:00:01, 1 s apart. Photo 0
  // would fit the same burst, so a cluster of two also shows that photos left out are not
  // searched.
  const std::vector<std::uint32_t> photos = {3, 1};
  const SimilarGroups got = find_similar(list, photos, kHammingMax, kBucketCap, kBurstSecs);
  EXPECT_EQ(got.clusters, (Clusters{{0, 1}}));
  EXPECT_EQ(got.burst_of, (Positions{0, 0}));
  EXPECT_EQ(got.burst_links, 1u);
}

// Near copies, cameras with bursts and stored-twice captures, burst ids, and
// a few flat pictures piling into one band value.
std::vector<Photo> mixed_photos(std::size_t n) {
  std::mt19937_64 rng(2024);
  std::vector<Photo> photos(n);
  std::vector<std::string> made;
  for (std::size_t i = 0; i < n; ++i) {
    Photo& p = photos[i];
    const auto roll = rng() % 100;
    // The source may itself be a copy, so copies can form chains whose ends are further apart than
    // the limit. The first photo has no source and falls through to the next branches.
    if (roll < 10 && !made.empty()) {
      std::string h = made[rng() % made.size()];
      const int bits = 8 + static_cast<int>(rng() % 30);  // some within reach, some not
      for (int b = 0; b < bits; ++b) h = flipped(h, {static_cast<int>(rng() % 256)});
      p.phash = h;
    } else if (roll < 13) {
      // About 3 in 100 photos take this branch: near 150 of 5000 against a cap of 60, so that
      // bucket is skipped there.
      std::string h = random_hash(rng);
      h[6] = h[7] = '\0';  // a flat picture: band 3 piles up
      p.phash = h;
    } else if (roll < 15) {
      p.phash = random_hash(rng, 31);
    } else {
      p.phash = random_hash(rng);
    }
    made.push_back(*p.phash);
    if (roll % 4 == 0) {
      // Cameras 0 and 3 both get Make0 but different models, so the make alone must not join their
      // shots.
      const auto cam = rng() % 5;
      p.make = "Make" + std::to_string(cam % 3);
      p.model = "M" + std::to_string(cam);
      // Counts seconds from 10:00:00, from 1000 to 4999, which gives 10:16:40 to 11:23:19. For
      // 3725 the parts are 1, 2 and 5, written as 11:02:05; the padding keeps minutes and seconds
      // at two digits.
      const auto sec = 1000 + (rng() % 4000);
      p.exif_dto = "2020-05-0" + std::to_string(1 + rng() % 2) + " 1" + std::to_string(sec / 3600 % 10) + ":" +
                   std::string(sec / 60 % 60 < 10 ? "0" : "") + std::to_string(sec / 60 % 60) + ":" +
                   std::string(sec % 60 < 10 ? "0" : "") + std::to_string(sec % 60);
      if (rng() % 2) {
        p.width = 4000;
        p.height = static_cast<std::uint32_t>(3000 + rng() % 2);
      }
    }
    if (rng() % 50 == 0) p.burst_id = "burst" + std::to_string(rng() % 40);
  }
  return photos;
}

TEST(FindSimilar, TheSameWhateverTheThreads) {
  const auto photos = mixed_photos(5000);
  const SimilarGroups one = run(photos, nullptr, nullptr, 60);
  EXPECT_GT(one.clusters.size(), 100u);
  EXPECT_GT(one.hash_pairs, 100u);
  EXPECT_GT(one.burst_links, 50u);
  for (std::size_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    ThreadPool pool("similar-test", threads);
    EXPECT_EQ(run(photos, &pool, nullptr, 60), one);
  }
}

TEST(FindSimilar, HashClustersAreTheComponentsOfClosePairsSharingABand) {
  // Reference: every pair measured directly, linked when within the limit
  // and sharing a band value whose bucket is searched.
  auto photos = mixed_photos(1500);
  // Rebuilding each photo from its hash drops cameras, times and burst ids, so that every link in
  // the result comes from hashes.
  for (Photo& p : photos) p = hashed(p.phash.value_or(""));
  constexpr std::uint64_t kCap = 20;
  const SimilarGroups got = run(photos, nullptr, nullptr, kCap);

  const std::size_t n = photos.size();
  // The band number is part of the key, so the same two bytes in different bands count as
  // different buckets.
  auto band = [&](std::size_t i, int b) {
    return std::make_pair(b, (*photos[i].phash).substr(static_cast<std::size_t>(2 * b), 2));
  };
  // Sizes are counted in full before any pair is tested, because a bucket over the cap links none
  // of its photos.
  std::map<std::pair<int, std::string>, std::size_t> bucket_size;
  for (std::size_t i = 0; i < n; ++i)
    if (photos[i].phash->size() == 32)
      for (int b = 0; b < 16; ++b) ++bucket_size[band(i, b)];
  std::vector<std::uint32_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0u);
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::string& x = *photos[i].phash;
      const std::string& y = *photos[j].phash;
      if (x.size() != 32 || y.size() != 32) continue;
      int bits = 0;
      for (std::size_t k = 0; k < 32; ++k) bits += std::popcount(static_cast<unsigned char>(x[k] ^ y[k]));
      if (bits > static_cast<int>(kHammingMax)) continue;
      bool shared = false;
      for (int b = 0; b < 16; ++b) shared |= band(i, b) == band(j, b) && bucket_size[band(i, b)] <= kCap;
      if (!shared) continue;
      const auto ri = find(static_cast<std::uint32_t>(i)), rj = find(static_cast<std::uint32_t>(j));
      // The smaller root wins, so a set's root is its smallest member. The map below then lists
      // sets by first member and fills them in ascending order, the order find_similar must
      // return.
      parent[std::max(ri, rj)] = std::min(ri, rj);
    }
  }
  std::map<std::uint32_t, std::vector<std::uint32_t>> sets;
  for (std::uint32_t i = 0; i < n; ++i) sets[find(i)].push_back(i);
  Clusters want;
  for (auto& [root, members] : sets)
    if (members.size() >= 2) want.push_back(members);
  ASSERT_GT(want.size(), 20u);
  EXPECT_EQ(got.clusters, want);
  // Each counted pair merges two sets, so n photos that end in k sets took n - k pairs; photos
  // left alone are sets too.
  EXPECT_EQ(got.hash_pairs, n - sets.size());
}

// The calling thread must be able to do the whole search itself: waiting for helpers that never
// run would hang here.
TEST(FindSimilar, FinishesOnAPoolThatRunsNothing) {
  const auto photos = mixed_photos(800);
  const SimilarGroups want = run(photos);
  {
    ThreadPool cancelled("similar-test", 4);
    cancelled.cancel();  // queued helpers are dropped unrun
    EXPECT_EQ(run(photos, &cancelled), want);
  }
  {
    ThreadPool closed("similar-test", 4);
    closed.shutdown();  // helpers are refused
    EXPECT_EQ(run(photos, &closed), want);
  }
}

TEST(FindSimilar, MayBeCalledFromAWorkerOfItsPool) {
  const auto photos = mixed_photos(800);
  const SimilarGroups want = run(photos);
  std::promise<SimilarGroups> result;
  auto got = result.get_future();
  // The other worker is busy until the search is over, so helpers queue
  // behind it and the calling worker must do every band itself.
  std::promise<void> searched;
  ThreadPool pool("similar-test", 2);  // joined before the promises go
  ASSERT_TRUE(pool.submit([done = searched.get_future()](std::stop_token) mutable { done.wait(); }));
  ASSERT_TRUE(pool.submit([&](std::stop_token) {
    result.set_value(run(photos, &pool));
    searched.set_value();
  }));
  // If the search waited for a queued helper, neither worker could go on: the first waits for
  // searched, which is set after the search. The limited wait reports this.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(got.get(), want);
}

}  // namespace
}  // namespace pm::analysis
