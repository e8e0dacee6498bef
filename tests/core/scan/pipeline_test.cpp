#include "core/scan/pipeline.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// A folder of `n` files that are not media (each becomes one verdict record
// on the reading thread) and `videos` empty movies (each read and
// completed on the pool).
void make_tree(const test::TempDir& dir, int n, int videos = 0) {
  std::filesystem::create_directories(dir / "src");
  for (int i = 0; i < n + videos; ++i) {
    const auto p = dir / ("src/n" + std::to_string(i) + (i < n ? ".txt" : ".mov"));
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
}

struct Run {
  std::vector<std::size_t> calls;
  Result<PipelineResult> result = fail("not run");
  bool cancelled = false;
};

Run run(const test::TempDir& dir, int fail_call) {
  ScanToken token;
  ScanOptions options;
  options.skip_precount = true;
  options.pool_threads = 2;
  const std::vector<Source> sources = {Source{1, SourceKind::folder, dir / "src", false}};
  const auto groups = build_disk_groups(sources, {});
  ScanContext ctx(token, options);
  Run r;
  r.result = run_pipeline(ctx, PipelineInput{&groups, nullptr, nullptr}, [&](std::span<ScannedFile* const> batch) {
    r.calls.push_back(batch.size());
    if (static_cast<int>(r.calls.size()) == fail_call) return Result<void>(fail("disk full"));
    return Result<void>();
  });
  r.cancelled = token.cancelled();
  return r;
}

TEST(ScanPipeline, RecordsLandInBatchesOfTenThousand) {
  const struct {
    const char* name;
    int files;
    int videos;
    std::vector<std::size_t> calls;
  } cases[] = {
      {"25,000 records", 25'000, 0, {10'000, 10'000, 5'000}},
      {"exactly 10,000", 10'000, 0, {10'000, 0}},
      {"nothing", 0, 0, {0}},
      {"12,345 from the reading thread and the pool, in batches of any size", 4'000, 8'345, {10'000, 2'345}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_tree(dir, c.files, c.videos);
    auto r = run(dir, 0);
    ASSERT_TRUE(r.result) << r.result.error();
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_FALSE(r.result->write_error);
    EXPECT_FALSE(r.cancelled);
  }
}

TEST(ScanPipeline, FailingBatchCancelsAndIsReported) {
  test::TempDir dir;
  make_tree(dir, 25'000);
  auto r = run(dir, 1);
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_TRUE(r.result->write_error);
  EXPECT_EQ(*r.result->write_error, "disk full");
  EXPECT_TRUE(r.cancelled) << "the readers are told to stop";
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls.front(), 10'000u);
  EXPECT_LT(r.calls.size(), 4u);
}

TEST(ScanPipeline, AdaptiveThresholdIsHalfThePoolAtLeastOne) {
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}};
  for (auto [pool, want] : cases) EXPECT_EQ(adaptive_threshold(pool), want) << pool;
}

}  // namespace
}  // namespace pm::scan
