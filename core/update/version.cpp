/*
 * Turns version text into numbers and identifiers, prints it back, and ranks two versions.
 * parse_version peels the text from the right: the build tail is cut at the first '+', then the
 * pre-release at the first '-', and what is left must be three numbers. The '+' has to go first
 * because a build tail may itself contain dashes. compare depends on the parser having refused
 * leading zeros when it ranks digit strings by their length.
 */
#include "core/update/version.hpp"

#include <fmt/format.h>

#include <charconv>

namespace pm::update {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The digit check comes first so that signs and spaces are refused too. from_chars reports
// overflow through `ec`: 18446744073709551615 still fits, one more is "too large".
Result<std::uint64_t> number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail(fmt::format("{} is not a number", what));
  if (s.size() > 1 && s[0] == '0') return fail(fmt::format("{} has a leading zero", what));
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return fail(fmt::format("{} is too large", what));
  return v;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// callers refuse those pieces by their own checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::string Version::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  // {"rc", "1"} prints as "-rc.1".
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> parse_version(std::string_view text) {
  auto bad = [&](std::string why) { return fail(fmt::format("invalid version \"{}\": {}", text, why)); };
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  Version v;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.'))
      if (!is_identifier(id)) return bad("bad build identifier");
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return bad("bad pre-release identifier");
      // Applies to all-digit identifiers only: "01" is refused, while "0" and "0a" pass.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return bad("pre-release number has a leading zero");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto parts = split(rest, '.');
  if (parts.size() != 3) return bad("expected MAJOR.MINOR.PATCH");
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  const char* names[3] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    auto n = number(parts[i], names[i]);
    if (!n) return bad(n.error());
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // The first differing pair decides: for "rc.2" and "rc.10" the first pair ties, then "2" is
  // shorter than "10" and sorts lower.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order as numbers.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // Every shared identifier was equal, so the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace pm::update
