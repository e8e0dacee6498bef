// The kept listing of one source root: its walked entries in walk order, as
// the pre-count hands them to the scan.
// Thread safety: none; one owner at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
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

// Entries in chunks that never move, so growing copies nothing. A folder's
// entries, prepared on the thread that listed it, join the listing as one
// chunk: the listing's memory is written by the listing threads, not by the
// one thread that puts the folders in order.
class KeptEntries {
  using Chunk = std::vector<KeptEntry>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = KeptEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const KeptEntry*;
    using reference = const KeptEntry&;

    const_iterator() = default;
    reference operator*() const { return (*chunk_)[pos_]; }
    pointer operator->() const { return chunk_->data() + pos_; }
    const_iterator& operator++() {
      if (++pos_ == chunk_->size()) ++chunk_, pos_ = 0;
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
    const_iterator(const Chunk* chunk, std::size_t pos) : chunk_(chunk), pos_(pos) {}
    const Chunk* chunk_ = nullptr;
    std::size_t pos_ = 0;
  };

  KeptEntries() = default;
  KeptEntries(KeptEntries&& other) noexcept;
  KeptEntries& operator=(KeptEntries&& other) noexcept;
  KeptEntries(const KeptEntries&) = delete;
  KeptEntries& operator=(const KeptEntries&) = delete;

  void push_back(KeptEntry&& entry);
  // Adds `entries` after every entry so far, keeping their memory.
  void append(std::vector<KeptEntry>&& entries);

  std::size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  bool empty() const { return ends_.empty(); }
  const KeptEntry& operator[](std::size_t i) const;
  const_iterator begin() const { return {chunks_.data(), 0}; }
  const_iterator end() const { return {chunks_.data() + chunks_.size(), 0}; }

 private:
  std::vector<Chunk> chunks_;        // none empty
  std::vector<std::size_t> ends_;  // entries up to the end of each chunk
};

}  // namespace pm::scan
