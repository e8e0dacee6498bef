/*
 * Scrubs in three passes, each fed by the one before: scrub_line swaps the home folder for "~" on
 * raw bytes, reduce_paths shortens absolute paths on code points, then scrub_token handles each
 * blank-separated word. The order matters, since "~/" left by the first pass is a path start for
 * the second, and the "*" and ellipsis the second writes make the third leave its results alone.
 * scrub_text applies this line by line. No state is kept between calls.
 */
#include "core/base/scrub.hpp"

#include <vector>

#include "core/base/text.hpp"

namespace pm {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Characters that may end a home-folder match (besides the end of the line).
bool home_boundary(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '/' || c == ':' ||
         c == '\\';
}

constexpr std::u32string_view kTokenStart = U"\t \"'(<=[`{";
// The blank is missing on purpose of the scan: a path runs on through blanks, so "/a/My
// Trip/b.jpg" is reduced as one path.
constexpr std::u32string_view kPathEnd = U"\t\"'),;>]`}";
constexpr std::u32string_view kNameTrim = U" ./\\";
constexpr std::string_view kWordLead = "\"'([`";
constexpr std::string_view kWordTrail = "\"'),:;]`";

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_separator(char32_t c) { return c == '/' || c == '\\'; }

// `home` must not be empty, or `pos` would stop advancing and the loop would not end; scrub_line's
// length check ensures this.
std::string replace_home(std::string_view line, std::string_view home) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = line.find(home, pos);
    if (hit == std::string_view::npos) break;
    const std::size_t end = hit + home.size();
    out.append(line.substr(pos, hit - pos));
    // Without the boundary test, home "/home/a" would also match the front of "/home/ab" and leave
    // "~b".
    if (end == line.size() || home_boundary(line[end])) out += '~';
    else out.append(home);
    pos = end;
  }
  out.append(line.substr(pos));
  return out;
}

// Pass 2 works on code points: the sets and "whitespace" are about characters.
std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out.push_back(text::next_code_point(utf8, i));
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) text::append_utf8(out, c);
  return out;
}

// Length of the start of a path at `i`, or 0 when none starts there.
std::size_t path_start(std::u32string_view s, std::size_t i) {
  // Reading past the end gives 0, which matches no letter or separator, so the lookahead below
  // needs no length checks of its own.
  const auto at = [&](std::size_t k) -> char32_t { return k < s.size() ? s[k] : 0; };
  const char32_t c = at(i);
  if (c == U'~' && is_separator(at(i + 1))) return 2;
  // A drive start such as "C:\" or "C:/" counts three characters, all of which reduce_path keeps.
  if (is_ascii_letter(c) && at(i + 1) == U':' && is_separator(at(i + 2))) return 3;
  if (c == U'\\' && at(i + 1) == U'\\' && i + 2 < s.size() && !text::is_white_space(s[i + 2]))
    return 2;
  // A second slash or white space after the slash rules out a path, so "//" and a lone "/" between
  // words stay as they are.
  if (c == U'/' && i + 1 < s.size() && s[i + 1] != U'/' && !text::is_white_space(s[i + 1]))
    return 1;
  return 0;
}

bool path_end(std::u32string_view s, std::size_t i) {
  if (in(s[i], kPathEnd)) return true;
  // A colon ends the path only before a blank or at the end of the line: "/a/b.jpg: denied" stops
  // after "jpg", while a colon inside a name does not cut it.
  return s[i] == U':' && (i + 1 == s.size() || s[i + 1] == U' ');
}

std::u32string reduce_path(std::u32string_view path, std::size_t start_len) {
  std::size_t end = path.size();
  while (end > 0 && in(path[end - 1], kNameTrim)) --end;
  std::size_t last = end;
  while (last > 0 && !is_separator(path[last - 1])) --last;
  // With every character trimmed `last` may pass the end; the name is empty.
  const std::u32string_view name = last <= end ? path.substr(last, end - last) : U"";
  const std::string ext = extension_of(encode(name));
  // Returns the whole path, including the trailing characters trimmed above; in the other cases
  // those are dropped.
  if (ext == "rs") return std::u32string(path);
  std::u32string out(path.substr(0, start_len));
  if (ext == "none") return out + U"\u2026";
  out += U"\u2026/*.";
  for (char c : ext) out += static_cast<char32_t>(c);
  return out;
}

