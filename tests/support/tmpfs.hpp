// Tmpfs volumes mounted on test folders (tests run as root): sources on
// volumes of their own, a real volume root, a read-only volume or an exact
// amount of free space. Unmounted when the object dies; a test skips when
// the system does not permit the mount.
#pragma once
#include <cstdint>
#include <filesystem>

namespace pm::test {

class TmpfsMount {
 public:
  // Makes `at` and mounts a 16 MiB tmpfs on it.
  explicit TmpfsMount(std::filesystem::path at);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Takes the volume away, as when a disk is unplugged; true when done.
  bool unmount();
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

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
