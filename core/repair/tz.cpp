// The boundary index mirrors the data it was built from down to its
// arithmetic: cells split at the mean of their edges computed in doubles, a
// point on a split line goes north or east, positions are clamped short of
// the poles and of the antimeridian, and a point outside every zone takes the
// open sea's zone by longitude. So a lookup gives the answer of the data's
// own library wherever the 20 m simplification of the borders does not
// decide it.
#include "core/repair/tz.hpp"

// Debian's libdate-tz reads the system's compiled zone files; the header
// must be told so, or its inline parts expect the text database.
#define USE_OS_TZDB 1
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" const std::uint8_t pm_tz_index_data[];
extern "C" const std::uint8_t pm_tz_index_end[];

namespace pm::repair {
namespace {

constexpr char kMagic[8] = {'P', 'M', 'T', 'Z', 'I', 'D', 'X', '1'};
constexpr std::size_t kHeaderSize = 36;
constexpr std::uint32_t kSplit = 0, kSea = 1, kZone = 2, kRings = 3;
constexpr std::uint32_t kMaxLeafZones = 64;  // parity kept in one 64-bit mask
constexpr std::uint32_t kMaxGridBits = 24;

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Reads varints of a leaf; stops for good, with ok() false, at the first
// read past the end or an encoding longer than 32 bits.
class Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::size_t at) : bytes_(bytes), at_(at), ok_(at < bytes.size()) {}
  bool ok() const { return ok_; }
  std::uint32_t byte() {
    if (!ok_ || at_ >= bytes_.size()) return fail();
    return bytes_[at_++];
  }
  std::uint32_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (!ok_ || at_ >= bytes_.size()) return fail();
      const std::uint8_t b = bytes_[at_++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        if (v > 0xffffffffu) return fail();
        return static_cast<std::uint32_t>(v);
      }
    }
    return fail();
  }
  std::int64_t zigzag() {
    const std::uint32_t v = varint();
    return (v & 1) ? -static_cast<std::int64_t>(v >> 1) - 1 : static_cast<std::int64_t>(v >> 1);
  }

 private:
  std::uint32_t fail() {
    ok_ = false;
    return 0;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_;
  bool ok_;
};

using LeafZones = std::array<std::uint32_t, kMaxLeafZones>;

// Walks one leaf: calls `edge(owners_mask, x1, y1, x2, y2)` for every edge
// and fills `ids` with the leaf's zones. Returns how many, or none when the
// leaf is malformed.
template <class Edge>
std::optional<std::uint32_t> walk_leaf(std::span<const std::uint8_t> leaves, std::uint32_t offset,
                                       std::uint32_t zone_count, LeafZones& ids, Edge&& edge) {
  Cursor c(leaves, offset);
  const std::uint32_t bits = c.byte();
  if (!c.ok() || bits < 1 || bits > kMaxGridBits) return std::nullopt;
  const std::int64_t steps = (std::int64_t{1} << bits) - 1;
  const std::uint32_t zones = c.varint();
  if (!c.ok() || zones < 1 || zones > kMaxLeafZones) return std::nullopt;
  for (std::uint32_t z = 0; z < zones; ++z) {
    ids[z] = c.varint();
    if (!c.ok() || ids[z] >= zone_count) return std::nullopt;
  }
  const std::uint32_t chains = c.varint();
  if (!c.ok() || chains > leaves.size()) return std::nullopt;
  for (std::uint32_t i = 0; i < chains; ++i) {
    const std::uint32_t owners = c.varint();
    if (!c.ok() || owners < 1 || owners > zones) return std::nullopt;
    std::uint64_t mask = 0;
    for (std::uint32_t o = 0; o < owners; ++o) {
      const std::uint32_t slot = c.varint();
      if (!c.ok() || slot >= zones) return std::nullopt;
      mask |= std::uint64_t{1} << slot;
    }
    const std::uint32_t points = c.varint();
    if (!c.ok() || points < 2 || points > leaves.size()) return std::nullopt;
    std::int64_t x = c.varint(), y = c.varint();
    for (std::uint32_t p = 1; p < points; ++p) {
      const std::int64_t nx = x + c.zigzag(), ny = y + c.zigzag();
      if (!c.ok() || nx < 0 || ny < 0 || nx > steps || ny > steps) return std::nullopt;
      edge(mask, x, y, nx, ny);
      x = nx;
      y = ny;
    }
    if (!c.ok() || x > steps || y > steps) return std::nullopt;
  }
  return zones;
}

