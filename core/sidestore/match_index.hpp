// The near-duplicate probe index of one scan. Every decodable photo held
// whole in memory is entered with its perceptual hash and capture facts;
// photos likely to be compared later (close hashes, or same camera, capture
// second and size) are "partners", and the contents of both partners go to
// the side store, so the comparison need not read the sources again.
// Contents of the most recent photos without a partner stay in memory up to
// a byte limit, waiting for a partner to arrive.
//
// Thread safety: one mutex serialises the index; side-store appends happen
// after it is released, so slow disk writes never hold up other workers.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/sources/record.hpp"
#include "core/sidestore/sidestore.hpp"

namespace pm::sidestore {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct MatchProbe {
  bool has_camera = false;
  std::uint64_t camera_key = 0;  // first 8 bytes LE of BLAKE3(make, 0, model)
  bool has_time = false;
  std::int64_t time = 0;  // capture date-time as seconds, read as if UTC
  std::array<std::uint8_t, 32> phash{};
  hash::Digest blake3{};
  bool has_size = false;
  std::uint32_t width = 0, height = 0;  // upright
  bool has_identity = false;
  std::array<std::uint8_t, 16> pixel_identity{};
  bool stored = false;
};

// None unless the record's blake3 is 64 hex digits and its phash 32 bytes.
std::optional<MatchProbe> build_match_probe(const scan::ScannedFile& record);
// The same for a photo the job already knew before this scan.
std::optional<MatchProbe> build_match_probe(const Candidate& candidate);

struct MatchSettings {
  std::uint32_t hamming_max = 16;
  std::int64_t burst_secs = 2;
  std::uint64_t retain_limit = 128ull << 20;
};

struct MatchCounters {
  std::uint64_t probes = 0;
  std::uint64_t examined = 0;
  std::uint64_t accepted = 0;
  std::uint64_t own_queued = 0;
  std::uint64_t partners_queued = 0;
  std::uint64_t partners_gone = 0;
};

// The side store writer the index appends to: a SideStoreWriter in the
// scan, anything in tests.
using StorePut = std::function<void(const hash::Digest& key, std::span<const std::uint8_t> bytes)>;

class MatchIndex {
 public:
  // `store` may be empty (nothing is appended; the index still works).
  MatchIndex(MatchSettings settings, StorePut store);
  // Appends to `writer` (shared; may be null).
  MatchIndex(MatchSettings settings, std::shared_ptr<SideStoreWriter> writer);

  // Enters a photo with its whole content; may keep the content and may
  // append it and a partner's content to the side store.
  void enter(MatchProbe probe, const SharedBytes& content);
  // Enters a probe without content (a photo known from before): it can be
  // found as a candidate but has nothing to store.
  void enter_known(MatchProbe probe);

  MatchCounters counters() const;
  std::uint64_t retained_bytes() const;

 private:
  using ExactKey = std::tuple<std::uint64_t, std::int64_t, std::uint32_t, std::uint32_t>;
  std::uint32_t insert_locked(const MatchProbe& probe);

  const MatchSettings settings_;
  StorePut store_;
  mutable std::mutex mu_;
  std::vector<MatchProbe> probes_;
  std::array<std::unordered_map<std::uint16_t, std::vector<std::uint32_t>>, 16> buckets_;
  std::map<ExactKey, std::vector<std::uint32_t>> exact_;
  std::deque<std::pair<hash::Digest, SharedBytes>> retained_;
  std::uint64_t retained_bytes_ = 0;
  MatchCounters counters_;
};

}  // namespace pm::sidestore
