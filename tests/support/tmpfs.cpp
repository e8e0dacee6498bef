#include "tests/support/tmpfs.hpp"

#include <sys/mount.h>

namespace pm::test {

TmpfsMount::TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  mounted_ = !ec && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=16m") == 0;
}

TmpfsMount::~TmpfsMount() { unmount(); }

bool TmpfsMount::unmount() {
  if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) == 0) mounted_ = false;
  return !mounted_;
}

}  // namespace pm::test
