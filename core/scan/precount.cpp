#include "core/scan/precount.hpp"

#include <algorithm>

#include "core/hashio/hashio.hpp"
#include "core/zip/reader.hpp"

namespace pm::scan {

std::uint32_t count_size(SizeCounts& counts, std::uint64_t size) {
  auto [it, inserted] = counts.try_emplace(size, 1);
  if (!inserted) it->second = std::min<std::uint32_t>(it->second + 1, 2);
  return it->second;
}

void merge_size_counts(SizeCounts& into, const SizeCounts& from) {
  for (const auto& [size, n] : from) {
    auto [it, inserted] = into.try_emplace(size, std::min<std::uint32_t>(n, 2));
    if (!inserted) it->second = std::min<std::uint64_t>(std::uint64_t{it->second} + n, 2);
  }
}

std::optional<std::vector<ZipMember>> list_zip_members(const std::filesystem::path& path,
                                                       const CountsForSize& counts_for_size, Totals& totals,
                                                       SizeCounts& counts) {
  auto fd = hashio::open_for_reading(path);
  if (!fd) {
    totals.add(1, 0);
    return std::nullopt;
  }
  auto archive = zip::Archive::open(fd->get());
  if (!archive) {
    totals.add(1, 0);
    return std::nullopt;
  }
  std::vector<ZipMember> members;
  members.reserve(archive->members().size());
  for (const zip::Member& m : archive->members()) {
    if (m.is_folder()) continue;
    totals.add(1, m.size);
    if (counts_for_size && counts_for_size(m.name)) count_size(counts, m.size);
    members.push_back({m.name, m.size});
  }
  return members;
}

}  // namespace pm::scan
