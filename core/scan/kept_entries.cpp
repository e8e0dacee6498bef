#include "core/scan/kept_entries.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace pm::scan {
namespace {

// Small listings stay in small blocks touched on the walking thread; a
// listing past the last small block continues in large ones touched ahead.
constexpr std::size_t kSmallBlocks[] = {64, 256, 1024, 4096};
constexpr std::size_t kLargeBlock = 16384;

KeptEntry* allocate(std::size_t capacity) {
  return static_cast<KeptEntry*>(::operator new(capacity * sizeof(KeptEntry)));
}

KeptEntry* allocate_touched(std::size_t capacity) {
  KeptEntry* p = allocate(capacity);
  std::memset(static_cast<void*>(p), 0, capacity * sizeof(KeptEntry));
  return p;
}

}  // namespace

KeptEntries::KeptEntries(KeptEntries&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      size_(std::exchange(other.size_, 0)),
      ahead_(std::move(other.ahead_)) {
  other.blocks_.clear();
}

KeptEntries& KeptEntries::operator=(KeptEntries&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    size_ = std::exchange(other.size_, 0);
    ahead_ = std::move(other.ahead_);
  }
  return *this;
}

KeptEntries::~KeptEntries() { release(); }

void KeptEntries::release() {
  finish();
  for (Block& b : blocks_) {
    std::destroy_n(b.data, b.size);
    ::operator delete(b.data);
  }
  blocks_.clear();
  size_ = 0;
}

void KeptEntries::finish() {
  for (std::future<KeptEntry*>& f : ahead_)
    if (f.valid()) ::operator delete(f.get());
}

void KeptEntries::push_back(KeptEntry&& entry) {
  if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) add_block();
  Block& b = blocks_.back();
  std::construct_at(b.data + b.size, std::move(entry));
  ++b.size;
  ++size_;
}

void KeptEntries::add_block() {
  const std::size_t n = blocks_.size();
  constexpr std::size_t small_count = std::size(kSmallBlocks);
  blocks_.reserve(n + 1);  // a block once allocated always finds its place
  Block b;
  b.capacity = n < small_count ? kSmallBlocks[n] : kLargeBlock;
  // A block still being touched is left for a later turn: waiting for it
  // would cost the walk more than touching a block of its own.
  for (std::future<KeptEntry*>& f : ahead_)
    if (!b.data && f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) b.data = f.get();
  if (!b.data) b.data = allocate(b.capacity);
  blocks_.push_back(b);
  // From the last small block on, the next blocks are being touched.
  if (n + 1 < small_count) return;
  for (std::future<KeptEntry*>& f : ahead_) {
    if (f.valid()) continue;
    try {
      f = std::async(std::launch::async, [] { return allocate_touched(kLargeBlock); });
    } catch (const std::system_error&) {
      // No thread to spare: blocks are touched by the walk when needed.
    }
  }
}

const KeptEntry& KeptEntries::operator[](std::size_t i) const {
  for (const Block& b : blocks_) {
    if (i < b.size) return b.data[i];
    i -= b.size;
  }
  std::abort();  // out of range
}

}  // namespace pm::scan
