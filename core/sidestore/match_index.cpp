/*
 * Decides which photo contents are worth handing to the store. A new probe is looked up by hash
 * word and by exact capture facts, the hits are filtered, and the contents of accepted pairs are
 * queued. Only then does the probe join the index, so it cannot meet itself. Queued contents are
 * passed to the store after the lock is released.
 */
#include "core/sidestore/match_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/dates/date_time.hpp"
#include "core/image/verdict.hpp"

namespace pm::sidestore {
namespace {

// Longer buckets are skipped, which bounds the work for words shared by many photos; a pair can
// still meet through another word or the exact key.
constexpr std::size_t kMaxBucketScan = 2000;

std::uint16_t word(const std::array<std::uint8_t, 32>& phash, int i) {
  return static_cast<std::uint16_t>(phash[2 * i] | (phash[2 * i + 1] << 8));
}

std::uint32_t distance(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  std::uint32_t d = 0;
  for (std::size_t i = 0; i < 32; ++i) d += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return d;
}

// The zero byte between the two texts keeps "ab" + "c" apart from "a" + "bc".
std::uint64_t camera_key(std::string_view make, std::string_view model) {
  hash::Blake3 h;
  h.update(make);
  h.update(std::string_view("\0", 1));
  h.update(model);
  const hash::Digest d = h.digest();
  std::uint64_t k = 0;
  // Runs from byte 7 down, so d[0] ends up in the lowest byte.
  for (int i = 7; i >= 0; --i) k = (k << 8) | d[i];
  return k;
}

// Borrowed view of one photo's facts, so that both build_match_probe overloads pass through the
// same rules in build. It must not outlive the record it points into.
struct ProbeFacts {
  std::string_view blake3;
  std::span<const std::uint8_t> phash;
  const std::optional<std::string>* make;
  const std::optional<std::string>* model;
  const std::optional<std::string>* exif_dto;
  std::optional<std::int64_t> width, height, orientation;
  std::optional<std::span<const std::uint8_t>> pixel_digest;
};

std::optional<MatchProbe> build(const ProbeFacts& f) {
  auto digest = hash::digest_from_hex(f.blake3);
  if (f.blake3.size() != 64 || !digest || f.phash.size() != 32) return std::nullopt;
  MatchProbe p;
  p.blake3 = *digest;
  std::copy(f.phash.begin(), f.phash.end(), p.phash.begin());
  // A make without a model still counts as a camera, hashed with an empty model; a model alone
  // does not.
  if (f.make->has_value()) {
    p.has_camera = true;
    p.camera_key = camera_key(**f.make, f.model->has_value() ? std::string_view(**f.model) : std::string_view());
  }
  if (f.exif_dto->has_value()) {
    // A date that cannot be parsed leaves has_time false, and the probe remains usable through its
    // hash.
    if (auto t = dates::parse_stored_date_time(**f.exif_dto)) {
      p.has_time = true;
      p.time = dates::to_unix(*t);
    }
  }
  // The range is checked before narrowing, since a value above 32 bits would otherwise be cut to a
  // wrong size.
  if (f.width && f.height && *f.width >= 0 && *f.height >= 0 && *f.width <= UINT32_MAX && *f.height <= UINT32_MAX) {
    p.has_size = true;
    p.width = static_cast<std::uint32_t>(*f.width);
    p.height = static_cast<std::uint32_t>(*f.height);
    // Orientations 5 to 8 swap the axes, so a 4000x3000 photo with orientation 6 is entered as
    // 3000x4000.
    if (f.orientation && *f.orientation >= 5 && *f.orientation <= 8) std::swap(p.width, p.height);
  }
  if (f.pixel_digest) {
    if (auto pd = parse_pixel_digest(*f.pixel_digest)) {
      p.has_identity = true;
      p.pixel_identity = pixel_identity(*pd);
    }
  }
  return p;
}

std::optional<std::int64_t> opt64(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

}  // namespace

std::optional<MatchProbe> build_match_probe(const scan::ScannedFile& r) {
  if (!r.blake3 || !r.phash) return std::nullopt;
  ProbeFacts f{*r.blake3, *r.phash, &r.make, &r.model, &r.exif_dto, opt64(r.width), opt64(r.height),
               opt64(r.orientation), std::nullopt};
  if (r.pixel_digest) f.pixel_digest = std::span<const std::uint8_t>(*r.pixel_digest);
  return build(f);
}

std::optional<MatchProbe> build_match_probe(const Candidate& c) {
  const std::span<const std::uint8_t> phash(reinterpret_cast<const std::uint8_t*>(c.phash.data()), c.phash.size());
  ProbeFacts f{c.blake3, phash, &c.make, &c.model, &c.exif_dto, c.width, c.height, c.orientation, std::nullopt};
  if (c.pixel_digest)
    f.pixel_digest = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.pixel_digest->data()),
                                                   c.pixel_digest->size());
  return build(f);
}

MatchIndex::MatchIndex(MatchSettings settings, StorePut store) : settings_(settings), store_(std::move(store)) {}

MatchIndex::MatchIndex(MatchSettings settings, std::shared_ptr<SideStoreWriter> writer) : settings_(settings) {
  // The lambda shares ownership, so the writer lives at least as long as this index; a null writer
  // leaves store_ empty.
  if (writer)
    store_ = [writer](const hash::Digest& key, std::span<const std::uint8_t> bytes) { writer->put(key, bytes); };
}

