// The folder marker reader on arbitrary file bytes: never crashes, and a
// marker it accepts writes out to bytes that read back as the same marker.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/library/marker.hpp"

namespace {

// One scratch folder for the whole run, under the temporary folder.
struct Scratch {
  std::filesystem::path folder;
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "pm-fuzz-marker-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    folder = templ;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

void put(const std::filesystem::path& folder, std::string_view bytes) {
  const auto file = folder / std::string(pm::kFolderMarkerName);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

bool same(const pm::Marker& a, const pm::Marker& b) {
  return a.app == b.app && a.version == b.version && a.role == b.role && a.created == b.created &&
         a.path == b.path && a.protocol == b.protocol && a.rule == b.rule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  put(scratch.folder, std::string_view(reinterpret_cast<const char*>(data), size));
  const auto marker = pm::read_folder_marker(scratch.folder);
  if (!marker) return 0;
  put(scratch.folder, pm::serialize_marker(*marker));
  const auto again = pm::read_folder_marker(scratch.folder);
  if (!again || !same(*marker, *again)) std::abort();
  return 0;
}
