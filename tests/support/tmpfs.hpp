// A small tmpfs mounted for one test, for checks that need a real volume
// root, a read-only volume or an exact amount of free space. Mounting needs
// privileges: tests run as root, and a test that cannot mount skips.
#pragma once
#include <cstdint>
#include <filesystem>

namespace pm::test {

class Tmpfs {
 public:
  // Mounts a tmpfs of `size_bytes` (rounded up to pages by the kernel) at
  // `at`, making the folder; read-only when asked. mounted() tells whether
  // it worked.
  Tmpfs(const std::filesystem::path& at, std::uint64_t size_bytes, bool read_only = false);
  // Detaches the mount (lazily: a test's open handle cannot keep it).
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }
  std::filesystem::path operator/(const char* rel) const { return at_ / rel; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace pm::test
