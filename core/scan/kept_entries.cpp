/*
 * Holds a listing as chunks beside running totals of their entries, and finds an index by binary
 * search over those totals. Both vectors grow in step, whether entries come singly or as a whole
 * folder.
 */
#include "core/scan/kept_entries.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace pm::scan {
namespace {

// Entries pushed one by one go into chunks of growing capacity, each kept
// full before the next is started.
constexpr std::size_t kFirstChunk = 64;
constexpr std::size_t kLargestChunk = 16384;

}  // namespace

// Both vectors are emptied together, so the source's size() is 0 afterwards.
KeptEntries::KeptEntries(KeptEntries&& other) noexcept
    : chunks_(std::exchange(other.chunks_, {})), ends_(std::exchange(other.ends_, {})) {}

KeptEntries& KeptEntries::operator=(KeptEntries&& other) noexcept {
  if (this != &other) {
    chunks_ = std::exchange(other.chunks_, {});
    ends_ = std::exchange(other.ends_, {});
  }
  return *this;
}

void KeptEntries::push_back(KeptEntry&& entry) {
  if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
    // Capacities run 64, 256, 1024, 4096, 16384; after a small appended chunk the next still gets
    // at least 64.
    const std::size_t capacity =
        chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity() * 4, kLargestChunk);
    Chunk chunk;
    chunk.reserve(std::max(capacity, kFirstChunk));
    chunks_.push_back(std::move(chunk));
    ends_.push_back(size());
  }
  chunks_.back().push_back(std::move(entry));  // within capacity: nothing moves
  ++ends_.back();
}

void KeptEntries::append(std::vector<KeptEntry>&& entries) {
  // An empty chunk would break iteration, which steps over one chunk boundary at a time.
  if (entries.empty()) return;
  const std::size_t end = size() + entries.size();
  chunks_.push_back(std::move(entries));
  ends_.push_back(end);
}

const KeptEntry& KeptEntries::operator[](std::size_t i) const {
  // With ends 64 and 320, index 64 falls in chunk 1 at position 0.
  const auto it = std::upper_bound(ends_.begin(), ends_.end(), i);
  if (it == ends_.end()) std::abort();  // out of range
  const std::size_t chunk = static_cast<std::size_t>(it - ends_.begin());
  const std::size_t start = chunk == 0 ? 0 : ends_[chunk - 1];
  return chunks_[chunk][i - start];
}

}  // namespace pm::scan
