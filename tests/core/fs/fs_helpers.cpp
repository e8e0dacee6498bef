/*
 * Builds the folder layout shared by the file-writing tests and handles paths too long for one
 * system call. The deep helpers go down one name at a time, holding a handle on the current
 * folder.
 */
#include "tests/core/fs/fs_helpers.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/base/paths.hpp"

namespace pm::test {

RootedDir::RootedDir() {
  std::filesystem::create_directories(dir / "out");
  auto r = new_writable_roots(dir / "root");
  EXPECT_TRUE(r) << r.error();
  roots = std::move(*r);
  root = roots.roots.at(0);
  // Canonical, like the root, so tests can compare it with resolved paths.
  out = std::filesystem::canonical(dir / "out");
}

void make_deep(const std::filesystem::path& base, const std::string& rel) {
  int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY);
  // The kernel sees one name per call, so PATH_MAX does not apply to the whole path; `base` itself
  // must already exist.
  for (const auto& c : path_key_components(rel)) {
    ::mkdirat(fd, c.c_str(), 0700);
    const int next = ::openat(fd, c.c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

std::optional<std::string> read_deep(const std::filesystem::path& path) {
  auto comps = path_key_components(path.native());
  int fd = ::open("/", O_PATH | O_DIRECTORY);
  for (std::size_t i = 0; i + 1 < comps.size() && fd >= 0; ++i) {
    const int next = ::openat(fd, comps[i].c_str(), O_PATH | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return std::nullopt;
  // With O_NOFOLLOW a link in the last place also gives nullopt.
  const int file = ::openat(fd, comps.back().c_str(), O_RDONLY | O_NOFOLLOW);
  ::close(fd);
  if (file < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(file);
  return out;
}

std::string long_name(std::size_t n, char c) { return std::string(n, c); }

}  // namespace pm::test
