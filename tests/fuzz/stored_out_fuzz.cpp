// The comparison's stored cluster work on arbitrary bytes: never crashes,
// and work it accepts writes out to a document that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/analysis/resume.hpp"
#include "core/analysis/work_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stored = pm::analysis::parse_stored_out(text);
  if (!stored) return 0;
  const auto written = pm::analysis::write_stored_out(*stored);
  if (!written) std::abort();  // every text came through the JSON reader as UTF-8
  const auto again = pm::analysis::parse_stored_out(*written);
  if (!again || !(*again == *stored)) std::abort();
  return 0;
}
