/*
 * Checks read_memory_status against small fake trees laid out under a temporary root, then once
 * against the running system. Each table row writes just the files it names, so a null field means
 * that file does not exist. The last two tests feed the reading into MemoryMonitor, which turns it
 * into a low-memory verdict.
 */
#include "platform/linux/meminfo.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp.hpp"

namespace pm::platform {
namespace {

constexpr std::uint64_t kKiB = 1024;

const char* kMeminfo =
    "MemTotal:       16000000 kB\n"
    "MemFree:          500000 kB\n"
    "MemAvailable:    4000000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1000000 kB\n";

// Without a cgroup limit, total is MemTotal plus SwapTotal (16000000 + 2000000 kB) and available
// is MemAvailable plus SwapFree (4000000 + 1000000 kB); MemFree does not count. A limit caps both:
// 2147483648 with 1610612736 used leaves 536870912. The parent row has no usage file, so its whole
// limit counts as available, and usage above the limit gives 0 instead of wrapping around.
TEST(ReadMemoryStatus, MeminfoTightenedByCgroupLimits) {
  const struct {
    const char* name;
    const char* meminfo;
    const char* cgroup;       // /proc/self/cgroup, or null
    const char* own_max;      // memory.max of /sys/fs/cgroup/app/job, or null
    const char* own_current;
    const char* parent_max;   // memory.max of /sys/fs/cgroup/app, or null
    std::optional<MemoryStatus> want;
  } cases[] = {
      {"plain machine", kMeminfo, nullptr, nullptr, nullptr, nullptr,
       MemoryStatus{18000000 * kKiB, 5000000 * kKiB}},
      {"no swap lines", "MemTotal: 100 kB\nMemAvailable: 40 kB\n", nullptr, nullptr, nullptr, nullptr,
       MemoryStatus{100 * kKiB, 40 * kKiB}},
      {"no MemAvailable", "MemTotal: 100 kB\n", nullptr, nullptr, nullptr, nullptr, std::nullopt},
      {"cgroup without limit", kMeminfo, "0::/app/job\n", "max\n", "123\n", "max\n",
       MemoryStatus{18000000 * kKiB, 5000000 * kKiB}},
      {"own limit 2 GiB, 1.5 GiB used", kMeminfo, "0::/app/job\n", "2147483648\n", "1610612736\n", nullptr,
       MemoryStatus{2147483648, 536870912}},
      {"parent limit is tighter", kMeminfo, "12:memory:/x\n0::/app/job\n", "max\n", "0\n", "1073741824\n",
       MemoryStatus{1073741824, 1073741824}},
      {"over the limit leaves nothing", kMeminfo, "0::/app/job\n", "1000\n", "5000\n", nullptr,
       MemoryStatus{1000, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    root.write("proc/meminfo", c.meminfo);
    if (c.cgroup) root.write("proc/self/cgroup", c.cgroup);
    if (c.own_max) root.write("sys/fs/cgroup/app/job/memory.max", c.own_max);
    if (c.own_current) root.write("sys/fs/cgroup/app/job/memory.current", c.own_current);
    if (c.parent_max) root.write("sys/fs/cgroup/app/memory.max", c.parent_max);
    const auto got = read_memory_status(root.path().string());
    // Fatal on a mismatch, because the block below dereferences c.want whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->total, c.want->total);
      EXPECT_EQ(got->available, c.want->available);
    }
  }
  test::TempDir empty;
  EXPECT_FALSE(read_memory_status(empty.path().string()));
}

TEST(ReadMemoryStatus, GateVerdictFromAFakeTree) {
  test::TempDir root;
  root.write("proc/meminfo", "MemTotal: 16777216 kB\nMemAvailable: 524288 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  // The query captures root by reference and reads the tree when called, so root must outlive the
  // monitor.
  MemoryMonitor monitor([&] { return read_memory_status(root.path().string()); });
  EXPECT_TRUE(monitor.memory_low());  // 512 MiB free of 16 GiB: below 1 GiB
}

TEST(ReadMemoryStatus, RealSystemAnswers) {
  const auto status = read_memory_status();
  ASSERT_TRUE(status);
  EXPECT_GT(status->total, 0u);
  EXPECT_LE(status->available, status->total);
  install_system_memory_query();
  EXPECT_EQ(MemoryMonitor::process().memory_low(), is_memory_low(*read_memory_status()));
}

}  // namespace
}  // namespace pm::platform
