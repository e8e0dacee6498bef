// A tmpfs mounted on a test folder, so a test has sources on volumes of
// their own (tests run as root). Unmounted when the object dies; a test
// skips when the system does not permit the mount.
#pragma once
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

}  // namespace pm::test
