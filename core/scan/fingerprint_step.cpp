/*
 * Decodes a photo into its record and keeps results by content, so an exact copy can be filled
 * without decoding. Results go from a record through step_fields into the memo's map, and back
 * through apply_step_fields into the copy's record. The map, the queue of keys and the byte total
 * change together under one lock.
 */
#include "core/scan/fingerprint_step.hpp"

#include "core/base/budget.hpp"
#include "core/image/signature.hpp"

namespace pm::read {

void fingerprint_step(const scan::FileRead& read, DecodeBudget* budget, scan::ScannedFile& rec) {
  if (budget == nullptr) return;
  PhotoFingerprints f;
  // Dimensions already known go in first, because width and height are written back below without
  // a check.
  f.width = rec.width;
  f.height = rec.height;
  f.orientation = rec.orientation;
  f.ends_with_eoi = rec.ends_with_eoi;
  fingerprint_photo(read.head, *budget, f);
  rec.width = f.width;
  rec.height = f.height;
  // A decode that gives no verdict or signature keeps what the record
  // already held.
  if (f.decode_ok) rec.decode_ok = f.decode_ok;
  if (f.phash) rec.phash = scan::Bytes(f.phash->begin(), f.phash->end());
  if (f.signature) rec.signature = std::move(*f.signature);
}

std::uint64_t MemoEntry::footprint() const {
  constexpr std::uint64_t kOverhead = 256;  // the key, the map node, the vectors' headers
  auto len = [](const std::optional<scan::Bytes>& b) -> std::uint64_t { return b ? b->size() : 0; };
  return kOverhead + len(phash) + len(signature) + len(pixel_digest);
}

std::optional<MemoEntry> FingerprintMemo::find(const std::string& blake3) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(blake3);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FingerprintMemo::remember(const std::string& blake3, MemoEntry entry) {
  const std::uint64_t size = entry.footprint();
  if (size > limit_) return;
  std::lock_guard lock(mu_);
  auto [it, fresh] = entries_.try_emplace(blake3);
  if (fresh) {
    order_.push_back(blake3);
  } else {
    // A replaced entry keeps its place in the queue; its old size comes off before the new one is
    // added.
    bytes_ -= it->second.footprint();
  }
  it->second = std::move(entry);
  bytes_ += size;
  // With a limit of 1000 and three entries of 400, the total of 1200 loses the oldest and stops at
  // 800.
  while (bytes_ > limit_ && !order_.empty()) {
    const auto old = entries_.find(order_.front());
    bytes_ -= old->second.footprint();
    entries_.erase(old);
    order_.pop_front();
  }
}

std::uint64_t FingerprintMemo::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void apply_step_fields(const MemoEntry& e, scan::ScannedFile& rec) {
  rec.width = e.width;
  rec.height = e.height;
  // Tests presence, not value: a stored false is copied too.
  if (e.decode_ok) rec.decode_ok = e.decode_ok;
  if (e.phash) rec.phash = e.phash;
  if (e.signature) rec.signature = e.signature;
}

MemoEntry step_fields(const scan::ScannedFile& rec) {
  MemoEntry e;
  e.width = rec.width;
  e.height = rec.height;
  e.decode_ok = rec.decode_ok;
  e.phash = rec.phash;
  e.signature = rec.signature;
  return e;
}

}  // namespace pm::read