struct Cell {
  double top = 89.9999, bottom = -89.9999, left = -179.9999, right = 179.9999, mid_lat = 0, mid_lon = 0;
};

// The open sea's zones by longitude, west-most last, as the data's library
// lists them (a longitude on a shared edge takes the first listed).
struct SeaZone {
  const char* name;
  double left, right;
};
constexpr std::array<SeaZone, 25> kSeaZones = {{
    {"Etc/GMT-12", 172.5, 180},   {"Etc/GMT-11", 157.5, 172.5}, {"Etc/GMT-10", 142.5, 157.5},
    {"Etc/GMT-9", 127.5, 142.5},  {"Etc/GMT-8", 112.5, 127.5},  {"Etc/GMT-7", 97.5, 112.5},
    {"Etc/GMT-6", 82.5, 97.5},    {"Etc/GMT-5", 67.5, 82.5},    {"Etc/GMT-4", 52.5, 67.5},
    {"Etc/GMT-3", 37.5, 52.5},    {"Etc/GMT-2", 22.5, 37.5},    {"Etc/GMT-1", 7.5, 22.5},
    {"Etc/GMT", -7.5, 7.5},       {"Etc/GMT+1", -22.5, -7.5},   {"Etc/GMT+2", -37.5, -22.5},
    {"Etc/GMT+3", -52.5, -37.5},  {"Etc/GMT+4", -67.5, -52.5},  {"Etc/GMT+5", -82.5, -67.5},
    {"Etc/GMT+6", -97.5, -82.5},  {"Etc/GMT+7", -112.5, -97.5}, {"Etc/GMT+8", -127.5, -112.5},
    {"Etc/GMT+9", -142.5, -127.5}, {"Etc/GMT+10", -157.5, -142.5}, {"Etc/GMT+11", -172.5, -157.5},
    {"Etc/GMT+12", -180, -172.5},
}};

// Position in kSeaZones.
std::uint32_t sea_zone(double longitude) {
  if (longitude == -180 || longitude == 180) return 24;  // Etc/GMT+12
  for (std::uint32_t i = 0; i < kSeaZones.size(); ++i) {
    if (kSeaZones[i].left <= longitude && kSeaZones[i].right >= longitude) return i;
    if (kSeaZones[i].right < longitude) break;
  }
  return 12;  // Etc/GMT; unreachable for a longitude in range
}

const date::time_zone* locate(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;  // unknown name, or no zone database on this system
  }
}

// The embedded index, checked once, and those of its names (and of the open
// sea's) that the zone database knows. A damaged index gives no zone.
struct Embedded {
  std::optional<ZoneIndex> index;
  std::vector<bool> known;  // by zone id
};

const Embedded& embedded() {
  static const Embedded e = [] {
    Embedded out;
    auto opened = ZoneIndex::open(embedded_zone_index_bytes());
    if (!opened) return out;
    out.index.emplace(*opened);
    for (std::uint32_t id = 0; id < out.index->id_count(); ++id)
      out.known.push_back(locate(out.index->name_of(id)) != nullptr);
    return out;
  }();
  return e;
}

// Far beyond any photo's date, and short of overflowing the library's sums.
constexpr std::int64_t kSecondsLimit = std::int64_t{1} << 40;

std::int64_t clamp_seconds(std::int64_t s) { return std::clamp(s, -kSecondsLimit, kSecondsLimit); }

}  // namespace