std::string reduce_paths(std::string_view line) {
  const std::u32string s = decode(line);
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const bool may_start = i == 0 || in(s[i - 1], kTokenStart);
    const std::size_t start = may_start ? path_start(s, i) : 0;
    if (start == 0) {
      out += s[i++];
      continue;
    }
    // Scanning begins after the recognised start, so each path takes at least that many characters
    // and the outer loop advances.
    std::size_t end = i + start;
    while (end < s.size() && !path_end(s, end)) ++end;
    out += reduce_path(std::u32string_view(s).substr(i, end - i), start);
    i = end;  // the ending character is copied on the next turn
  }
  return encode(out);
}

}  // namespace

std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file such as ".profile", not an extension.
  if (dot == std::string_view::npos || dot == 0) return "none";
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return "none";
  // Digits alone do not count, which keeps "v1.25" from passing as a file name.
  bool letter = false;
  std::string out;
  for (char c : ext) {
    if (is_ascii_letter(static_cast<unsigned char>(c))) {
      letter = true;
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (is_ascii_digit(static_cast<unsigned char>(c))) {
      out += c;
    } else {
      return "none";
    }
  }
  return letter ? out : "none";
}

std::string scrub_token(std::string_view word) {
  std::size_t lead = 0;
  while (lead < word.size() && kWordLead.find(word[lead]) != std::string_view::npos) ++lead;
  std::size_t end = word.size();
  while (end > lead && kWordTrail.find(word[end - 1]) != std::string_view::npos) --end;
  const std::string_view core = word.substr(lead, end - lead);
  // These cores stay untouched: "*" and the ellipsis mark text already scrubbed, "/" and "\"
  // belong to paths, "@" to addresses, and a leading digit to things like version numbers.
  if (core.empty() || core.find_first_of("*/@\\") != std::string_view::npos ||
      core.find(kEllipsis) != std::string_view::npos ||
      core.find("://") != std::string_view::npos || is_ascii_digit(static_cast<unsigned char>(core[0])))
    return std::string(word);
  const std::string ext = extension_of(core);
  if (ext == "none" || ext == "rs") return std::string(word);
  const std::size_t dot = core.rfind('.');
  if (dot > 0 && core[dot - 1] == '.') return std::string(word);
  // The stripped punctuation is put back around the result: "IMG.HEIC", in quotes with a comma
  // after it becomes "*.heic" with the same quotes and comma.
  std::string out(word.substr(0, lead));
  out += "*.";
  out += ext;
  out.append(word.substr(end));
  return out;
}

std::string scrub_line(std::string_view line, std::optional<std::string_view> home) {
  // Owns the repaired bytes that `line` may be pointed at below, so it must live as long as `line`
  // is used.
  std::string valid;
  if (!text::is_valid_utf8(line)) {
    valid = text::lossy_utf8(line);
    line = valid;
  }
  // A one-byte home such as "/" would match separators throughout the line, so it is ignored.
  std::string pass1 = home && home->size() >= 2 ? replace_home(line, *home) : std::string(line);
  const std::string pass2 = reduce_paths(pass1);
  // Split at single blanks so runs of blanks keep their exact spacing.
  std::string out;
  out.reserve(pass2.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t blank = pass2.find(' ', pos);
    // On the last word `blank` is npos; the count is then huge and substr clamps it to the end.
    // Two blanks in a row give an empty word, which scrub_token returns unchanged.
    out += scrub_token(std::string_view(pass2).substr(pos, blank - pos));
    if (blank == std::string::npos) break;
    out += ' ';
    pos = blank + 1;
  }
  return out;
}

std::string scrub_text(std::string_view text, std::optional<std::string_view> home) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    const bool has_break = lf != std::string_view::npos;
    if (!has_break) lf = text.size();
    std::size_t end = lf;
    if (has_break && end > pos && text[end - 1] == '\r') --end;
    out += scrub_line(text.substr(pos, end - pos), home);
    if (has_break) out += '\n';
    // Without a line feed this passes the end of the text and stops the loop.
    pos = lf + 1;
  }
  return out;
}

}  // namespace pm
