// The zip reader on arbitrary bytes: opening and reading every member never
// crashes, never reads past a member's declared size, and a member that reads
// to its end gives exactly its declared size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/archive/zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto archive = pm::zip::Archive::open_owned(fd);
  if (!archive) return 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (const auto& m : archive->members()) {
    if (archive->find(m.name) == nullptr) std::abort();
    auto s = archive->open_member(m);
    if (!s) continue;
    std::uint64_t total = 0;
    for (;;) {
      auto n = s->read(buf);
      if (!n) break;
      if (*n == 0) {
        if (total != m.size) std::abort();
        break;
      }
      total += *n;
      if (total > m.size) std::abort();
    }
  }
  return 0;
}
