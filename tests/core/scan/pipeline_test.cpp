/*
 * Runs the scan pipeline over real temporary folders and checks how records reach the batch
 * callback, what a failing callback does, and that the way small files are read does not change
 * the rows. The first two tests fill a folder with make_tree and scan it through run, which keeps
 * the size of every batch. The ring test builds its own tree, copies out whole rows and compares
 * them scan by scan. It flips a shared switch and reads a running counter, so the order of its
 * scans matters: the ring is switched back on before the refused scan starts.
 */
#include "core/scan/pipeline.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/sources/ring.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/no_ring.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

// A folder of `n` files that are not media (each becomes one verdict record
// on the reading thread) and `videos` empty movies (each read and
// completed on the pool).
void make_tree(const test::TempDir& dir, int n, int videos = 0) {
  std::filesystem::create_directories(dir / "src");
  for (int i = 0; i < n + videos; ++i) {
    // One running number names both sorts, so no name repeats: with n = 4,000 and videos = 8,345,
    // n0 to n3999 end in .txt and n4000 to n12344 in .mov.
    const auto p = dir / ("src/n" + std::to_string(i) + (i < n ? ".txt" : ".mov"));
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
}

struct Run {
  std::vector<std::size_t> calls;
  // Starts as a failure, so a Run that was never filled in cannot pass for a finished scan.
  Result<PipelineResult> result = fail("not run");
  bool cancelled = false;
};

// The callback fails on call number fail_call, counted from 1. Passing 0 means no failure, because
// the size compared with it is already at least 1.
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
    // Recorded before the failure check, so the refused batch also appears in calls.
    r.calls.push_back(batch.size());
    if (static_cast<int>(r.calls.size()) == fail_call) return Result<void>(fail("disk full"));
    return Result<void>();
  });
  // The token is local to this function, so its state has to be copied out before returning.
  r.cancelled = token.cancelled();
  return r;
}

