#include "core/scan/kept_entries.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <utility>

namespace pm::scan {
namespace {

// Every field differs from entry to entry, long names live on the heap,
// and some entries carry archive members: a block boundary that loses,
// repeats or reorders an entry, or moves one half-way, shows.
KeptEntry entry(std::size_t i) {
  KeptEntry e;
  if (i % 3 != 0) e.identity = sources::FileIdentity{i % 7, 1000 + i};
  e.cls = i % 5 == 0 ? sources::EntryClass::skip(fmt::format("reason {}", i))
                     : sources::EntryClass::of_media(i % 2 ? sources::MediaKind::video : sources::MediaKind::photo);
  e.rel_path = i % 4 == 0 ? fmt::format("a folder with a long name/IMG_{:06}.jpg", i) : fmt::format("f{}", i);
  e.ext = i % 2 ? "mov" : "jpg";
  e.size = i * 37;
  e.mtime = static_cast<std::int64_t>(i) - 500;
  if (i % 1000 == 7) e.members = std::vector<ZipMember>{{fmt::format("m{}", i), i}, {"n", 1}};
  return e;
}

bool same(const KeptEntry& a, const KeptEntry& b) {
  return a.identity == b.identity && a.cls == b.cls && a.rel_path == b.rel_path && a.ext == b.ext &&
         a.size == b.size && a.mtime == b.mtime && a.members == b.members;
}

// Sizes around the small blocks' edges and across several large blocks.
TEST(KeptEntries, KeepsEveryEntryInOrderAcrossBlocks) {
  for (const std::size_t n : {0u, 1u, 64u, 65u, 320u, 5440u, 5441u, 21824u, 40000u}) {
    SCOPED_TRACE(n);
    KeptEntries kept;
    for (std::size_t i = 0; i < n; ++i) kept.push_back(entry(i));
    ASSERT_EQ(kept.size(), n);
    EXPECT_EQ(kept.empty(), n == 0);
    std::size_t i = 0;
    for (const KeptEntry& e : kept) {
      ASSERT_TRUE(same(e, entry(i))) << "entry " << i;
      ++i;
    }
    EXPECT_EQ(i, n);
    for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      if (at >= n) continue;
      EXPECT_TRUE(same(kept[at], entry(at))) << "entry " << at;
    }
  }
}

// Folders joined whole, empty ones among them, and entries pushed one by
// one keep their order; moving a listing (into the pre-count's result)
// keeps its entries and leaves the source empty.
TEST(KeptEntries, JoinsFoldersWholeAndMovesWhole) {
  KeptEntries kept;
  std::size_t next = 0;
  for (const std::size_t folder : {0u, 3u, 200u, 0u, 1u, 70u, 5000u}) {
    std::vector<KeptEntry> chunk;
    for (std::size_t i = 0; i < folder; ++i) chunk.push_back(entry(next++));
    kept.append(std::move(chunk));
    kept.push_back(entry(next++));
  }
  KeptEntries moved(std::move(kept));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(kept.begin(), kept.end());
  for (std::size_t i = 0; i < 20000; ++i) moved.push_back(entry(next++));
  KeptEntries assigned;
  assigned.push_back(entry(99));
  assigned = std::move(moved);
  ASSERT_EQ(assigned.size(), next);
  std::size_t i = 0;
  for (const KeptEntry& e : assigned) ASSERT_TRUE(same(e, entry(i++))) << "entry " << i - 1;
  EXPECT_EQ(i, next);
  for (const std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{205}, next / 2, next - 1})
    EXPECT_TRUE(same(assigned[at], entry(at))) << "entry " << at;
}

}  // namespace
}  // namespace pm::scan
