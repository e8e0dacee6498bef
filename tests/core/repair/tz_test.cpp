/*
 * Checks three linked lookups: a position to a zone name, a zone and time to a UTC offset, and the
 * binary index that maps positions to zones. Positions are compared with known places and a
 * reference file, and offsets are asked for by wall clock and by UTC instant. Fixture serializes a
 * tiny index whose answers can be worked out by hand, and a test can change its names, nodes or
 * leaf bytes before they are written. The index tests look up points in it, expect ZoneIndex::open
 * to refuse damaged forms, then damage the embedded index pseudo-randomly.
 */
#include "core/repair/tz.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace pm::repair {
namespace {

// Gives a missing zone a printable form, so one string comparison covers both a wrong zone and an
// expected refusal.
std::string shown(const std::optional<std::string>& z) { return z ? *z : "none"; }

// Seconds since 1970-01-01 00:00 of the same clock (wall clock or UTC).
std::int64_t clock_seconds(int y, unsigned m, unsigned d, int hh, int mm) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{m} / day{d}};
  // No zone offset enters here, so the caller decides what the number means by the lookup it is
  // passed to. 2021-01-01 00:00 is 18628 days, giving 1609459200.
  return date.time_since_epoch().count() * 86400LL + hh * 3600LL + mm * 60LL;
}

// The sea rows follow 15-degree bands centred on multiples of 15: -40 / 15 is about -2.7, nearest
// to -3, and the Etc names carry the opposite sign, hence Etc/GMT+3. Longitude 180 is treated like
// -180 and gets Etc/GMT+12. Exactly 0, 0 is refused although both numbers are in range.
TEST(ZoneNameAt, PositionsAgainstTheBoundaries) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double lat, lon;
    const char* zone;
  } cases[] = {
      // 1.5 km apart across the Torne river: one hour apart all year.
      {"Haparanda", 65.8355, 24.1367, "Europe/Berlin"},
      {"Tornio", 65.8480, 24.1470, "Europe/Helsinki"},
      {"Paris", 48.8566, 2.3522, "Europe/Paris"},
      {"Sydney", -33.8688, 151.2093, "Australia/Sydney"},
      {"open Atlantic", 30, -40, "Etc/GMT+3"},
      {"open Pacific west of the date line", 0, -179, "Etc/GMT+12"},
      {"on the date line", 10, 180, "Etc/GMT+12"},
      {"null island", 0, 0, "none"},
      {"latitude 91", 91, 10, "none"},
      {"latitude -91", -91, 10, "none"},
      {"longitude 181", 10, 181, "none"},
      {"latitude NaN", nan, 10, "none"},
      {"longitude NaN", 10, nan, "none"},
      {"infinite latitude", inf, 10, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(zone_name_at(c.lat, c.lon)), c.zone);
  }
  auto haparanda = zone_name_at(65.8355, 24.1367), tornio = zone_name_at(65.8480, 24.1470);
  ASSERT_TRUE(haparanda && tornio);
  // January and July are both tried because both zones change their clocks: 7200 - 3600 in winter,
  // 10800 - 7200 in summer.
  for (const std::int64_t at : {clock_seconds(2021, 1, 15, 12, 0), clock_seconds(2021, 7, 15, 12, 0)})
    EXPECT_EQ(*zone_offset_at_utc(*tornio, at) - *zone_offset_at_utc(*haparanda, at), 3600);
}

