// Release versions in the semantic-versioning form MAJOR.MINOR.PATCH, with an
// optional "-pre.release" and "+build" tail, ordered by semver precedence:
// numbers compare as numbers, a pre-release sorts before its release, and the
// build tail never counts. A leading "v" is accepted, as release feeds often
// write "v1.2.3".
#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
  std::string build;             // kept for display only

  std::string text() const;
};

// Parses `text` or says why it is not a version. Numbers have no leading
// zero and fit 64 bits; identifiers are [0-9A-Za-z-], none empty.
[[nodiscard]] Result<Version> parse_version(std::string_view text);

// Semver precedence (the build tail ignored).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace pm::update
