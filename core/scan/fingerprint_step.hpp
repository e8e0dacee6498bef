// The fingerprint step that read_media hands decodable photos to: the
// decode, perceptual hash and content signature, filling the record's
// width and height (where absent), decode_ok, phash and signature.
// Kept apart from media.cpp so the metadata reader links without the image
// decoders.
//
// FingerprintMemo keeps, for one scan, what the step and the full decode
// check gave for each content (by BLAKE3), so an exact copy met later in
// the same scan takes the stored results instead of decoding the same bytes
// again: both are functions of the bytes alone, so the copy's fields are the
// ones its own decode would give.
// Thread safety: as the fingerprint functions (the budget is shared); the
// memo carries its own lock.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/sources/record.hpp"

namespace pm {
class DecodeBudget;
}

namespace pm::read {

// A FingerprintStep for read_media, and the one the scan's fingerprint job
// uses. Without a budget nothing is decoded; a decode that gives no verdict
// or signature keeps the record's earlier ones.
void fingerprint_step(const scan::FileRead& read, DecodeBudget* budget, scan::ScannedFile& record);

// What fingerprinting one content gave.
struct MemoEntry {
  // After fingerprint_step.
  std::optional<std::uint32_t> width, height;
  std::optional<bool> decode_ok;
  std::optional<scan::Bytes> phash, signature;
  // After the full decode check, once one was made: the digest, or none
  // when the decode was refused.
  bool checked = false;
  std::optional<scan::Bytes> pixel_digest;

  std::uint64_t footprint() const;
};

// The results of the photos fingerprinted during one scan, by BLAKE3 text,
// oldest dropped first beyond a byte limit.
class FingerprintMemo {
 public:
  static constexpr std::uint64_t kDefaultLimit = 16ull << 20;
  explicit FingerprintMemo(std::uint64_t limit = kDefaultLimit) : limit_(limit) {}

  std::optional<MemoEntry> find(const std::string& blake3) const;
  // Stores or replaces the entry of `blake3`.
  void remember(const std::string& blake3, MemoEntry entry);
  std::uint64_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, MemoEntry> entries_;
  std::deque<std::string> order_;  // oldest first
  std::uint64_t bytes_ = 0;
  std::uint64_t limit_;
};

// Copies the step's fields of `entry` into `record` as fingerprint_step
// itself would have set them.
void apply_step_fields(const MemoEntry& entry, scan::ScannedFile& record);
// The step's fields of a record fingerprint_step has just filled.
MemoEntry step_fields(const scan::ScannedFile& record);

}  // namespace pm::read
