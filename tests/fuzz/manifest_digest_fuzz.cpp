// The digest manifest reader on arbitrary file text: never crashes; every
// entry it accepts has a digest without blanks, line breaks or upper-case
// ASCII (empty when the line starts with a blank: the verification then
// reports the file as not matching), and there are never more entries
// than lines.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/manifest/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The decoding only ever shortens: each escape stands for fewer bytes.
  if (pm::manifest::decode_manifest_path(text).size() > size) std::abort();

  const int fd = memfd_create("manifest", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  const auto lines = pm::manifest::read_bagit_manifest("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!lines) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (lines->size() > breaks + 1) std::abort();
  for (const auto& line : *lines) {
    if (line.digest.find_first_of(" \t\n") != std::string::npos) std::abort();
    if (std::any_of(line.digest.begin(), line.digest.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      std::abort();
    if (line.path.size() > size) std::abort();
  }
  return 0;
}