Result<ZoneIndex> ZoneIndex::open(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected("zone index: too short");
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::unexpected("zone index: not a zone index");
  const std::uint32_t zone_count = le32(bytes, 8), names_off = le32(bytes, 12);
  const std::uint32_t node_count = le32(bytes, 16), nodes_off = le32(bytes, 20);
  const std::uint32_t leaves_off = le32(bytes, 24), leaves_size = le32(bytes, 28), total = le32(bytes, 32);
  const std::uint64_t size = bytes.size();
  if (total != size) return std::unexpected("zone index: size differs from its header");
  if (names_off < kHeaderSize || names_off + 4ull * zone_count > size)
    return std::unexpected("zone index: zone names out of bounds");
  if (node_count < 1 || nodes_off < names_off + 4ull * zone_count || nodes_off + 4ull * node_count > size)
    return std::unexpected("zone index: nodes out of bounds");
  if (leaves_off < nodes_off + 4ull * node_count || std::uint64_t{leaves_off} + leaves_size != size)
    return std::unexpected("zone index: leaves out of bounds");

  ZoneIndex index;
  index.zone_count_ = zone_count;
  index.names_ = bytes.subspan(names_off, nodes_off - names_off);
  index.nodes_ = bytes.subspan(nodes_off, 4ull * node_count);
  index.leaves_ = bytes.subspan(leaves_off, leaves_size);

  std::uint32_t prev_end = 0;
  const std::uint64_t text = index.names_.size() - 4ull * zone_count;
  for (std::uint32_t z = 0; z < zone_count; ++z) {
    const std::uint32_t end = le32(index.names_, 4ull * z);
    if (end <= prev_end) return std::unexpected(fmt::format("zone index: name {} is empty", z));
    if (end > text) return std::unexpected(fmt::format("zone index: name {} out of bounds", z));
    prev_end = end;
  }
  if ((le32(index.nodes_, 0) >> 30) != kSplit) return std::unexpected("zone index: root is not a split");
  for (std::uint32_t n = 0; n < node_count; ++n) {
    const std::uint32_t v = le32(index.nodes_, 4ull * n), kind = v >> 30, payload = v & 0x3fffffffu;
    // Children always after their parent: a descent cannot loop.
    if (kind == kSplit && (payload <= n || std::uint64_t{payload} + 4 > node_count))
      return std::unexpected(fmt::format("zone index: node {} has children out of order", n));
    if (kind == kZone && payload >= zone_count)
      return std::unexpected(fmt::format("zone index: node {} names no zone", n));
    if (kind == kRings) {
      LeafZones ids;
      if (!walk_leaf(index.leaves_, payload, zone_count, ids, [](auto...) {}))
        return std::unexpected(fmt::format("zone index: leaf of node {} is damaged", n));
    }
  }
  index.build_jump_table();
  return index;
}

void ZoneIndex::build_jump_table() {
  const Cell root;
  // Splits along one axis: children keep their parent's edges exactly, so a
  // deeper row's edges include every shallower row's.
  auto splits = [](std::vector<double>& out, double low, double high, double mid) {
    out.assign(kJumpSide + 1, 0);
    auto go = [&](auto& self, double lo, double hi, double m, int depth, int first) -> void {
      if (depth == kJumpDepth) {
        out[first] = lo;
        return;
      }
      const int half = 1 << (kJumpDepth - depth - 1);
      self(self, lo, m, (lo + m) / 2, depth + 1, first);
      self(self, m, hi, (m + hi) / 2, depth + 1, first + half);
    };
    go(go, low, high, mid, 0, 0);
    out[kJumpSide] = high;
  };
  splits(row_split_, root.bottom, root.top, root.mid_lat);
  splits(col_split_, root.left, root.right, root.mid_lon);
  jump_node_.assign(kJumpSide * kJumpSide, 0);
  jump_depth_.assign(kJumpSide * kJumpSide, 0);
  auto fill = [&](auto& self, std::uint32_t node, int depth, int row, int col) -> void {
    const std::uint32_t v = le32(nodes_, 4ull * node);
    if (depth < kJumpDepth && (v >> 30) == kSplit) {
      const std::uint32_t first = v & 0x3fffffffu;
      const int half = 1 << (kJumpDepth - depth - 1);
      self(self, first + 0, depth + 1, row + half, col + half);
      self(self, first + 1, depth + 1, row + half, col);
      self(self, first + 2, depth + 1, row, col);
      self(self, first + 3, depth + 1, row, col + half);
      return;
    }
    const int size = 1 << (kJumpDepth - depth);
    for (int r = row; r < row + size; ++r)
      for (int c = col; c < col + size; ++c) {
        jump_node_[static_cast<std::size_t>(r * kJumpSide + c)] = node;
        jump_depth_[static_cast<std::size_t>(r * kJumpSide + c)] = static_cast<std::uint8_t>(depth);
      }
  };
  fill(fill, 0, 0, 0, 0);
}

