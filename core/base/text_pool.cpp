#include "core/base/text_pool.hpp"

#include <cstring>

namespace pm {

std::string_view TextPool::add(std::string_view bytes) {
  static constexpr char kEmpty[1] = {0};
  if (bytes.empty()) return std::string_view(kEmpty, 0);
  if (bytes.size() > left_) {
    // A text larger than a quarter block gets a block of its own, so one
    // long caption does not waste the rest of the current block.
    if (bytes.size() > kBlock / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes.size()));
      held_ += bytes.size();
      std::memcpy(blocks_.back().get(), bytes.data(), bytes.size());
      return std::string_view(blocks_.back().get(), bytes.size());
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    held_ += kBlock;
    next_ = blocks_.back().get();
    left_ = kBlock;
  }
  std::memcpy(next_, bytes.data(), bytes.size());
  std::string_view out(next_, bytes.size());
  next_ += bytes.size();
  left_ -= bytes.size();
  return out;
}

std::string_view TextPool::intern(std::string_view bytes) {
  if (auto it = interned_.find(bytes); it != interned_.end()) return *it;
  auto stored = add(bytes);
  interned_.insert(stored);
  return stored;
}

}  // namespace pm
