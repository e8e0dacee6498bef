// Storage for many small texts that live exactly as long as one owner: a
// list of a million records keeps its names, dates and hashes here instead
// of in a million separate heap blocks. Views handed out stay valid, and
// never move, until the pool dies (moving the pool keeps them valid too).
// Thread safety: one thread at a time; the views may be read by any thread
// once filling is done.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pm {

// An optional view in 16 bytes: absent is a null data pointer, so a present
// empty text and an absent one stay apart.
class OptText {
 public:
  OptText() = default;
  OptText(std::nullopt_t) {}
  // `text` must have a non-null data pointer (TextPool's views do).
  explicit OptText(std::string_view text) : view_(text) {}

  bool has_value() const { return view_.data() != nullptr; }
  explicit operator bool() const { return has_value(); }
  std::string_view operator*() const { return view_; }
  const std::string_view* operator->() const { return &view_; }
  std::string_view value_or(std::string_view fallback) const { return has_value() ? view_ : fallback; }
  std::optional<std::string_view> opt() const {
    return has_value() ? std::optional<std::string_view>(view_) : std::nullopt;
  }

  friend bool operator==(const OptText& a, const OptText& b) {
    return a.has_value() == b.has_value() && a.view_ == b.view_;
  }
  friend bool operator==(const OptText& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::string_view view_;
};

class TextPool {
 public:
  TextPool() = default;
  TextPool(TextPool&&) noexcept = default;
  TextPool& operator=(TextPool&&) noexcept = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // A copy of `bytes` held by the pool; never a null data pointer, even
  // for the empty text.
  std::string_view add(std::string_view bytes);
  // As `add`, one copy per distinct text (for values that repeat: source
  // paths, makes, models, albums, extensions).
  std::string_view intern(std::string_view bytes);

  // Bytes of the blocks the pool holds (texts and slack, not the intern
  // index).
  std::size_t bytes_held() const { return held_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t held_ = 0;
  std::unordered_set<std::string_view> interned_;
};

}  // namespace pm
