/*
 * Mounts and unmounts a tmpfs through the Linux mount calls, with mounted_ recording whether there
 * is one to resize or detach.
 */
#include "tests/support/tmpfs.hpp"

#include <sys/mount.h>

#include <string>
#include <system_error>

namespace pm::test {

Tmpfs::Tmpfs(const std::filesystem::path& at, std::uint64_t size_bytes, bool read_only) : at_(at) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  mounted_ = !ec && ::mount("tmpfs", at_.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) == 0;
}

Tmpfs::~Tmpfs() { unmount(); }

bool Tmpfs::resize(std::uint64_t size_bytes) {
  const std::string options = "size=" + std::to_string(size_bytes);
  return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
}

bool Tmpfs::unmount() {
  // The flag falls only on success, so the destructor tries again after a failed call, and a
  // repeated call returns true.
  if (mounted_ && ::umount2(at_.c_str(), MNT_DETACH) == 0) mounted_ = false;
  return !mounted_;
}

}  // namespace pm::test
