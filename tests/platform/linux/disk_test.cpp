/*
 * Checks the way from a path to its mount, from there to the whole disk, and on to its medium, bus
 * and block size. Most tests write a fake proc and sys tree into a temporary folder and give its
 * root to MountTable, so their answers do not depend on the machine. Volume keys are checked
 * against the hash of the expected mount point. The last test asks the real system, compares the
 * answer with a separate plain reading of sysfs, and skips where no flag can be read.
 */
#include "platform/linux/disk.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/volume_key.hpp"
#include "tests/platform/linux/disk_helpers.hpp"

namespace pm::platform {
namespace {

// The third field, major:minor, ties each mount to a device made in FakeSystem. The doubled
// backslash puts the four characters \040 into the text, the kernel's escape for a space in a
// mount point.
const char* kMountinfo =
    "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "30 21 8:17 / /media/me/USB\\040Disk rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
    "31 21 259:2 / /home rw - ext4 /dev/nvme0n1p2 rw\n"
    "32 21 179:1 / /mnt/card rw - exfat /dev/mmcblk0p1 rw\n"
    "33 21 252:0 / /srv rw - xfs /dev/vda rw\n"
    "34 21 7:0 / /mnt/img ro - squashfs /dev/loop0 ro\n"
    "35 21 0:50 /@data /data rw - btrfs /dev/sdc rw\n"
    "36 21 8:48 / /mnt/odd rw - ext4 /dev/sdd rw\n"
    "37 21 8:64 / /mnt/norot rw - ext4 /dev/sde rw\n";

// Build it before the MountTable and keep it as long, since the table reads below `root`.
struct FakeSystem {
  test::TempDir root;
  FakeSystem() {
    root.write("proc/self/mountinfo", kMountinfo);
    // The queue folder is made in sda only and not in its partition sda2, as on a real system. A
    // lookup for 8:2 has to climb one folder to find the flag.
    test::add_block_device(root, "8:2", "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", "1", "sda2");
    test::add_block_device(root, "8:17",
                           "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "1", "sdb1");
    test::add_block_device(root, "259:2", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "0", "nvme0n1p2");
    test::add_block_device(root, "179:1", "platform/soc/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "0", "mmcblk0p1");
    root.write("sys/devices/platform/soc/mmc_host/mmc0/mmc0:0001/block/mmcblk0/device/type", "SD\n");
    test::add_block_device(root, "252:0", "pci0000:00/0000:00:04.0/virtio1/block/vda", "1");
    test::add_block_device(root, "7:0", "virtual/block/loop0", "0");
    // btrfs: anonymous numbers, found through the source's name instead.
    root.write("sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc/queue/rotational", "0\n");
    std::filesystem::create_directories(root / "sys/class/block");
    // No link for 0:50 exists below sys/dev/block, so only the name sdc from /dev/sdc leads here.
    // The target is relative and stays inside the fake root.
    std::filesystem::create_directory_symlink(
        "../../devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sdc", root / "sys/class/block/sdc");
    test::add_block_device(root, "8:48", "platform/strange/block/sdd", "0");
    test::add_block_device(root, "8:64", "platform/strange/block/sde", nullptr);
  }
};

TEST(DiskInfo, MediumAndBusFromFakeSysfs) {
  FakeSystem sys;
  MountTable mounts(sys.root.path().string());
  using scan::DiskMedium;
  // The flag in the expected value is true where the disk's queue/rotational holds 0. /tmp/photos
  // has no mount of its own and falls to /, which lies on sda2.
  const struct {
    const char* path;
    std::optional<VolumeBusInfo> want;
  } cases[] = {
      {"/home/me/Pictures", VolumeBusInfo{"NVMe", true}},
      {"/media/me/USB Disk/DCIM", VolumeBusInfo{"USB", false}},
      {"/tmp/photos", VolumeBusInfo{"ATA", false}},  // partition sda2 of the spinning sda
      {"/mnt/card/DCIM/100CANON", VolumeBusInfo{"SD", true}},
      {"/srv/share", VolumeBusInfo{"Virtual", false}},
      {"/mnt/img/x", VolumeBusInfo{"File-backed virtual", true}},
      {"/data/photos", VolumeBusInfo{"ATA", true}},
      {"/mnt/odd/x", VolumeBusInfo{std::nullopt, true}},  // a bus outside the table still answers
      {"/mnt/norot/x", std::nullopt},                     // no queue/rotational: no answer
      {"relative/path", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(probe_volume_bus(mounts, c.path), c.want);
  }
  EXPECT_EQ(query_disk_info(mounts, "/home/x"), (scan::OsDiskInfo{DiskMedium::ssd, "NVMe"}));
  EXPECT_EQ(query_disk_info(mounts, "/media/me/USB Disk"), (scan::OsDiskInfo{DiskMedium::hdd, "USB"}));
  // /home is a partition, so this value too is read from the queue folder of its disk.
  EXPECT_EQ(logical_block_size(mounts, "/home/x"), 512u);
}

TEST(DiskInfo, PartitionsMapToTheirWholeDisk) {
  FakeSystem sys;
  MountTable mounts(sys.root.path().string());
  // The link for 259:2 ends in the partition folder nvme0n1p2, which must be dropped. vda is
  // mounted without a partition, and going up from it would wrongly give the block folder.
  const auto home = whole_disk_folder(mounts, "/home");
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->ends_with("/nvme0/nvme0n1")) << *home;
  const auto srv = whole_disk_folder(mounts, "/srv");
  ASSERT_TRUE(srv);
  EXPECT_TRUE(srv->ends_with("/block/vda")) << *srv;
}

TEST(VolumeKey, MountPointHoldingThePath) {
  FakeSystem sys;
  MountTable mounts(sys.root.path().string());
  const struct {
    const char* path;
    const char* mount;
  } cases[] = {
      {"/media/me/USB Disk/DCIM/x.jpg", "/media/me/USB Disk"},
      {"/media/me/USB Disk", "/media/me/USB Disk"},
      {"/media/me/USB Diskette/x", "/"},  // prefixes are whole components
      {"/home//me/./a", "/home"},
      {"/homework", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mounts.volume_key(c.path), volume_key_of(c.mount));
  }
  EXPECT_EQ(volume_key_of("/"), fnv1a64("/"));
  // With no bytes to mix in, FNV-1a returns its starting value.
  EXPECT_EQ(volume_key_of(""), kFnvOffsetBasis);
  // No mount holds a relative path, so the key comes from its "photos" part and no error is
  // raised.
  EXPECT_EQ(mounts.volume_key("photos/a.jpg"), volume_key_of("photos"));
  EXPECT_EQ(mounts.volume_key(""), kFnvOffsetBasis);
  EXPECT_NE(mounts.volume_key("/home/a"), mounts.volume_key("/tmp/a"));
}

TEST(VolumeKey, TableIsReadAgainOnAMiss) {
  test::TempDir root;
  // There is no line for /, so /media/b/x matches nothing at first and counts as a miss. With a
  // root mount it would be found there and the table would have no reason to be read again.
  root.write("proc/self/mountinfo", "30 1 8:17 / /media/a rw - vfat /dev/sdb1 rw\n");
  MountTable mounts(root.path().string());
  EXPECT_EQ(mounts.volume_key("/media/a/x"), volume_key_of("/media/a"));
  EXPECT_FALSE(mounts.mount_of("/media/b/x"));
  root.write("proc/self/mountinfo",
             "30 1 8:17 / /media/a rw - vfat /dev/sdb1 rw\n31 1 8:33 / /media/b rw - vfat /dev/sdc1 rw\n");
  // The same table object must now find the new mount, although it has already answered from the
  // old text.
  EXPECT_EQ(mounts.volume_key("/media/b/x"), volume_key_of("/media/b"));
}

TEST(ParseMountinfo, FieldsEscapesAndMalformedLines) {
  // Four of the seven lines survive. Dropped are the garbage, the id too large for a 32-bit number
  // and the line without the dash that separates the optional fields from the type. The escapes
  // are octal: \134 is a backslash, \011 a tab and \040 a space.
  const auto mounts = parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
      "garbage line\n"
      "99999999999 35 8:1 / /overflowing/id rw - ext4 /dev/x rw\n"
      "37 35 8:1 / /a\\134b\\011c rw - ext4 /dev/sd\\040x rw\n"
      "38 35 8:1 / /no/dash rw shared:2\n"
      "39 36 0:5 / /over rw - tmpfs tmpfs rw\n"
      "40 36 0:6 / /over rw - tmpfs tmpfs rw\n");
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].id, 36);
  EXPECT_EQ(mounts[0].parent_id, 35);
  EXPECT_EQ(mounts[0].major, 98u);
  EXPECT_EQ(mounts[0].root, "/mnt1");
  EXPECT_EQ(mounts[0].mount_point, "/mnt2");
  EXPECT_EQ(mounts[0].fs_type, "ext3");
  EXPECT_EQ(mounts[0].source, "/dev/root");
  EXPECT_EQ(mounts[1].mount_point, "/a\\b\tc");
  EXPECT_EQ(mounts[1].source, "/dev/sd x");
  const MountEntry* over = mount_holding(mounts, "/over/x");
  ASSERT_NE(over, nullptr);
  EXPECT_EQ(over->id, 40);  // the later mount lies on top
}

// The rotational flag of the disk holding `path`, read the plain way: the
// device numbers of the file system, then the disk (a partition's parent).
// None for a file system without a block device of its own.
std::optional<std::string> rotational_flag(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || ::major(st.st_dev) == 0) return std::nullopt;
  std::filesystem::path dev = fmt::format("/sys/dev/block/{}:{}", ::major(st.st_dev), ::minor(st.st_dev));
  std::error_code ec;
  // Resolving the link first matters for the step below: the parent of the resolved folder is the
  // disk, while the parent of the link would be /sys/dev/block.
  dev = std::filesystem::canonical(dev, ec);
  if (ec) return std::nullopt;
  // Only a partition's folder has this file, and the queue folder is found one level up.
  if (std::filesystem::exists(dev / "partition")) dev = dev.parent_path();
  std::ifstream in(dev / "queue/rotational");
  std::string flag;
  if (!std::getline(in, flag)) return std::nullopt;
  return flag;
}

TEST(DiskInfo, RealSystemAnswersWithItsDisksRotationalFlag) {
  // /proc is a mount of its own, so the key must not be that of /.
  EXPECT_EQ(volume_key("/proc/self"), volume_key_of("/proc"));
  const auto info = query_disk_info("/");
  const auto flag = rotational_flag("/");
  // An empty optional differs from both strings, so a file system without a flag skips here as
  // well.
  if (flag != "0" && flag != "1") GTEST_SKIP() << "/ lies on no block device with a rotational flag";
  ASSERT_TRUE(info) << "the disk holding / tells queue/rotational " << *flag;
  EXPECT_EQ(info->medium, *flag == "1" ? scan::DiskMedium::hdd : scan::DiskMedium::ssd);
}

}  // namespace
}  // namespace pm::platform
