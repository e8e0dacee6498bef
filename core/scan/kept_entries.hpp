// The kept listing of one source root: its walked entries in walk order, as
// the pre-count hands them to the scan.
// Thread safety: none; one owner at a time (the block touched ahead is
// handed over through a future).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sources/walk.hpp"

namespace pm::scan {

// One member of a zip archive as listed: its name as the zip reader gives
// it (UTF-8 as stored, else decoded as code page 437) and its declared
// uncompressed size.
struct ZipMember {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const ZipMember&) const = default;
};

// A walked entry as kept in a listing, with the members of a readable
// archive.
struct KeptEntry {
  std::optional<sources::FileIdentity> identity;
  sources::EntryClass cls;
  std::string rel_path;
  std::string ext;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::optional<std::vector<ZipMember>> members;
};

// Entries in blocks that never move, so growing copies nothing. Once a
// listing is large, the next blocks are allocated and their pages touched
// on other threads while the current one fills: on virtual machines the first
// touch of each fresh page costs tens of microseconds, more than keeping
// all the entries it holds, and a page touched once is cheap for every
// thread after.
class KeptEntries {
  struct Block {
    KeptEntry* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = KeptEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const KeptEntry*;
    using reference = const KeptEntry&;

    const_iterator() = default;
    reference operator*() const { return block_->data[pos_]; }
    pointer operator->() const { return block_->data + pos_; }
    const_iterator& operator++() {
      if (++pos_ == block_->size) ++block_, pos_ = 0;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class KeptEntries;
    const_iterator(const Block* block, std::size_t pos) : block_(block), pos_(pos) {}
    const Block* block_ = nullptr;
    std::size_t pos_ = 0;
  };

  KeptEntries() = default;
  KeptEntries(KeptEntries&& other) noexcept;
  KeptEntries& operator=(KeptEntries&& other) noexcept;
  KeptEntries(const KeptEntries&) = delete;
  KeptEntries& operator=(const KeptEntries&) = delete;
  ~KeptEntries();

  void push_back(KeptEntry&& entry);
  // Lets go of a block touched ahead and not needed: the listing is complete.
  void finish();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Finds the block holding `i` (blocks are few).
  const KeptEntry& operator[](std::size_t i) const;
  const_iterator begin() const { return {blocks_.data(), 0}; }
  const_iterator end() const { return {blocks_.data() + blocks_.size(), 0}; }

 private:
  void add_block();
  void release();

  std::vector<Block> blocks_;
  std::size_t size_ = 0;
  // The next large blocks, being touched: two keep up with the walk.
  std::array<std::future<KeptEntry*>, 2> ahead_;
};

}  // namespace pm::scan
