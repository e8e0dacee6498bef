/*
 * Finds the mount that holds a path and derives the path's volume key from it. The text of
 * /proc/self/mountinfo is parsed into entries, which a table caches under its mutex; a lookup
 * picks the longest matching mount point and re-reads the table when the cached answer is missing
 * or looks out of date. When no mount is found, the key comes from the path's text alone.
 */
#include "platform/linux/mountinfo.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "core/base/volume_key.hpp"

namespace pm::platform {
namespace {

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      // The three octal digits weigh 64, 8 and 1: "\040" gives 0 + 4 * 8 + 0 = 32, a blank. A
      // backslash without three octal digits behind it is copied as it is.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    // For the last field find() returns npos, which min() cuts down to the end of the line.
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    // Empty and "." parts are dropped, so "/a//b/./" and "/a/b" give the same list, and "/" gives
    // an empty one. ".." is kept as an ordinary part: nothing is resolved here.
    if (!part.empty() && part != ".") out.push_back(part);
    pos = end + 1;
  }
  return out;
}

// Compares whole components, so "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab". An empty prefix,
// which is what "/" becomes, matches every path.
bool is_prefix(const std::vector<std::string_view>& prefix, const std::vector<std::string_view>& path) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != path[i]) return false;
  return true;
}

template <typename T>
bool parse_num(std::string_view s, T& out) {
  if (s.empty()) return false;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const T digit = static_cast<T>(c - '0');
    // Tests before multiplying, so v cannot overflow. For a 32-bit unsigned with v at 429496729, a
    // digit 5 passes and gives 4294967295, while a digit 6 is refused.
    if (v > (std::numeric_limits<T>::max() - digit) / 10) return false;
    v = static_cast<T>(v * 10 + digit);
  }
  out = v;
  return true;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto f = split_fields(text.substr(pos, end - pos));
    pos = end + 1;
    // id parent maj:min root mount-point options [optional...] - type source super-options
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // The search for "-" starts at index 6, behind the six fixed fields, since the number of
    // optional fields varies. A line is skipped unless both a type and a source follow the dash.
    if (dash + 2 >= f.size()) continue;
    MountEntry e;
    const auto colon = f[2].find(':');
    if (colon == std::string_view::npos || !parse_num(f[0], e.id) || !parse_num(f[1], e.parent_id) ||
        !parse_num(f[2].substr(0, colon), e.major) || !parse_num(f[2].substr(colon + 1), e.minor))
      continue;
    e.root = unescape(f[3]);
    e.mount_point = unescape(f[4]);
    e.fs_type = std::string(f[dash + 1]);
    e.source = unescape(f[dash + 2]);
    out.push_back(std::move(e));
  }
  return out;
}

// The result points into `mounts` and is valid only as long as that vector is left unchanged.
const MountEntry* mount_holding(const std::vector<MountEntry>& mounts, std::string_view path) {
  if (path.empty() || path.front() != '/') return nullptr;
  const auto parts = components(path);
  const MountEntry* best = nullptr;
  std::size_t best_len = 0;
  for (const MountEntry& m : mounts) {
    const auto mp = components(m.mount_point);
    // Later lines are mounted later: on an equal prefix they lie on top.
    if (is_prefix(mp, parts) && (best == nullptr || mp.size() >= best_len)) {
      best = &m;
      best_len = mp.size();
    }
  }
  return best;
}

// The caller must hold mu_. A failed open returns before mounts_ is touched, so the old table and
// pointers into it stay valid; a successful read replaces the entries and invalidates such
// pointers.
bool MountTable::reload_locked() {
  std::ifstream in(root_ + "/proc/self/mountinfo", std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  mounts_ = parse_mountinfo(text.str());
  last_reload_ = std::chrono::steady_clock::now();
  loaded_ = true;
  return true;
}

std::optional<MountEntry> MountTable::mount_of(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::lock_guard lock(mu_);
  bool fresh = false;
  if (!loaded_) {
    if (!reload_locked()) return std::nullopt;
    fresh = true;
  }
  const MountEntry* m = mount_holding(mounts_, path);
  if (!fresh) {
    // A path that no mount holds asks for a re-read at once, without the one-second limit. A table
    // read within this same call is not checked again.
    bool reload = m == nullptr;
    // A path on the real system tells its device: a different one means a
    // disk was mounted since the table was read. Some file systems (btrfs
    // subvolumes) never match their mount's numbers, so that test re-reads
    // at most once a second.
    struct stat st {};
    if (!reload && root_.empty() && ::stat(std::string(path).c_str(), &st) == 0 &&
        (major(st.st_dev) != m->major || minor(st.st_dev) != m->minor))
      reload = std::chrono::steady_clock::now() - last_reload_ >= std::chrono::seconds(1);
    if (reload && reload_locked()) m = mount_holding(mounts_, path);
  }
  if (m == nullptr) return std::nullopt;
  // Returned as a copy, because another thread may reload the table as soon as the lock is gone.
  return *m;
}

std::uint64_t MountTable::volume_key(std::string_view path) {
  // mount_of() takes the lock itself; holding mu_ here as well would deadlock, as std::mutex is
  // not recursive.
  if (auto m = mount_of(path)) return volume_key_of(m->mount_point);
  return volume_key_by_text(path);
}

MountTable& system_mounts() {
  static MountTable table;
  return table;
}

std::uint64_t volume_key(std::string_view path) { return system_mounts().volume_key(path); }

}  // namespace pm::platform