std::string_view ZoneIndex::zone_name(std::uint32_t zone) const {
  const std::size_t text = 4ull * zone_count_;
  const std::uint32_t begin = zone == 0 ? 0 : le32(names_, 4ull * (zone - 1));
  const std::uint32_t end = le32(names_, 4ull * zone);
  return {reinterpret_cast<const char*>(names_.data() + text + begin), end - begin};
}

std::optional<std::size_t> ZoneIndex::zone_in_leaf(std::uint32_t offset, double x, double y) const {
  std::uint64_t odd = 0;
  LeafZones ids;
  auto zones = walk_leaf(leaves_, offset, zone_count_, ids, [&](std::uint64_t owners, std::int64_t x1, std::int64_t y1,
                                                                std::int64_t x2, std::int64_t y2) {
    if ((y1 > y) == (y2 > y)) return;
    // The same arithmetic whichever way the edge runs.
    if (y1 > y2) {
      std::swap(x1, x2);
      std::swap(y1, y2);
    }
    const double cross = static_cast<double>(x1) + (y - static_cast<double>(y1)) *
                                                       static_cast<double>(x2 - x1) / static_cast<double>(y2 - y1);
    if (x < cross) odd ^= owners;
  });
  if (!zones || odd == 0) return std::nullopt;
  return ids[static_cast<std::size_t>(std::countr_zero(odd))];
}

std::string_view ZoneIndex::find(double latitude, double longitude) const { return name_of(find_id(latitude, longitude)); }

std::string_view ZoneIndex::name_of(std::uint32_t id) const {
  if (id < zone_count_) return zone_name(id);
  if (id - zone_count_ < kSeaZones.size()) return kSeaZones[id - zone_count_].name;
  return {};
}

std::uint32_t ZoneIndex::id_count() const { return zone_count_ + static_cast<std::uint32_t>(kSeaZones.size()); }