// Points the boundary data's own library placed (tests/core/repair/
// tz_reference.tsv, written with the index): away from a border, the
// simplified index must agree with it.
TEST(ZoneNameAt, AgreesWithTheReferencePointsAwayFromBorders) {
  std::ifstream in(std::string(PM_SOURCE_DIR) + "/tests/core/repair/tz_reference.tsv");
  ASSERT_TRUE(in) << "reference points missing";
  std::string line, misses;
  int far = 0, near = 0, near_agree = 0, missed = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    double lat = 0, lon = 0, metres = 0;
    std::string zone;
    // Columns are split on whitespace, so a zone name must not contain any. The last column is the
    // distance that decides below how strictly the row is judged.
    row >> lat >> lon >> zone >> metres;
    ASSERT_FALSE(row.fail()) << line;
    const std::string got = shown(zone_name_at(lat, lon));
    if (metres > 100) {
      ++far;
      // The count rises on each mismatch, but the text is added for the first 20 alone, which
      // keeps a broad failure readable.
      if (got != zone && ++missed <= 20) misses += line + " -> " + got + "\n";
    } else {
      ++near;
      // Near a border a mismatch is tolerated, so agreement is counted instead. The final check is
      // strict and uses integer division: 105 near points give a bound of 94, so 95 must agree,
      // and no near points at all would fail.
      near_agree += got == zone;
    }
  }
  // Guards against a short or emptied reference file, with which the check for zero misses would
  // pass without testing much.
  EXPECT_GT(far, 5000);
  EXPECT_EQ(missed, 0) << misses;
  // Within 100 m the 20 m simplification may decide, but rarely.
  EXPECT_GT(near_agree, near * 9 / 10) << near_agree << " of " << near;
}

