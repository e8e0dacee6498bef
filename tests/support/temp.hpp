// Temporary folders and files for tests. Everything lives under the folder
// the test program made at start-up; nothing outside it is touched.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace pm::test {

// Points HOME, XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME,
// XDG_CONFIG_HOME and XDG_RUNTIME_DIR into a fresh folder under TMPDIR.
// Called once by the test main before any test runs.
void isolate_user_folders();

// The folder isolate_user_folders made (empty before it ran).
const std::filesystem::path& isolated_root();

// A fresh folder removed (with everything in it) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // Writes `bytes` to `rel` (making parent folders); returns the full path.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  // The whole content of `rel`; empty when missing.
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

}  // namespace pm::test
