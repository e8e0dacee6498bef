/*
 * Builds the report as one string, section by section, and gathers the log text for its last
 * section. Setting keys are tested before anything is appended, so an entry with a secret key
 * leaves no trace, while the other setting values, the counts and the log go through scrub_text
 * with the same home folder. read_recent_log supplies the log text and spends one byte budget over
 * two files, reading each through read_file_tail.
 */
#include "core/diagnostics/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/base/sys.hpp"
#include "core/base/log.hpp"
#include "core/base/scrub.hpp"
#include "core/base/text.hpp"

namespace pm {
namespace {

// Compared with a lowercased key, so an entry holding a capital letter would never match.
constexpr std::array<std::string_view, 6> kSecretWords = {"key", "token", "secret", "password", "device", "email"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One value on one report line: scrubbed, without the final line feed the
// scrub keeps.
std::string scrub_value(std::string_view value, std::optional<std::string_view> home) {
  std::string s = scrub_text(value, home);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// Matches anywhere in the key, whatever its case: "job3.DeviceName" is withheld for "device", and
// so is "keyboard" for "key".
bool is_secret_setting_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (auto w : kSecretWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string write_diagnostics_report(const DiagnosticsReport& report, std::string_view recent_log,
                                     std::optional<std::string_view> home) {
  return write_diagnostics_report_at(report, recent_log, home, utc_timestamp());
}

std::string write_diagnostics_report_at(const DiagnosticsReport& report, std::string_view recent_log,
                                        std::optional<std::string_view> home, std::string_view created) {
  std::string out;
  out += "Photo Marmix diagnostics\n";
  out += "No photos, file names or folder names are in this report: the home folder is shown as ~ and\n";
  out += "paths keep only their extension. Read it before you send it.\n\n";
  out += "Created: ";
  out += created;
  out += "\nApp version: ";
  out += report.version;
  out += "\nSystem: ";
  out += report.system;
  out += " (";
  out += report.arch;
  out += ")\n\n";
  out += "[settings]\n";
  for (const auto& [key, value] : report.settings) {
    if (is_secret_setting_key(key)) continue;
    out += key;
    out += " = ";
    out += scrub_value(value, home);
    out += '\n';
  }
  out += "\n[counts]\n";
  for (const auto& [label, value] : report.counts) {
    out += label;
    out += " = ";
    out += scrub_value(value, home);
    out += '\n';
  }
  out += "\n[recent log]\n";
  out += scrub_text(recent_log, home);
  // The headings are already in `out`, so back() is valid even when the log is empty.
  if (out.back() != '\n') out += '\n';
  return out;
}

Result<std::string> read_file_tail(const std::filesystem::path& path, std::uint64_t n) {
  io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(io::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io::os_error_text(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // With 1000 bytes and n = 300 the read starts at 700; a file of exactly n bytes is read whole.
  const bool cut = size > n;
  const off_t start = cut ? static_cast<off_t>(size - n) : 0;
  if (::lseek(fd.get(), start, SEEK_SET) < 0) return fail(io::os_error_text(errno));
  // Read to the end: the log may grow while we read, the tail stays bounded
  // by what was there plus one buffer.
  std::string bytes;
  std::string buf(65536, '\0');
  const std::uint64_t limit = n + buf.size();
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      // An interrupted read delivered nothing, so repeating it loses no bytes.
      if (errno == EINTR) continue;
      return fail(io::os_error_text(errno));
    }
    if (r == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(r));
    if (bytes.size() >= limit) break;
  }
  std::string text = text::lossy_utf8(bytes);
  // The cut may fall inside a line or a character; dropping up to the first line feed removes both
  // fragments. An uncut file keeps its first line.
  if (cut) {
    const auto nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

std::string read_recent_log(const std::filesystem::path& log_folder) {
  auto current = read_file_tail(log_folder / std::string(kLogFileName), kRecentLogBytes);
  std::string cur = current ? std::move(*current) : std::string();
  std::string older;
  // The budget left is counted after trimming: 200000 bytes here leave 62144 for the older file.
  // An unreadable current log leaves it all.
  if (cur.size() < kRecentLogBytes) {
    auto old = read_file_tail(log_folder / std::string(kLogOldFileName), kRecentLogBytes - cur.size());
    if (old) older = std::move(*old);
  }
  return older + cur;
}

}  // namespace pm
