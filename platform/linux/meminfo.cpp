/*
 * Works out how much memory is free for this process, and out of what total. The base figures come
 * from /proc/meminfo with swap added to both; a walk from the process's cgroup up to the top of
 * the tree can then lower them but not raise them. Without cgroup data the machine-wide figures
 * stand, while a missing MemTotal or MemAvailable ends the query with none.
 */
#include "platform/linux/meminfo.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace pm::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Strips blanks at both ends and the trailing newline that the cgroup files carry. Text that does
// not start with a digit after that, such as "max", gives none, and so does a value too large for
// 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data()) return std::nullopt;
  return v;
}

// "MemTotal:       16314204 kB" -> bytes.
std::optional<std::uint64_t> meminfo_field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so a key "Mem" would not match "MemTotal:". The size
    // test comes first because it keeps key.size() a valid index.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    const bool kb = line.ends_with("kB");
    if (kb) line.remove_suffix(2);
    auto v = parse_u64(line);
    if (!v) return std::nullopt;
    // 16314204 kB becomes 16314204 * 1024 = 16705744896 bytes, the unit the cgroup files use too.
    return kb ? *v * 1024 : *v;
  }
  return std::nullopt;
}

// The process's cgroup v2 path ("0::/a/b"), or none.
std::optional<std::string> own_cgroup(const std::string& root) {
  auto text = read_small_file(root + "/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

}  // namespace

std::optional<MemoryStatus> read_memory_status(const std::string& root) {
  auto text = read_small_file(root + "/proc/meminfo");
  if (!text) return std::nullopt;
  const auto mem_total = meminfo_field(*text, "MemTotal");
  const auto mem_available = meminfo_field(*text, "MemAvailable");
  if (!mem_total || !mem_available) return std::nullopt;
  MemoryStatus status;
  status.total = *mem_total + meminfo_field(*text, "SwapTotal").value_or(0);
  status.available = *mem_available + meminfo_field(*text, "SwapFree").value_or(0);

  if (auto group = own_cgroup(root)) {
    std::string path = *group;
    for (;;) {
      const std::string dir = root + "/sys/fs/cgroup" + (path == "/" ? "" : path);
      if (auto max_text = read_small_file(dir + "/memory.max")) {
        if (auto limit = parse_u64(*max_text)) {  // "max" means no limit
          const std::uint64_t used = read_small_file(dir + "/memory.current")
                                         .and_then([](const std::string& s) { return parse_u64(s); })
                                         .value_or(0);
          // Usage can stand above the limit, where the unsigned difference would wrap: limit 1000
          // and used 1200 give 0. A group whose memory.current cannot be read counts as using
          // nothing.
          const std::uint64_t left = used < *limit ? *limit - used : 0;
          if (*limit < status.total) status.total = *limit;
          if (left < status.available) status.available = left;
        }
      }
      if (path.empty() || path == "/") break;
      const auto slash = path.rfind('/');
      // "/a/b" becomes "/a" and then "/", whose directory is still looked at before the loop ends.
      // A path without a slash also turns into "/", so the walk ends for it too.
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return status;
}

void install_system_memory_query() {
  MemoryMonitor::process().set_query([] { return read_memory_status(); });
}

}  // namespace pm::platform
