// The pre-count's building blocks: size counts (which sizes occur more than
// once, so only those files need a full hash), saturating totals, and the
// listing of a zip archive's members from its central directory alone.
// Thread safety: none of these share state; each pre-count thread owns its
// counts and totals.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pm::scan {

// File size -> 1 (seen once) or 2 (seen twice or more).
using SizeCounts = std::unordered_map<std::uint64_t, std::uint32_t>;

// Adds one sighting of `size`; gives the new count (1 or 2).
std::uint32_t count_size(SizeCounts& counts, std::uint64_t size);

// Adds `from` into `into`, each count kept at most 2.
void merge_size_counts(SizeCounts& into, const SizeCounts& from);

// a + b, held at 2^64-1 instead of wrapping: declared sizes of archives are
// not to be trusted to add up.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  void add(std::uint64_t more_files, std::uint64_t more_bytes) {
    files = saturating_add(files, more_files);
    bytes = saturating_add(bytes, more_bytes);
  }
};

// One member of a zip archive as listed: its name as the zip reader gives
// it (UTF-8 as stored, else decoded as code page 437) and its declared
// uncompressed size.
struct ZipMember {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const ZipMember&) const = default;
};

// Whether a member (by its full name) is media or a sidecar, whose sizes
// enter the size counts.
using CountsForSize = std::function<bool(std::string_view full_name)>;

// Lists the archive at `path` through its central directory; nothing is
// decompressed. Folder members (names ending in "/" or "\") are skipped;
// every other member adds 1 file and its size to `totals`, and its size to
// `counts` when `counts_for_size` says so. An archive that cannot be opened
// or read adds 1 file and 0 bytes and gives nothing (the error is met again
// when the scan opens it).
std::optional<std::vector<ZipMember>> list_zip_members(const std::filesystem::path& path,
                                                       const CountsForSize& counts_for_size, Totals& totals,
                                                       SizeCounts& counts);

}  // namespace pm::scan
