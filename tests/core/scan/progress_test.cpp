/*
 * Checks the time-left estimate and the JSON progress message of a scan. Counters are raised on a
 * token, a snapshot freezes them at a given clock reading, and both the estimate and the JSON are
 * made from that snapshot. The tests pass in clock readings computed from the start time, so
 * elapsed times are exact and nothing sleeps.
 */
#include "core/scan/progress.hpp"

#include <gtest/gtest.h>

namespace pm {
namespace {

using namespace std::chrono_literals;

TEST(ScanProgress, EstimateOfTimeLeft) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> bytes_total;
    std::uint64_t bytes_seen, bytes_read;
    std::chrono::milliseconds elapsed;
    // The estimate is the bytes not yet seen divided by the read rate. In the worked example
    // 300,000 bytes in 3 s give 100,000 per second, and 1,000,000 - 400,000 = 600,000 bytes
    // remain, so 6 s. There is no estimate before 2 s have passed, without totals or bytes read,
    // or once more was seen than announced.
    std::optional<double> eta;
  } cases[] = {
      {"no totals yet", std::nullopt, 400'000, 300'000, 3000ms, std::nullopt},
      {"first two seconds", 1'000'000, 400'000, 300'000, 1999ms, std::nullopt},
      {"nothing read yet", 1'000'000, 400'000, 0, 3000ms, std::nullopt},
      {"more found than announced", 1'000'000, 1'000'001, 300'000, 3000ms, std::nullopt},
      {"all found", 1'000'000, 1'000'000, 300'000, 3000ms, 0.0},
      {"the worked example", 1'000'000, 400'000, 300'000, 3000ms, 6.0},
      {"exactly two seconds", 1'000'000, 0, 200'000, 2000ms, 10.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = ScanToken::Clock::now();
    ScanToken t(start);
    // Both totals are set by one call, so without it files_total and bytes_total are both null.
    if (c.bytes_total) t.set_totals(10, *c.bytes_total);
    t.bytes_seen += c.bytes_seen;
    t.bytes_read += c.bytes_read;
    const auto snap = snapshot_scan_progress(t, start + c.elapsed);
    EXPECT_EQ(scan_eta_secs(snap).has_value(), c.eta.has_value());
    if (c.eta) {
      EXPECT_DOUBLE_EQ(*scan_eta_secs(snap), *c.eta);
    }
    const Json j = scan_progress_json(snap);
    EXPECT_EQ(j["eta_secs"].is_null(), !c.eta.has_value());
    EXPECT_EQ(j["files_total"].is_null(), !c.bytes_total.has_value());
  }
}

TEST(ScanProgress, PayloadLayoutAndFreshTokens) {
  const auto start = ScanToken::Clock::now();
  ScanToken t(start);
  t.files_seen += 3;
  t.files_read += 2;
  t.set_current_source("/media/a");
  const auto snap = snapshot_scan_progress(t, start + 1500ms);
  // Comparing the text also pins the key order and number format. The rate is 0.0 although two
  // files were read, because it counts bytes.
  EXPECT_EQ(dump_json(scan_progress_json(snap)),
            R"({"files_seen":3,"files_read":2,"bytes_seen":0,"bytes_read":0,"current_source":"/media/a",)"
            R"("elapsed_secs":1.5,"read_rate":0.0,"files_total":null,"bytes_total":null,"eta_secs":null})");
  // A clock reading before the start gives 0 elapsed, not a negative time.
  EXPECT_EQ(snapshot_scan_progress(t, start - 1s).elapsed_secs, 0.0);
  ScanToken next;
  const auto fresh = snapshot_scan_progress(next);
  EXPECT_EQ(fresh.files_seen, 0u);
  EXPECT_EQ(fresh.current_source, "");
  EXPECT_FALSE(next.cancelled());
  next.cancel();
  EXPECT_TRUE(next.cancelled());
}

}  // namespace
}  // namespace pm