// The two Paris changes of 2021 both happen at 01:00 UTC. On 31 October the wall clock shows 02:30
// twice, and the earlier reading, 7200, is expected. On 28 March 02:30 never appears; taken as
// 02:30 UTC it lies after the change, so the answer is 7200 as well.
TEST(ZoneOffsets, WallClockAndInstants) {
  const struct {
    const char* name;
    const char* zone;
    bool local;
    std::int64_t at;
    std::optional<std::int64_t> offset;
  } cases[] = {
      {"Paris summer", "Europe/Paris", true, clock_seconds(2021, 7, 1, 12, 0), 7200},
      {"Paris winter", "Europe/Paris", true, clock_seconds(2021, 1, 1, 12, 0), 3600},
      {"repeated hour takes the span before the change", "Europe/Paris", true, clock_seconds(2021, 10, 31, 2, 30), 7200},
      {"before the repeated hour", "Europe/Paris", true, clock_seconds(2021, 10, 31, 1, 30), 7200},
      {"after the repeated hour", "Europe/Paris", true, clock_seconds(2021, 10, 31, 3, 0), 3600},
      {"skipped hour takes the instant 02:30 UTC", "Europe/Paris", true, clock_seconds(2021, 3, 28, 2, 30), 7200},
      {"before the skipped hour", "Europe/Paris", true, clock_seconds(2021, 3, 28, 1, 59), 3600},
      {"after the skipped hour", "Europe/Paris", true, clock_seconds(2021, 3, 28, 3, 0), 7200},
      {"instant just before clocks go back", "Europe/Paris", false, clock_seconds(2021, 10, 31, 0, 59), 7200},
      {"instant of clocks going back", "Europe/Paris", false, clock_seconds(2021, 10, 31, 1, 0), 3600},
      {"half-hour zone", "Asia/Kolkata", true, clock_seconds(2021, 7, 1, 12, 0), 19800},
      {"southern summer", "Australia/Sydney", false, clock_seconds(2021, 1, 1, 0, 0), 39600},
      {"open sea zone", "Etc/GMT+3", true, clock_seconds(2021, 1, 1, 0, 0), -10800},
      {"unknown zone", "Mars/Olympus", true, 0, std::nullopt},
      {"empty zone name", "", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optionals are compared whole, so an unknown zone must give nullopt and cannot pass with
    // an offset of 0.
    auto got = c.local ? zone_offset_at_local(c.zone, c.at) : zone_offset_at_utc(c.zone, c.at);
    EXPECT_EQ(got, c.offset);
  }
  // Times far outside the database's range still answer, without overflow.
  for (const std::int64_t at : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    // Just the presence of an answer is checked. Adding an offset to the largest value, or
    // subtracting a positive one from the smallest, would overflow a signed 64-bit integer.
    EXPECT_TRUE(zone_offset_at_local("Europe/Paris", at));
    EXPECT_TRUE(zone_offset_at_utc("Europe/Paris", at));
  }
}

// A small index made here: two zones whose squares overlap in the north-east
// quarter, one zone filling the north-west, open sea in the south.
struct Fixture {
  // Nodes and leaves refer to zones by position in this list: 0 is Paris, 1 is Berlin.
  std::vector<std::string> names = {"Europe/Paris", "Europe/Berlin"};
  // The top two bits give the node kind, the low 30 its value. Kind 0 is a split whose four
  // children start at the given node, here 1 to 4; kind 3 is a leaf at a byte offset, kind 2 a
  // single zone, and kind 1 open sea.
  std::vector<std::uint32_t> nodes = {0u << 30 | 1, 3u << 30 | 0, 2u << 30 | 1, 1u << 30, 1u << 30};
  // Each chain holds its owner count, the owners as slots in the zone list above, its point count,
  // a first point and then deltas. Zigzag maps 12 to +6 and 11 to -6, so slot 0 runs 2,2 to 8,2 to
  // 8,8 to 2,8 and back to 2,2.
  std::vector<std::uint8_t> leaf = {
      4,     // grid 0..15
      2, 0, 1,  // zones in winning order
      2,     // chains
      1, 0, 5, 2, 2, 12, 0, 0, 12, 11, 0, 0, 11,  // slot 0: square 2..8 (deltas zigzagged)
      1, 1, 5, 5, 5, 14, 0, 0, 14, 13, 0, 0, 13,  // slot 1: square 5..12
  };

  std::vector<std::uint8_t> bytes() const {
    // The 36 header bytes are reserved first and filled in as each section's offset and size
    // become known.
    std::vector<std::uint8_t> out(36, 0);
    std::memcpy(out.data(), "PMTZIDX1", 8);
    auto put = [&](std::size_t at, std::uint32_t v) {
      // Writes the low byte first, whatever the byte order of the host.
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    auto push = [&](std::uint32_t v) {
      out.resize(out.size() + 4);
      put(out.size() - 4, v);
    };
    put(8, static_cast<std::uint32_t>(names.size()));
    put(12, 36);
    std::uint32_t end = 0;
    std::string text;
    for (const auto& n : names) {
      // Stores running end offsets, not lengths: 12 for the first name and 12 + 13 = 25 for the
      // second. The joined text follows this table and is padded so that the nodes start on a
      // multiple of four.
      end += static_cast<std::uint32_t>(n.size());
      push(end);
      text += n;
    }
    out.insert(out.end(), text.begin(), text.end());
    while (out.size() % 4) out.push_back(0);
    put(16, static_cast<std::uint32_t>(nodes.size()));
    put(20, static_cast<std::uint32_t>(out.size()));
    for (auto n : nodes) push(n);
    put(24, static_cast<std::uint32_t>(out.size()));
    put(28, static_cast<std::uint32_t>(leaf.size()));
    out.insert(out.end(), leaf.begin(), leaf.end());
    // Must come last, since it records the finished size: 123 bytes for the unchanged fixture.
    put(32, static_cast<std::uint32_t>(out.size()));
    return out;
  }
};

TEST(ZoneIndex, FirstZoneWinsAndTheSeaFillsTheRest) {
  const auto bytes = Fixture{}.bytes();
  auto index = ZoneIndex::open(bytes);
  ASSERT_TRUE(index) << index.error();
  // Grid 0..15 spans the north-east quarter, so a step is about 6 degrees of latitude and 12 of
  // longitude. Three steps each way is grid point 3,3, inside the square 2..8 but outside 5..12,
  // while 6,6 lies in both.
  const double lat_step = 89.9999 / 15, lon_step = 179.9999 / 15;
  const struct {
    const char* name;
    double lat, lon;
    const char* zone;
  } cases[] = {
      {"only in the first square", 3 * lat_step, 3 * lon_step, "Europe/Paris"},
      {"in both squares: the first listed", 6 * lat_step, 6 * lon_step, "Europe/Paris"},
      {"only in the second square", 10 * lat_step, 10 * lon_step, "Europe/Berlin"},
      {"in the cell, in no square", 1 * lat_step, 14 * lon_step, "Etc/GMT-11"},
      {"north-west filled by one zone", 45, -90, "Europe/Berlin"},
      {"on the split latitude goes north", 0, -90, "Europe/Berlin"},
      {"on the split longitude goes east", -45, 0, "Etc/GMT"},
      {"just south of the split", -1e-12, -90, "Etc/GMT+6"},
      {"not a position", std::nan(""), 10, ""},
      {"beyond the pole", 90.5, 10, ""},
      {"south: the sea by longitude", -45, -40, "Etc/GMT+3"},
      {"south: on a sea zone edge takes the first listed", -45, -37.5, "Etc/GMT+2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index->find(c.lat, c.lon), c.zone);
  }
}

TEST(ZoneIndex, DamagedIndexIsRefused) {
  // Changes the parts before they are serialized, so offsets and sizes still match and the damage
  // reaches the checks on names, nodes and leaves.
  auto with = [](auto change) {
    Fixture f;
    change(f);
    return f.bytes();
  };
  auto cut = [](std::size_t keep) {
    auto b = Fixture{}.bytes();
    b.resize(keep);
    return b;
  };
  // Alters one byte of the finished index and leaves the rest as written, which suits header
  // damage.
  auto patched = [](std::size_t at, std::uint8_t v) {
    auto b = Fixture{}.bytes();
    b[at] = v;
    return b;
  };
  const auto good = Fixture{}.bytes();
  // A root value of 0 makes the root its own child, so a descent would never end. A root value of
  // 2 needs nodes 2 to 5, one more than the last index, 4.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut short", cut(20)},
      {"leaf cut short", cut(good.size() - 3)},
      {"wrong magic", patched(0, 'X')},
      {"size field differs", patched(32, static_cast<std::uint8_t>(good.size() + 1))},
      {"zone names past the end", patched(8, 200)},
      {"empty zone name", with([](Fixture& f) { f.names[1].clear(); })},
      {"root is a leaf", with([](Fixture& f) { f.nodes[0] = 1u << 30; })},
      {"children point back at the root", with([](Fixture& f) { f.nodes[0] = 0; })},
      {"children past the last node", with([](Fixture& f) { f.nodes[0] = 2; })},
      {"zone node names a missing zone", with([](Fixture& f) { f.nodes[2] = 2u << 30 | 7; })},
      {"leaf past the leaves", with([](Fixture& f) { f.nodes[1] = 3u << 30 | 500; })},
      {"grid of no bits", with([](Fixture& f) { f.leaf[0] = 0; })},
      {"grid too fine", with([](Fixture& f) { f.leaf[0] = 40; })},
      {"leaf names a missing zone", with([](Fixture& f) { f.leaf[3] = 9; })},
      {"owner beyond the leaf's zones", with([](Fixture& f) { f.leaf[6] = 2; })},
      {"point off the grid", with([](Fixture& f) { f.leaf[9] = 40; })},
      {"more chains than written", with([](Fixture& f) { f.leaf[4] = 3; })},
      {"endless varint", with([](Fixture& f) { f.leaf[4] = 0xff; f.leaf.insert(f.leaf.begin() + 5, 6, 0xff); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ZoneIndex::open(c.bytes));
  }
}

// Any damage to the real index is refused or, where it still reads as an
// index, answers without reading outside it (the sanitizers watch).
TEST(ZoneIndex, DamagedEmbeddedIndexNeverCrashes) {
  const auto real = embedded_zone_index_bytes();
  ASSERT_TRUE(ZoneIndex::open(real));
  std::vector<std::uint8_t> bytes(real.begin(), real.end());
  for (std::size_t keep : {std::size_t{0}, std::size_t{35}, std::size_t{36}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    EXPECT_FALSE(ZoneIndex::open(std::span(bytes.data(), keep)));
  }
  std::uint64_t seed = 29;
  // A fixed seed makes every run damage the same bytes, so a failure can be repeated.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (int round = 0; round < 40; ++round) {
    auto damaged = bytes;
    // The mask is 1 to 255, never 0, so each step does change the byte it picks.
    for (int flips = 0; flips < 8; ++flips) damaged[next() % damaged.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
    auto index = ZoneIndex::open(damaged);
    // Refusal is one of the two accepted outcomes; an index that still opens must survive the
    // lookups below, whose answers are ignored because the damage may have changed them.
    if (!index) continue;
    for (double lat = -89.5; lat < 90; lat += 7.3)
      for (double lon = -179.5; lon < 180; lon += 4.1) (void)index->find(lat, lon);
  }
}

}  // namespace
}  // namespace pm::repair