std::uint32_t ZoneIndex::find_id(double latitude, double longitude) const {
  // Not a position: no id (a NaN would make the grid slot below undefined).
  if (!(latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 180)) return id_count();
  if (latitude == 90) return zone_count_;  // the pole: every sea zone, the first listed
  const double lat = std::clamp(latitude, -89.9999, 89.9999);
  const double lon = std::clamp(longitude, -179.9999, 179.9999);
  // Row and column as the descent's own comparisons would choose them: a
  // first guess, then moved until its splits hold the position.
  auto slot = [](const std::vector<double>& split, double v) {
    int i = static_cast<int>((v - split.front()) / (split.back() - split.front()) * kJumpSide);
    i = std::clamp(i, 0, kJumpSide - 1);
    while (i > 0 && v < split[static_cast<std::size_t>(i)]) --i;
    while (i < kJumpSide - 1 && v >= split[static_cast<std::size_t>(i) + 1]) ++i;
    return i;
  };
  const int row = slot(row_split_, lat), col = slot(col_split_, lon);
  const std::size_t at = static_cast<std::size_t>(row * kJumpSide + col);
  std::uint32_t node = jump_node_[at];
  // The cell of that node: its rows and columns at the grid, whole blocks
  // for a node above it.
  const int mask = (1 << (kJumpDepth - jump_depth_[at])) - 1;
  Cell cell;
  cell.bottom = row_split_[static_cast<std::size_t>(row & ~mask)];
  cell.top = row_split_[static_cast<std::size_t>((row | mask) + 1)];
  cell.left = col_split_[static_cast<std::size_t>(col & ~mask)];
  cell.right = col_split_[static_cast<std::size_t>((col | mask) + 1)];
  cell.mid_lat = (cell.top + cell.bottom) / 2;
  cell.mid_lon = (cell.left + cell.right) / 2;
  for (;;) {
    const std::uint32_t v = le32(nodes_, 4ull * node), kind = v >> 30, payload = v & 0x3fffffffu;
    if (kind == kSea) return zone_count_ + sea_zone(longitude);
    if (kind == kZone) return payload;
    if (kind == kRings) {
      // Bits were checked at open; read again here to place the point.
      const std::uint32_t bits = leaves_[payload];
      const double steps = static_cast<double>((std::uint64_t{1} << bits) - 1);
      const double x = (lon - cell.left) / (cell.right - cell.left) * steps;
      const double y = (lat - cell.bottom) / (cell.top - cell.bottom) * steps;
      auto zone = zone_in_leaf(payload, x, y);
      return zone ? static_cast<std::uint32_t>(*zone) : zone_count_ + sea_zone(longitude);
    }
    // North-east, north-west, south-west, south-east; a point on a split
    // line goes north and east. Written to compile without branches: the
    // quarter a random position takes is unpredictable.
    const bool north = lat >= cell.mid_lat, east = lon >= cell.mid_lon;
    const std::uint32_t q = north ? (east ? 0u : 1u) : (east ? 3u : 2u);
    cell.bottom = north ? cell.mid_lat : cell.bottom;
    cell.top = north ? cell.top : cell.mid_lat;
    cell.left = east ? cell.mid_lon : cell.left;
    cell.right = east ? cell.right : cell.mid_lon;
    cell.mid_lat = (cell.top + cell.bottom) / 2;
    cell.mid_lon = (cell.left + cell.right) / 2;
    node = payload + q;
  }
}

std::span<const std::uint8_t> embedded_zone_index_bytes() {
  return {pm_tz_index_data, static_cast<std::size_t>(pm_tz_index_end - pm_tz_index_data)};
}

std::optional<std::string> zone_name_at(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return std::nullopt;
  if (latitude < -90 || latitude > 90 || longitude < -180 || longitude > 180) return std::nullopt;
  if (latitude == 0 && longitude == 0) return std::nullopt;
  const auto& e = embedded();
  if (!e.index) return std::nullopt;
  const std::uint32_t id = e.index->find_id(latitude, longitude);
  if (id >= e.known.size() || !e.known[id]) return std::nullopt;
  return std::string(e.index->name_of(id));
}

std::optional<std::int64_t> zone_offset_at_utc(std::string_view zone, std::int64_t utc_seconds) {
  const date::time_zone* tz = locate(zone);
  if (!tz) return std::nullopt;
  try {
    const auto info = tz->get_info(date::sys_seconds{std::chrono::seconds{clamp_seconds(utc_seconds)}});
    return info.offset.count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> zone_offset_at_local(std::string_view zone, std::int64_t local_seconds) {
  const date::time_zone* tz = locate(zone);
  if (!tz) return std::nullopt;
  const std::int64_t s = clamp_seconds(local_seconds);
  try {
    const auto info = tz->get_info(date::local_seconds{std::chrono::seconds{s}});
    // A repeated hour takes the span in force before the change (`first`);
    // a skipped hour, the offset at the UTC instant that reads the same.
    if (info.result == date::local_info::nonexistent)
      return tz->get_info(date::sys_seconds{std::chrono::seconds{s}}).offset.count();
    return info.first.offset.count();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pm::repair
