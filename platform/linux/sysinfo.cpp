/*
 * Builds short descriptions of the running system from an os-release file and uname(2). The
 * distribution's name is parsed out of the file's text and joined with the kernel release, and
 * whatever cannot be read is left out rather than reported as an error.
 */
#include "platform/linux/sysinfo.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>

#include "core/base/text.hpp"

namespace pm::platform {
namespace {

constexpr std::size_t kMaxOsRelease = 64 * 1024;

std::string read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string out(kMaxOsRelease, '\0');
  // A file shorter than the buffer sets the stream's fail bit, so success is judged by gcount(),
  // which holds the bytes that did arrive. Anything past 64 KiB is cut off.
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Undoes the quoting os-release allows: one pair of double or single
// quotes; inside double quotes a backslash escapes $ " \ and `.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("$\"\\`").find(v[i + 1]) != std::string_view::npos)
        ++i;
      // After an escape i already stands on the escaped character, so \" adds just the quote. A
      // backslash before another character is kept.
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string os_release_pretty_name(std::string_view text) {
  std::string found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view kKey = "PRETTY_NAME=";
    // A later PRETTY_NAME line replaces an earlier one, as it would in a shell.
    if (line.substr(0, kKey.size()) == kKey) found = unquote(line.substr(kKey.size()));
  }
  return std::string(text::trim_white_space(text::lossy_utf8(found)));
}

std::string os_version_text(const std::filesystem::path& root) {
  std::string name;
  // The names have no leading slash: joining an absolute path to `root` would discard `root`.
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    const std::string file = read_small_file(root / rel);
    // A missing and an empty file look alike here and lead on to the next. The first file with
    // content decides, even when it has no PRETTY_NAME.
    if (file.empty()) continue;
    name = os_release_pretty_name(file);
    break;
  }
  std::string release;
  struct utsname u {};
  if (uname(&u) == 0) release = text::lossy_utf8(u.release);
  std::string out = name;
  if (!out.empty() && !release.empty()) out += ' ';
  out += release;
  return std::string(text::trim_white_space(out));
}

std::string machine_arch() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return text::lossy_utf8(u.machine);
}

}  // namespace pm::platform
