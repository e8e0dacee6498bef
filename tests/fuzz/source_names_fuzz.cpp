// Name rules and the mount table parser on arbitrary bytes: never crash,
// classification is total, and a Google Photos answer names the path's own
// last component.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sources/names.hpp"
#include "platform/linux/mountinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cls = pm::sources::classify_name(in, size % 2 == 0);
  if (cls.tag == pm::sources::EntryTag::skip && cls.text.empty()) std::abort();
  (void)pm::sources::name_extension(in);
  if (auto place = pm::sources::is_google_photos_folder(in); place && place->last.empty()) std::abort();
  const auto mounts = pm::platform::parse_mountinfo(in);
  for (const auto& m : mounts) (void)pm::platform::mount_holding(mounts, m.mount_point);
  return 0;
}
