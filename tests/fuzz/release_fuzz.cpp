// The release description and version readers on arbitrary text: never
// crash; an offer is always newer than the running version; a version
// that parses writes back to text that parses to the same version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/release.hpp"
#include "core/update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const pm::update::Version current = *pm::update::parse_version("0.1.0");
  const auto judged = pm::update::judge_release(text, current, "linux-x86_64");
  if (judged && *judged) {
    const auto& offer = **judged;
    if (pm::update::compare(offer.version, current) <= 0) std::abort();
    if (!offer.raw.is_object()) std::abort();
  }

  const auto version = pm::update::parse_version(text);
  if (!version) return 0;
  const auto again = pm::update::parse_version(version->text());
  if (!again || pm::update::compare(*version, *again) != 0 || again->build != version->build) std::abort();
  return 0;
}
