/*
 * Checks how sources are grouped by the disk they live on, and how many threads may list each kind
 * of disk. Grouping is driven by a volume key taken from an invented mount table, so the outcome
 * does not depend on the machine. The listing plan starts workers at once or holds them back until
 * a supplied warm test agrees.
 */
#include "core/scan/options.hpp"

#include <gtest/gtest.h>

#include "platform/linux/mountinfo.hpp"
#include "tests/support/temp.hpp"

namespace pm::scan {
namespace {

Source source(std::int64_t id, const char* path) {
  Source s;
  s.id = id;
  s.path = path;
  return s;
}

// Keeps the order of both groups and sources, so a comparison checks the order as well as the
// membership.
std::vector<std::vector<std::int64_t>> ids(const std::vector<DiskGroup>& groups) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& s : g.sources) out.back().push_back(s.id);
  }
  return out;
}

TEST(DiskGroups, OneGroupPerMountInKeyOrderSourcesInGivenOrder) {
  test::TempDir root;
  // Two mount points differ only in case, so a key that ignored case would merge them. No source
  // lies under the lower-case one, and it must not produce an empty group.
  root.write("proc/self/mountinfo",
             "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "2 1 8:17 / /media/me/USB rw - vfat /dev/sdb1 rw\n"
             "3 1 8:33 / /media/me/usb rw - vfat /dev/sdc1 rw\n");
  platform::MountTable mounts(root.path().string());
  const VolumeKeyFn key = [&](std::string_view p) { return mounts.volume_key(p); };
  const std::vector<Source> sources{source(1, "/media/me/USB/Photos"), source(2, "/home/me/Pictures"),
                                    source(3, "/media/me/USB/Videos"), source(4, "/srv/x")};
  const auto groups = build_disk_groups(sources, key);
  ASSERT_EQ(groups.size(), 2u);
  // The strict comparison also rules out two groups with the same key.
  for (std::size_t i = 1; i < groups.size(); ++i) EXPECT_LT(groups[i - 1].key, groups[i].key);
  const std::uint64_t usb = volume_key_of("/media/me/USB");
  // Which group comes first depends on the numeric keys, so each is picked by its key and not by
  // position.
  const auto& usb_group = groups[0].key == usb ? groups[0] : groups[1];
  const auto& root_group = groups[0].key == usb ? groups[1] : groups[0];
  EXPECT_EQ(ids({usb_group}), (std::vector<std::vector<std::int64_t>>{{1, 3}}));
  EXPECT_EQ(ids({root_group}), (std::vector<std::vector<std::int64_t>>{{2, 4}}));
  // Without a mount table every absolute path shares the text rule's group.
  EXPECT_EQ(ids(build_disk_groups(sources, {})), (std::vector<std::vector<std::int64_t>>{{1, 2, 3, 4}}));
}

TEST(ListingWorkers, EightOnSolidStateOnlyOtherwiseNone) {
  EXPECT_EQ(listing_workers(OsDiskInfo{DiskMedium::ssd, "NVMe"}), 8u);
  EXPECT_EQ(listing_workers(OsDiskInfo{DiskMedium::hdd, "USB"}), 0u);
  EXPECT_EQ(listing_workers(std::nullopt), 0u);
}

// A disk with a seek penalty, or one the system says nothing about, is
// listed by one thread until its metadata proves cached; the given warm
// test is the one the walk asks.
TEST(ListingWorkers, PlanStartsWorkersAtOnceOnlyOnSolidState) {
  int asked = 0;
  // Returns true and counts its calls, so the test can tell that the plan carries this very
  // function.
  const sources::WarmTest warm = [&](const sources::ListingTiming&) { return ++asked > 0; };
  struct Case {
    const char* name;
    std::optional<OsDiskInfo> disk;
    unsigned workers, when_warm;
  } cases[] = {
      {"ssd", OsDiskInfo{DiskMedium::ssd, "NVMe"}, 8, 0},
      {"hdd", OsDiskInfo{DiskMedium::hdd, "USB"}, 0, 8},
      {"unknown medium", OsDiskInfo{DiskMedium::unknown, std::nullopt}, 0, 8},
      {"no answer", std::nullopt, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sources::ListingPlan plan = listing_plan(c.disk, warm);
    EXPECT_EQ(plan.workers, c.workers);
    EXPECT_EQ(plan.when_warm, c.when_warm);
    // Calling an empty std::function would throw, so this has to stop the test first.
    ASSERT_TRUE(plan.warm);
    // The counter runs on across the cases, so each one compares with its own starting value.
    const int before = asked;
    EXPECT_TRUE(plan.warm({}));
    EXPECT_EQ(asked, before + 1);
  }
  EXPECT_FALSE(listing_plan(std::nullopt).warm);  // the walk's own rule
}

}  // namespace
}  // namespace pm::scan
