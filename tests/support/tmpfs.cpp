#include "tests/support/tmpfs.hpp"

#include <sys/mount.h>

#include <string>
#include <system_error>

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

Tmpfs::Tmpfs(const std::filesystem::path& at, std::uint64_t size_bytes, bool read_only) : at_(at) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace pm::test
