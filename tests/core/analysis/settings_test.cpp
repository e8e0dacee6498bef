/*
 * Pins how the analysis settings become the text that decides whether stored work can be reused.
 * One test compares the whole text for default settings, the next changes values and checks that
 * they show up, and the last covers the decode budget, where zero is raised to one byte.
 */
#include "core/analysis/settings.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace pm::analysis {
namespace {

TEST(AnalysisSettings, FingerprintJsonOfTheFixedSettings) {
  // Stored work is reused only under a byte-equal text: this is the text.
  EXPECT_EQ(settings_fingerprint_json(AnalysisSettings{}),
            R"({"hamming_max":32,"bucket_cap":2000,"burst_secs":2,"resaved_tile_max":4.0,)"
            R"("resaved_mean_max":2.0,"smaller_tile_max":16.0,"smaller_mean_max":3.0,)"
            R"("decode_budget":671088640,"max_file_bytes":536870912,"max_rounds":8,"tight_hamming":16,)"
            R"("reread_proof":false,"verdict_io":"auto","read_fast_copies":true,)"
            R"("stored_verdicts":["burst","lookalike"]})");
}

TEST(AnalysisSettings, FingerprintJsonFollowsTheValues) {
  AnalysisSettings s;
  s.burst_secs = -3;
  s.resaved_tile_max = 0.1;
  s.smaller_mean_max = 2.5;
  s.reread_proof = true;
  s.read_fast_copies = false;  // never part of the fingerprint
  s.stored_verdicts = {};
  const std::string text = settings_fingerprint_json(s);
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->size(), 15u);
  // Comparing lengths rather than text keeps the order of keys out of this check; the first test
  // pins the order.
  EXPECT_EQ(dump_json(*parsed).size(), text.size()) << "compact";
  EXPECT_NE(text.find(R"("burst_secs":-3,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("resaved_tile_max":0.1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("smaller_mean_max":2.5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("reread_proof":true,)"), std::string::npos) << text;
  // Set to false above, yet the text still says true, so switching it leaves stored work reusable.
  EXPECT_NE(text.find(R"("read_fast_copies":true,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("stored_verdicts":[]})"), std::string::npos) << text;
}

TEST(AnalysisSettings, DecodeBudgetOfZeroIsOneByte) {
  // 640ull << 20 is 640 * 1,048,576 = 671,088,640, and that value passes through unchanged.
  const struct {
    const char* name;
    std::uint64_t set, effective;
  } cases[] = {
      {"zero", 0, 1},
      {"one", 1, 1},
      {"default", 640ull << 20, 671'088'640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisSettings s;
    s.decode_budget = c.set;
    EXPECT_EQ(effective_decode_budget(s), c.effective);
  }
}

}  // namespace
}  // namespace pm::analysis
