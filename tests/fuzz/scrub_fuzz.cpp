// The privacy scrub on arbitrary text: never crashes, always gives valid
// UTF-8 with the same lines, and leaves no home folder a boundary would hide.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/scrub.hpp"
#include "core/base/text.hpp"

namespace {

// Reports whether home stands in out as a whole folder, followed by the end or a boundary
// character: "/home/alice/x" counts, "/home/alicebob" does not, and the search then moves on one
// byte.
bool home_left(std::string_view out, std::string_view home) {
  for (std::size_t pos = out.find(home); pos != std::string_view::npos;
       pos = out.find(home, pos + 1)) {
    const std::size_t end = pos + home.size();
    // This must precede the read of out[end], which would otherwise lie past the view.
    if (end == out.size()) return true;
    const char c = out[end];
    if (c == '\n' || c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '/' ||
        c == ':' || c == '\\')
      return true;
  }
  return false;
}

std::size_t breaks(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kHome = "/home/alice";
  const std::string out = pm::scrub_text(in, kHome);
  if (!pm::text::is_valid_utf8(out)) std::abort();
  // Line feeds must survive even where invalid bytes had to be replaced.
  if (breaks(out) != breaks(in)) std::abort();
  if (home_left(out, kHome)) std::abort();
  (void)pm::scrub_text(in, std::nullopt);
  (void)pm::extension_of(in);
  // scrub_token gets only valid UTF-8 free of spaces and line feeds; other inputs skip it.
  if (in.find(' ') == std::string_view::npos && in.find('\n') == std::string_view::npos &&
      pm::text::is_valid_utf8(in))
    (void)pm::scrub_token(in);
  return 0;
}