TEST(ScanPipeline, RecordsLandInBatchesOfTenThousand) {
  const struct {
    const char* name;
    int files;
    int videos;
    // The last call carries the remainder even when that is zero: 25,000 files end with a batch of
    // 5,000, exactly 10,000 with an empty batch, and an empty folder gives a single empty call.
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
  // A failed write does not make the pipeline's own result a failure; the message arrives in a
  // separate field of a successful result.
  ASSERT_TRUE(r.result->write_error);
  EXPECT_EQ(*r.result->write_error, "disk full");
  EXPECT_TRUE(r.cancelled) << "the readers are told to stop";
  ASSERT_FALSE(r.calls.empty());
  EXPECT_EQ(r.calls.front(), 10'000u);
  EXPECT_LT(r.calls.size(), 4u);
}

// The pool reads small files many at a time through the system's ring
// where it has one; where the ring is switched off or refused (a seccomp
// profile), the pool reads them one by one. The records are the same.
TEST(ScanPipeline, RecordsAreTheSameWithTheRingOnOffOrRefused) {
  test::TempDir dir;
  const std::string movie = test::box("ftyp", "qt  ") +
                            test::box("moov", test::mvhd(test::mac_time(2021, 6, 5, 4, 3, 2)));
  for (int i = 0; i < 150; ++i) {
    // Files of many sizes in a few folders, so that batches span folders.
    const std::string folder = "src/f" + std::to_string(i % 4) + "/";
    // The filler grows with the square of i, from 0 bytes to 222,010 at i = 149.
    const std::string bytes = movie + test::filler(static_cast<std::size_t>(i * i * 10), i);
    dir.write(folder + "m" + std::to_string(i) + ".mov", bytes);
    // Gives 15 pairs with equal size and content, for i = 0, 10, up to 140.
    if (i % 10 == 0) dir.write(folder + "copy" + std::to_string(i) + ".mov", bytes);
  }
  dir.write("src/empty.mov", "");
  dir.write("src/large.mov", test::filler(600'000, 3));
  dir.write("src/photo.jpg", test::jpeg_with(""));
  dir.write("src/notes.txt", "not media");
  // Nobody writes to this pipe, so a scan that opened it for an ordinary blocking read would hang,
  // despite the movie extension.
  ASSERT_EQ(::mkfifo((dir / "src/pipe.mov").c_str(), 0600), 0);

  auto scan = [&] {
    ScanToken token;
    ScanOptions options;
    options.pool_threads = 3;
    const std::vector<Source> sources = {Source{1, SourceKind::folder, dir / "src", false}};
    const auto groups = build_disk_groups(sources, {});
    ScanContext ctx(token, options);
    std::vector<ScannedFile> rows;
    auto r = run_pipeline(ctx, PipelineInput{&groups, nullptr, nullptr}, [&](std::span<ScannedFile* const> batch) {
      // The batch holds only pointers, so the rows are copied to outlive the scan.
      for (ScannedFile* f : batch) rows.push_back(*f);
      return Result<void>();
    });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // Three pool threads finish files in no fixed order; sorting by the unique path lets two scans
    // be compared index by index.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
    return rows;
  };
  const std::uint64_t ring_before = srcio::ring_files_read();
  const auto on = scan();
  // Whether this machine has a ring is learned from the counter moving, so the test also works
  // where there is none.
  const bool ring_used = srcio::ring_files_read() != ring_before;
  srcio::set_ring_reads(false);
  const auto off = scan();
  srcio::set_ring_reads(true);
  // Where there is a ring, every small file read went through it.
  const auto small_reads = std::count_if(on.begin(), on.end(), [](const ScannedFile& f) {
    return f.blake3 && f.size <= read::kAheadFileMax;
  });
  // 150 numbered movies, 15 copies and two of the single files.
  EXPECT_EQ(small_reads, 150 + 15 + 2);
  if (ring_used) {
    // The counter is read after the switched-off scan, so equality also shows that scan added
    // nothing to it.
    EXPECT_EQ(srcio::ring_files_read() - ring_before, static_cast<std::uint64_t>(small_reads));
  }
  std::vector<ScannedFile> refused;
  bool filtered = false;
  // A seccomp filter cannot be removed once installed and is inherited by threads started
  // afterwards. A short-lived thread keeps it away from the other tests, and joining it makes
  // filtered and refused ready to read.
  std::thread([&] {
    filtered = test::refuse_ring_on_this_thread();
    if (filtered) refused = scan();
  }).join();

  // Refusing needs a seccomp filter, which nearly every system allows a
  // test to install.
  for (const auto& [way, other] : {std::pair("switched off", &off), std::pair("refused", &std::as_const(refused))}) {
    SCOPED_TRACE(way);
    // Without the filter no third scan ran, and refused is empty.
    if (other == &refused && !filtered) continue;
    // Must stop the test on a mismatch, because the loop indexes both lists by the first one's
    // size.
    ASSERT_EQ(other->size(), on.size());
    for (std::size_t i = 0; i < on.size(); ++i) {
      const auto& a = on[i];
      const auto& b = (*other)[i];
      SCOPED_TRACE(a.rel_path);
      EXPECT_EQ(a.rel_path, b.rel_path);
      EXPECT_EQ(a.size, b.size);
      EXPECT_EQ(a.blake3, b.blake3);
      EXPECT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.verdict, b.verdict);
      EXPECT_EQ(a.error, b.error);
      EXPECT_EQ(a.qt_date, b.qt_date);
      EXPECT_EQ(a.light_key, b.light_key);
      EXPECT_EQ(a.decode_ok, b.decode_ok);
      EXPECT_EQ(a.ends_with_eoi, b.ends_with_eoi);
    }
  }
}

TEST(ScanPipeline, AdaptiveThresholdIsHalfThePoolAtLeastOne) {
  // Half is rounded down, so 3 gives 1, and a pool of 1 gives 1 rather than 0.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1}, {2, 1}, {3, 1}, {8, 4}};
  for (auto [pool, want] : cases) EXPECT_EQ(adaptive_threshold(pool), want) << pool;
}

}  // namespace
}  // namespace pm::scan
