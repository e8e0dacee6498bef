// A small tmpfs mounted for one test: sources on volumes of their own, a
// real volume root, a read-only volume or an exact amount of free space.
// Mounting needs privileges: tests run as root, and a test that cannot
// mount skips. Unmounted when the object dies.
#pragma once
#include <cstdint>
#include <filesystem>

namespace pm::test {

class Tmpfs {
 public:
  // Mounts a tmpfs of `size_bytes` (rounded up to pages by the kernel) at
  // `at`, making the folder; read-only when asked. mounted() tells whether
  // it worked.
  explicit Tmpfs(const std::filesystem::path& at, std::uint64_t size_bytes = 16u << 20, bool read_only = false);
  // Detaches the mount (lazily: a test's open handle cannot keep it).
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  // Gives the mounted volume a new size in place (mount -o remount), as
  // when the person frees space on a full disk; true when done.
  bool resize(std::uint64_t size_bytes);
  // Takes the volume away, as when a disk is unplugged; true when done.
  bool unmount();
  const std::filesystem::path& path() const { return at_; }
  std::filesystem::path operator/(const char* rel) const { return at_ / rel; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace pm::test
