// Regular expressions on PCRE2, compiled once (keep a Pattern in a static or
// a member), with UTF and Unicode properties on, "$" matching only at the very
// end, invalid UTF-8 in subjects tolerated, JIT where available and a match
// limit so a hostile name cannot make matching run away.
// Thread safety: a compiled Pattern is immutable and may be used by many
// threads at once; each call makes its own match data.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm {

struct PatternMatch {
  // Byte ranges into the subject; group 0 is the whole match. An unset
  // group has `set` false.
  struct Group {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool set = false;
  };
  std::vector<Group> groups;

  bool has(std::size_t i) const { return i < groups.size() && groups[i].set; }
  // The text of group `i` in `subject` (empty when unset).
  std::string_view str(std::string_view subject, std::size_t i) const {
    return has(i) ? subject.substr(groups[i].begin, groups[i].end - groups[i].begin)
                  : std::string_view{};
  }
};

struct PatternOptions {
  bool caseless = false;
};

class Pattern {
 public:
  using Options = PatternOptions;

  // Compiles `expr`; fails with PCRE2's message and offset.
  [[nodiscard]] static Result<Pattern> compile(std::string_view expr, Options opts);
  [[nodiscard]] static Result<Pattern> compile(std::string_view expr) { return compile(expr, PatternOptions{}); }

  // Compiles a pattern fixed in our own code: a failure is a programming
  // error and aborts with the message.
  static Pattern fixed(std::string_view expr, Options opts = {});

  // First match at or after `start`; none on no match or when the match
  // limit was hit (a hostile subject never matches).
  std::optional<PatternMatch> find(std::string_view subject, std::size_t start = 0) const;
  // A match anchored at the subject's start and end.
  std::optional<PatternMatch> full_match(std::string_view subject) const;
  bool matches(std::string_view subject) const { return find(subject).has_value(); }

 private:
  struct Code;
  explicit Pattern(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::optional<PatternMatch> run(std::string_view subject, std::size_t start, bool anchored_full) const;
  std::shared_ptr<const Code> code_;
};

}  // namespace pm
