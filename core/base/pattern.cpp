#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/base/pattern.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace pm {
namespace {
// Far above what any of our patterns needs on a real name, far below what a
// crafted input would take to exhaust the machine.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
}  // namespace

struct Pattern::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Code() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

Result<Pattern> Pattern::compile(std::string_view expr, Options opts) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (opts.caseless) flags |= PCRE2_CASELESS;
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(), flags, &err, &offset,
                             nullptr);
  if (!code->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return fail(fmt::format("bad pattern at {}: {}", offset, reinterpret_cast<const char*>(buf)));
  }
  // JIT is an optimisation only: on failure the interpreter runs.
  (void)pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  code->mctx = pcre2_match_context_create(nullptr);
  if (!code->mctx) return fail("out of memory");
  pcre2_set_match_limit(code->mctx, kMatchLimit);
  pcre2_set_depth_limit(code->mctx, kDepthLimit);
  return Pattern(std::move(code));
}

Pattern Pattern::fixed(std::string_view expr, Options opts) {
  auto p = compile(expr, opts);
  if (!p) {
    std::fprintf(stderr, "fixed pattern does not compile: %s\n", p.error().c_str());
    std::abort();
  }
  return std::move(*p);
}

std::optional<PatternMatch> Pattern::find(std::string_view subject, std::size_t start) const {
  return run(subject, start, false);
}

std::optional<PatternMatch> Pattern::full_match(std::string_view subject) const {
  return run(subject, 0, true);
}

std::optional<PatternMatch> Pattern::run(std::string_view subject, std::size_t start, bool anchored_full) const {
  if (!code_ || start > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (!md) return std::nullopt;
  const uint32_t opts = anchored_full ? (PCRE2_ANCHORED | PCRE2_ENDANCHORED) : 0;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             opts, md, code_->mctx);
  std::optional<PatternMatch> out;
  if (rc > 0) {
    const uint32_t n = pcre2_get_ovector_count(md);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    PatternMatch m;
    m.groups.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
      if (ov[2 * i] != PCRE2_UNSET) m.groups[i] = {ov[2 * i], ov[2 * i + 1], true};
    }
    out = std::move(m);
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace pm
