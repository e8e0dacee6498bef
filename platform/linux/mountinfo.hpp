// Mounts of the process from /proc/self/mountinfo, and the volume key of a
// path: the key of the mount point that holds it (longest component-wise
// prefix; a later mount over the same point wins). The table is re-read
// when it misses: a path whose device differs from its mount's, after a
// disk was mounted since the last read.
// Files are read below `root` ("" for the real system) so tests give a fake
// tree. Thread safety: a MountTable may be shared; it locks internally.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::platform {

struct MountEntry {
  int id = 0;
  int parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // folder of the file system mounted here
  std::string mount_point;  // unescaped bytes
  std::string fs_type;
  std::string source;       // such as /dev/sda1
};

// Parses mountinfo lines; malformed lines are left out. Octal escapes
// (\040 for a blank) are decoded in root, mount point and source.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The entry holding the absolute `path`, or none.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view path);

class MountTable {
 public:
  explicit MountTable(std::string root = "") : root_(std::move(root)) {}

  // The mount holding `path`, or none when the table cannot be read or
  // the path is not absolute.
  std::optional<MountEntry> mount_of(std::string_view path);

  // The volume key of `path`; a relative path or an unreadable table
  // falls back on the text rule.
  std::uint64_t volume_key(std::string_view path);

  const std::string& root() const { return root_; }

 private:
  bool reload_locked();

  std::string root_;
  std::mutex mu_;
  bool loaded_ = false;
  std::chrono::steady_clock::time_point last_reload_{};
  std::vector<MountEntry> mounts_;
};

// The process's own table under the real root.
MountTable& system_mounts();

// volume_key through system_mounts().
std::uint64_t volume_key(std::string_view path);

}  // namespace pm::platform
