/*
 * Turns manifest files into entries in two layers: a reader that refills a buffer and hands out
 * whole lines, and on top of it one parser for digest manifests and one for CSV records. UTF-8 is
 * checked on whole lines, so a character split between two reads does no harm. The CSV parser
 * keeps no state of its own between records, so its caller must pass the same reader each time.
 */
#include "core/manifest/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace pm::manifest {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferBytes = 8192;

// Replaced text is not searched again. `from` must not be empty, since the position would then
// stop advancing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool only_whitespace(std::string_view s) {
  for (const char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

Result<LineReader> LineReader::open(const fs::path& path) {
  // Not blocking on the open, so a FIFO put in a manifest's place is
  // refused instead of hanging the verification.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(io::os_error_text(errno));
  // Owned before the checks below, so each early return closes the descriptor.
  io::UniqueFd owned(fd);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the answer holds for the very file that will
  // be read.
  if (::fstat(fd, &st) != 0) return fail(io::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", display_path(path.native())));
  return LineReader(std::move(owned), path);
}

Result<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', pos_);
    if (lf != std::string::npos) {
      line.append(buffer_, pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      break;
    }
    // Keeps the unfinished part before the buffer is refilled: a line of 10000 bytes at the start
    // of a file takes at least two reads, at most 8192 bytes from each.
    line.append(buffer_, pos_);
    buffer_.clear();
    pos_ = 0;
    if (eof_) break;
    buffer_.resize(kBufferBytes);
    ssize_t n;
    do {
      n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      // The buffer was enlarged for the read and holds no file data now; left as it is, a later
      // call would take it for content.
      buffer_.clear();
      return fail(io::os_error_text(err));
    }
    buffer_.resize(static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
  // A blank line still carries its line feed, so an empty string can only mean the end of the
  // file.
  if (line.empty()) return std::optional<std::string>{};
  ++line_;
  if (!text::is_valid_utf8(line))
    return fail(fmt::format("{} line {}: not valid UTF-8", display_path(path_.native()), line_));
  return std::optional<std::string>(std::move(line));
}

std::string decode_manifest_path(std::string_view encoded) {
  std::string s = replace_all(encoded, "%0A", "\n");
  s = replace_all(s, "%0a", "\n");
  s = replace_all(s, "%0D", "\r");
  s = replace_all(s, "%0d", "\r");
  // "%25" must come last: "%250A" stands for the text "%0A", and decoding the percent sign first
  // would turn it into a line feed.
  return replace_all(s, "%25", "%");
}

Result<std::vector<ManifestLine>> read_bagit_manifest(const fs::path& path) {
  auto reader = LineReader::open(path);
  if (!reader) return fail(reader.error());
  std::vector<ManifestLine> out;
  for (;;) {
    auto next = reader->next_line();
    if (!next) return fail(next.error());
    if (!*next) break;
    std::string_view line = **next;
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (only_whitespace(line)) continue;
    std::size_t gap = 0;
    while (gap < line.size() && !is_blank(line[gap])) ++gap;
    if (gap == line.size())
      return fail(fmt::format("{} line {}: expected '<hash>  <path>'", display_path(path.native()),
                              reader->line_number()));
    std::string digest(line.substr(0, gap));
    for (char& c : digest) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only the first run of blanks separates digest and path; later ones belong to the path.
    std::size_t start = gap + 1;
    while (start < line.size() && is_blank(line[start])) ++start;
    out.push_back({decode_manifest_path(line.substr(start)), std::move(digest)});
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> read_csv_record(LineReader& reader) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  bool any = false;
  std::string line;
  std::size_t i = 0;
  for (;;) {
    if (i == line.size()) {
      auto next = reader.next_line();
      if (!next) return fail(next.error());
      if (!*next) {
        if (quoted) return fail("unterminated quoted CSV field");
        if (!any) return std::optional<std::vector<std::string>>{};
        // The last record may lack a line feed: a file ending in "a,b" still gives the fields "a"
        // and "b".
        fields.push_back(std::move(field));
        return std::optional<std::vector<std::string>>(std::move(fields));
      }
      line = std::move(**next);
      i = 0;
      any = true;
    }
    const char c = line[i++];
    if (quoted) {
      if (c != '"') {
        field += c;
        continue;
      }
      // A doubled quote inside quotes stands for one: "a ""b""",c gives the fields a "b" and c.
      // Looking ahead within the line is enough, because lines break only after a line feed.
      if (i < line.size() && line[i] == '"') {
        field += '"';
        ++i;
        continue;
      }
      quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // The rest of the line can be dropped here, since a line holds at most one line feed and
      // that at its end.
      field.clear();
    } else if (c == '\n' || (c == '\r' && i < line.size() && line[i] == '\n')) {
      fields.push_back(std::move(field));
      return std::optional<std::vector<std::string>>(std::move(fields));
    } else {
      field += c;
    }
  }
}

}  // namespace pm::manifest
