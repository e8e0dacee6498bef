#include "tests/platform/linux/disk_helpers.hpp"

#include <filesystem>

namespace pm::test {

namespace fs = std::filesystem;

void add_block_device(const TempDir& root, const std::string& dev_numbers, const std::string& device_path,
                      const char* rotational, const char* partition_of) {
  // device_path: the disk's folder below /sys/devices; with partition_of the
  // device is a partition folder inside it.
  std::string folder = "sys/devices/" + device_path;
  if (rotational) root.write(folder + "/queue/rotational", std::string(rotational) + "\n");
  root.write(folder + "/queue/logical_block_size", "512\n");
  if (partition_of) {
    folder += std::string("/") + partition_of;
    root.write(folder + "/partition", "1\n");
  }
  fs::create_directories(root / "sys/dev/block");
  fs::create_directory_symlink(fs::path("../../") / folder.substr(4), root / ("sys/dev/block/" + dev_numbers));
}

}  // namespace pm::test
