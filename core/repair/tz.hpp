// Time zones: the IANA zone at a position on Earth, from boundary data
// embedded in the binary, and a zone's offset at a wall-clock time or at a
// UTC instant, from the system's time-zone database.
// Thread safety: the boundary index is loaded once, on first use, and then
// only read; every function may be called from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm::repair {

// The zone at a position: none outside -90..90 / -180..180, for a value that
// is not finite, at exactly (0, 0), where the boundaries give no zone, or for
// a name the time-zone database does not know.
std::optional<std::string> zone_name_at(double latitude, double longitude);

// The zone's total offset (standard plus daylight saving) in seconds at a
// local wall-clock time given as seconds since 1970-01-01 00:00 of that wall
// clock; none for an unknown zone.
std::optional<std::int64_t> zone_offset_at_local(std::string_view zone, std::int64_t local_seconds);

// The same at a UTC instant (seconds since the epoch).
std::optional<std::int64_t> zone_offset_at_utc(std::string_view zone, std::int64_t utc_seconds);

// The boundary index: a quadtree over the Earth whose leaves hold the open
// sea, one zone, or zone borders clipped to the leaf's cell (layout told in
// tools/tzbounds/build.mjs, which writes it). Every offset, count and index
// in it is checked when it is opened, so a damaged index is refused whole.
class ZoneIndex {
 public:
  // Checks `bytes` (borrowed: they must outlive the index). Fails, naming the
  // fault, on any inconsistency.
  [[nodiscard]] static Result<ZoneIndex> open(std::span<const std::uint8_t> bytes);

  // The zone the boundary data gives at a position: a zone of the data, or
  // the open sea's "Etc/GMT±N" by longitude; empty for a latitude outside
  // -90..90, a longitude outside -180..180 or NaN. The view points into the
  // index or into static text.
  std::string_view find(double latitude, double longitude) const;

  // The same as a zone id below id_count(): the index's own zones first,
  // then the open sea's; name_of gives its name (empty for no id).
  std::uint32_t find_id(double latitude, double longitude) const;
  std::uint32_t id_count() const;
  std::string_view name_of(std::uint32_t id) const;

 private:
  ZoneIndex() = default;
  std::optional<std::size_t> zone_in_leaf(std::uint32_t offset, double x, double y) const;
  std::string_view zone_name(std::uint32_t zone) const;
  void build_jump_table();

  // The tree's first levels flattened into a grid of kJumpSide x kJumpSide
  // cells: the node a descent reaches there and its depth (shallower for a
  // leaf above the grid), and the exact split values of the rows and columns.
  static constexpr int kJumpDepth = 8, kJumpSide = 1 << kJumpDepth;
  std::vector<std::uint32_t> jump_node_;
  std::vector<std::uint8_t> jump_depth_;
  std::vector<double> row_split_, col_split_;  // kJumpSide + 1 each

  std::span<const std::uint8_t> names_;   // ends, then the text
  std::span<const std::uint8_t> nodes_;
  std::span<const std::uint8_t> leaves_;
  std::uint32_t zone_count_ = 0;
};

// The index linked into the binary, as its raw bytes.
std::span<const std::uint8_t> embedded_zone_index_bytes();

}  // namespace pm::repair
