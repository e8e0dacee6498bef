// Fake sysfs trees for the disk and volume tests.
#pragma once
#include <string>

#include "tests/support/temp.hpp"

namespace pm::test {

// Makes /sys/devices/<device_path> (queue/rotational when given) and the
// link /sys/dev/block/<dev_numbers> to it, or to its partition folder
// `partition_of` when given.
void add_block_device(const TempDir& root, const std::string& dev_numbers, const std::string& device_path,
                      const char* rotational, const char* partition_of = nullptr);

}  // namespace pm::test
