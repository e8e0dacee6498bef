// The manifest.csv record reader on arbitrary file text: never crashes,
// always comes to an end, and its fields together never hold more bytes
// than the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/manifest/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("manifest.csv", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto reader = pm::manifest::LineReader::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!reader) std::abort();  // a memory file is a regular file
  std::size_t bytes = 0;
  std::size_t records = 0;
  for (;;) {
    auto record = pm::manifest::read_csv_record(*reader);
    if (!record || !*record) break;
    // Every record takes at least one line of the file.
    if (++records > reader->line_number()) std::abort();
    if ((*record)->empty()) std::abort();
    for (const auto& field : **record) bytes += field.size();
    if (bytes > size) std::abort();
  }
  return 0;
}
