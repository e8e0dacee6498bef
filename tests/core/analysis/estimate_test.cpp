/*
 * Checks the verdicts that stored_estimate reaches from stored sizes, orientations, digests and
 * 1024-cell signatures, with no picture being decoded. Each table row describes a keeper and a
 * candidate, which media(), pixel_digest() and signature() turn into the arguments of the call.
 * The outcome is either an estimate with a class, two difference numbers and an optional text, or
 * no estimate at all, which some row names call being left to the pixels. Many rows come in pairs
 * that sit on either side of a limit.
 */
#include "core/analysis/estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace pm::analysis {
namespace {

// Rows fill this by position: width, height, orientation, size. An omitted value stays absent,
// which differs from zero.
struct File {
  std::optional<std::uint32_t> width = std::nullopt, height = std::nullopt, orientation = std::nullopt;
  std::int64_t size = 1'000'000;
};

// Carries its own width and height so that a row can make the digest disagree with the file, as
// with 1999 against 2000.
struct Digest {
  std::uint32_t width = 0, height = 0;
  std::uint8_t band = 1;  // first byte of the one band digest
  std::uint8_t color = 3;
};

// The numbers have to be met almost exactly; a detail left absent means that the estimate must
// carry no text.
struct Want {
  AnalysisClass cls = AnalysisClass::lookalike;
  double tile = 0, mean = 0;
  std::optional<std::string> detail = std::nullopt;
};

Media media(const File& f) {
  Media m;
  m.width = f.width;
  m.height = f.height;
  m.orientation = f.orientation;
  m.size = f.size;
  return m;
}

// An absent digest stays absent, so that the test can pass a null pointer for it.
std::optional<PixelDigest> pixel_digest(const std::optional<Digest>& d) {
  if (!d) return std::nullopt;
  PixelDigest p;
  p.width = d->width;
  p.height = d->height;
  p.color_code = d->color;
  p.bands = {Digest16{d->band}};
  return p;
}

// Raised cells must still fit in a byte: with a base of 20 a delta may go up to 235 before the
// cast wraps. The largest one used is 200, giving 220.
constexpr std::uint8_t kBase = 20;

// A grey grid of kBase whose first `count` cells are raised by `delta`.
ContentSignature signature(std::uint16_t quant, int count = 0, int delta = 0) {
  ContentSignature s;
  s.quant_measure = quant;
  s.cells.fill(kBase);
  // Only the leading cells are raised, so `count` must not exceed the grid; 1024 raises every
  // cell.
  for (int i = 0; i < count; ++i) s.cells[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kBase + delta);
  return s;
}

// The value expected for both numbers when the cells are equal and the quantisation is 0, so an
// estimate never claims a difference of exactly zero there.
constexpr double kFloor = 1.0 / 768.0;
// Equals 536870912 bytes. The size rows leave the settings alone, so they depend on max_file_bytes
// having this default: a file of exactly this size is judged, one byte more is not.
constexpr std::int64_t kMaxFile = 512ll << 20;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(StoredEstimate, JudgesPairsFromTheirSignatures) {
  const File big{2000, 1500}, small{1000, 750};
  // big_a and big_b differ in their band alone, which is what lets a same-size pair be judged;
  // identical bands give no estimate.
  const Digest big_a{2000, 1500, 1}, big_b{2000, 1500, 2}, small_d{1000, 750, 2};
  // The candidate's size comes first and the keeper's second, both after orientation: a 1500x2000
  // keeper with orientation 6 is still written as 2000x1500.
  const std::string copy = "1000x750 copy of 2000x1500";
  const std::string differ = copy + ", but the pictures differ";
  // Rows name just the fields they need, and designated initializers must follow the order of
  // declaration, so moving a field here breaks rows that set it.
  const struct {
    const char* name = "";
    File kf = {}, cf = {};
    std::optional<Digest> kd = std::nullopt, cd = std::nullopt;
    // The larger of the two counts: 80 and 160 give 160 / 16 = 10, hence a tile number of 3.0 and
    // a mean of 1.5 for equal cells.
    std::uint16_t kq = 0, cq = 0;
    // The mean limit for a re-saved pair lies between 307 x 2 / 1024 = 0.5996 and 308 x 2 / 1024 =
    // 0.6016. For narrower candidates, 12 apart on every cell (tile 18.0) stays undecided and 13
    // apart (19.5) is a lookalike.
    int count = 0, delta = 0;  // candidate cells raised
    bool burst = false;
    // A plain function pointer suffices because the lambdas capture nothing. The budget rows need
    // 6 x 2000 x 1500 + 1048576 = 19048576 bytes, which may fill half the budget but not exceed
    // it. In the saturation row 6 x 1431655766 is 2^33 + 4, and times 2^31 that is 2^64 + 2^33,
    // which would wrap to a small need and slip under the budget.
    void (*tweak)(AnalysisSettings&) = nullptr;
    // Left absent, it demands that no estimate comes back. With resaved_tile_max at 100, a tile
    // number of 15 is lifted to 100.01 so that a lookalike stays above the limit, though the text
    // rounds it to 100.0.
    std::optional<Want> want = std::nullopt;
  } cases[] = {
      // Same size.
      {.name = "equal cells and sizes, other bands: re-saved", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .want = Want{AnalysisClass::resaved, kFloor, kFloor, "small pixel differences (re-saved)"}},
      {.name = "the coarser quantisation of the two widens both numbers", .kf = big, .cf = big, .kd = big_a,
       .cd = big_b, .kq = 80, .cq = 160,
       .want = Want{AnalysisClass::resaved, 3.0, 1.5, "small pixel differences (re-saved)"}},
      {.name = "307 cells two apart are still re-saved", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .count = 307, .delta = 2,
       .want = Want{AnalysisClass::resaved, 3.0, 614.0 / 1024, "small pixel differences (re-saved)"}},
      {.name = "308 cells two apart are left to the pixels", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .count = 308, .delta = 2},
      {.name = "equal band lists were already proved", .kf = big, .cf = big, .kd = big_a, .cd = big_a},
      {.name = "a missing digest", .kf = big, .cf = big, .kd = big_a},
      {.name = "digests of other colour codes", .kf = big, .cf = big, .kd = big_a,
       .cd = Digest{2000, 1500, 2, 4}},
      {.name = "one cell far apart: edited", .kf = big, .cf = big, .kd = big_a, .cd = big_b, .kq = 100,
       .cq = 100, .count = 1, .delta = 50,
       .want = Want{AnalysisClass::lookalike, 76.875, 100 * 0.0625 * 0.15 + 50.0 / 1024,
                    "edited or different (largest tile difference 76.9)"}},
      {.name = "every cell ten apart: edited", .kf = big, .cf = big, .kd = big_a, .cd = big_b, .count = 1024,
       .delta = 10,
       .want = Want{AnalysisClass::lookalike, 15.0, 10.0, "edited or different (largest tile difference 15.0)"}},
      {.name = "an edited pair's tile number is above the re-save limit", .kf = big, .cf = big, .kd = big_a,
       .cd = big_b, .count = 1024, .delta = 10, .tweak = [](AnalysisSettings& s) { s.resaved_tile_max = 100; },
       .want = Want{AnalysisClass::lookalike, 100.01, 10.0,
                    "edited or different (largest tile difference 100.0)"}},
      {.name = "one cell five apart is left to the pixels", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .count = 1, .delta = 5},
      {.name = "a picture too small for a tile limit", .kf = File{256, 256}, .cf = File{256, 256},
       .kd = Digest{256, 256, 1}, .cd = Digest{256, 256, 2}, .count = 1, .delta = 200},
      {.name = "a burst pair gets the numbers and no detail", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .count = 1024, .delta = 200, .burst = true, .want = Want{AnalysisClass::burst, 255.0, 200.0, std::nullopt}},
      {.name = "orientation 8 turns the candidate to the keeper's size", .kf = big,
       .cf = File{1500, 2000, 8}, .kd = big_a, .cd = big_b,
       .want = Want{AnalysisClass::resaved, kFloor, kFloor, "small pixel differences (re-saved)"}},
      {.name = "orientation 4 does not turn it", .kf = big, .cf = File{1500, 2000, 4}, .kd = big_a, .cd = big_b},
      // Other size relations.
      {.name = "a candidate wider than the keeper", .kf = small, .cf = big, .kd = small_d, .cd = big_b},
      {.name = "as wide but less high", .kf = big, .cf = File{2000, 1000}},
      // Files the decoded comparison would refuse.
      {.name = "a keeper over max_file_bytes", .kf = File{2000, 1500, std::nullopt, kMaxFile + 1}, .cf = big,
       .kd = big_a, .cd = big_b},
      {.name = "a candidate of exactly max_file_bytes", .kf = big, .cf = File{2000, 1500, std::nullopt, kMaxFile},
       .kd = big_a, .cd = big_b,
       .want = Want{AnalysisClass::resaved, kFloor, kFloor, "small pixel differences (re-saved)"}},
      {.name = "a candidate without a height", .kf = big, .cf = File{2000, std::nullopt}, .kd = big_a,
       .cd = big_b},
      {.name = "a need of exactly half the budget", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .tweak = [](AnalysisSettings& s) { s.decode_budget = 2 * (6ull * 2000 * 1500 + 1'048'576); },
       .want = Want{AnalysisClass::resaved, kFloor, kFloor, "small pixel differences (re-saved)"}},
      {.name = "a need one byte over half the budget", .kf = big, .cf = big, .kd = big_a, .cd = big_b,
       .tweak = [](AnalysisSettings& s) { s.decode_budget = 2 * (6ull * 2000 * 1500 + 1'048'576) - 1; }},
      // 6 x w x h wraps to 2^33 without saturation.
      {.name = "a need beyond 64 bits saturates", .kf = File{2147483648u, 1431655766u},
       .cf = File{2147483648u, 1431655766u}, .kd = Digest{2147483648u, 1431655766u, 1},
       .cd = Digest{2147483648u, 1431655766u, 2},
       .tweak = [](AnalysisSettings& s) { s.decode_budget = std::numeric_limits<std::uint64_t>::max(); }},
      // A narrower candidate.
      {.name = "a narrower copy", .kf = big, .cf = small, .kd = big_a, .cd = small_d,
       .want = Want{AnalysisClass::smaller_copy, kFloor, kFloor, copy}},
      {.name = "a narrower copy without digests", .kf = big, .cf = small,
       .want = Want{AnalysisClass::smaller_copy, kFloor, kFloor, copy}},
      {.name = "a keeper turned by orientation 6", .kf = File{1500, 2000, 6}, .cf = small, .kd = big_a,
       .cd = small_d, .want = Want{AnalysisClass::smaller_copy, kFloor, kFloor, copy}},
      {.name = "a keeper digest of another size", .kf = big, .cf = small, .kd = Digest{1999, 1500}, .cd = small_d},
      {.name = "a narrower pair one cell far apart", .kf = File{6000, 4500}, .cf = File{4000, 3000}, .count = 1,
       .delta = 100,
       .want = Want{AnalysisClass::lookalike, 150.0, 100.0 / 1024,
                    "4000x3000 copy of 6000x4500, but the pictures differ"}},
      {.name = "a narrower pair every cell 13 apart", .kf = big, .cf = small, .count = 1024, .delta = 13,
       .want = Want{AnalysisClass::lookalike, 19.5, 13.0, differ}},
      {.name = "a narrower pair 12 apart has a grey level more slack", .kf = big, .cf = small, .count = 1024,
       .delta = 12},
      {.name = "a narrower burst pair", .kf = big, .cf = small, .kd = big_a, .cd = small_d, .burst = true,
       .want = Want{AnalysisClass::burst, kFloor, kFloor, std::nullopt}},
      // A NaN setting yields the other operand of a maximum.
      {.name = "NaN re-save tile limit", .kf = big, .cf = big, .kd = big_a, .cd = big_b, .count = 1024,
       .delta = 10, .tweak = [](AnalysisSettings& s) { s.resaved_tile_max = kNaN; },
       .want = Want{AnalysisClass::lookalike, 15.0, 10.0, "edited or different (largest tile difference 15.0)"}},
      {.name = "NaN smaller tile limit", .kf = big, .cf = small, .count = 1024, .delta = 13,
       .tweak = [](AnalysisSettings& s) { s.smaller_tile_max = kNaN; },
       .want = Want{AnalysisClass::lookalike, 19.5, 13.0, differ}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that a tweak cannot carry over into later ones.
    AnalysisSettings settings;
    if (c.tweak) c.tweak(settings);
    // Kept in named variables because the call below takes pointers into them.
    const auto kd = pixel_digest(c.kd), cd = pixel_digest(c.cd);
    // The keeper's grid stays flat and only the candidate's cells are raised, so `delta` is the
    // exact difference in each raised cell.
    const auto got = stored_estimate(media(c.kf), media(c.cf), kd ? &*kd : nullptr, cd ? &*cd : nullptr,
                                     signature(c.kq), signature(c.cq, c.count, c.delta), c.burst, settings);
    // Fatal because the lines below dereference both sides; once they agree, testing `got` alone
    // is enough. A failure here ends the whole test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->verdict, c.want->cls);
    ASSERT_TRUE(got->tile_max && got->mean_diff);
    // Allows a few units in the last place, since products such as 100 * 0.0625 * 0.15 may round
    // differently depending on the order of evaluation.
    EXPECT_DOUBLE_EQ(*got->tile_max, c.want->tile);
    EXPECT_DOUBLE_EQ(*got->mean_diff, c.want->mean);
    // Compares the optionals themselves, so an empty string would not pass where no detail is
    // wanted.
    EXPECT_EQ(got->detail, c.want->detail);
  }
}

}  // namespace
}  // namespace pm::analysis