// The caller must hold mu_. The index is read before the push_back, so buckets and exact map refer
// to the probe's final position.
std::uint32_t MatchIndex::insert_locked(const MatchProbe& probe) {
  const auto index = static_cast<std::uint32_t>(probes_.size());
  for (int i = 0; i < 16; ++i) buckets_[i][word(probe.phash, i)].push_back(index);
  if (probe.has_camera && probe.has_time && probe.has_size)
    exact_[{probe.camera_key, probe.time, probe.width, probe.height}].push_back(index);
  probes_.push_back(probe);
  return index;
}

void MatchIndex::enter_known(MatchProbe probe) {
  std::lock_guard lock(mu_);
  insert_locked(probe);
}

void MatchIndex::enter(MatchProbe probe, const SharedBytes& content) {
  std::vector<std::pair<hash::Digest, SharedBytes>> queued;
  {
    std::lock_guard lock(mu_);
    ++counters_.probes;
    std::vector<std::uint32_t> candidates;
    // Hashes that differ in at most 15 bits agree in at least one of the 16 words, so they share a
    // bucket.
    for (int i = 0; i < 16; ++i) {
      auto it = buckets_[i].find(word(probe.phash, i));
      if (it == buckets_[i].end() || it->second.size() > kMaxBucketScan) continue;
      for (std::uint32_t c : it->second)
        if (distance(probe.phash, probes_[c].phash) <= settings_.hamming_max) candidates.push_back(c);
    }
    // These hits join whatever their hash distance is.
    if (probe.has_camera && probe.has_time && probe.has_size) {
      auto it = exact_.find({probe.camera_key, probe.time, probe.width, probe.height});
      if (it != exact_.end()) candidates.insert(candidates.end(), it->second.begin(), it->second.end());
    }
    // One probe can turn up through several words and the exact key; after this it is examined
    // once.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    bool partnered = false;
    for (std::uint32_t ci : candidates) {
      MatchProbe& c = probes_[ci];
      ++counters_.examined;
      // Identical bytes, or below identical pixels, do not make a partner.
      if (c.blake3 == probe.blake3) continue;
      if (c.has_identity && probe.has_identity && c.pixel_identity == probe.pixel_identity) continue;
      // Shots from one camera close in time are taken as a burst, not as partners. With burst_secs
      // 2, times 10 and 12 are skipped, while 10 and 13 go on, as do two shots in the same second.
      if (c.has_camera && probe.has_camera && c.has_time && probe.has_time && c.time != probe.time &&
          c.camera_key == probe.camera_key && std::llabs(c.time - probe.time) <= settings_.burst_secs)
        continue;
      if (c.has_size && probe.has_size && (c.width != probe.width || c.height != probe.height)) {
        // Guards the divisions below.
        if (c.height == 0 || probe.height == 0) continue;
        // Different sizes pass when the shapes agree: 4000x3000 and 2000x1500 differ by 0, while
        // 4000x3000 and 1920x1080 differ by about 0.44 and are dropped.
        const double diff = std::fabs(double(c.width) / c.height - double(probe.width) / probe.height);
        if (!(diff <= 0.01)) continue;
      }
      ++counters_.accepted;
      partnered = true;
      // Several probes may carry the same digest, so the queue is searched as well as the stored
      // flag.
      const bool queued_now = std::any_of(queued.begin(), queued.end(), [&](auto& q) { return q.first == c.blake3; });
      if (c.stored || queued_now) continue;
      auto held = std::find_if(retained_.begin(), retained_.end(), [&](auto& r) { return r.first == c.blake3; });
      if (held != retained_.end()) {
        queued.emplace_back(c.blake3, held->second);
        // Set when queued, not when written. The reference c points into probes_ and must not be
        // used after insert_locked, which may reallocate.
        c.stored = true;
        ++counters_.partners_queued;
      } else {
        // Content was evicted, too large to retain, or never held, as for a photo from
        // enter_known.
        ++counters_.partners_gone;
      }
    }
    if (partnered) {
      ++counters_.own_queued;
      // Must precede insert_locked, which copies the probe.
      probe.stored = true;
      queued.emplace_back(probe.blake3, content);
    }
    insert_locked(probe);
    if (!partnered && content && content->size() <= settings_.retain_limit) {
      retained_.emplace_back(probe.blake3, content);
      retained_bytes_ += content->size();
      // The new content fits the limit by itself, so the loop stops at the latest when only that
      // is left. With a limit of 128 MiB, 100 held and 40 added, the older entry goes and 40
      // remain.
      while (retained_bytes_ > settings_.retain_limit) {
        retained_bytes_ -= retained_.front().second->size();
        retained_.pop_front();
      }
    }
  }
  if (!store_) return;
  // The shared pointers keep these bytes alive even if another thread evicts them from retained_
  // meanwhile.
  for (auto& [key, bytes] : queued)
    if (bytes) store_(key, *bytes);
}

MatchCounters MatchIndex::counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

std::uint64_t MatchIndex::retained_bytes() const {
  std::lock_guard lock(mu_);
  return retained_bytes_;
}

}  // namespace pm::sidestore
