/*
 * Builds the temporary library, takes snapshots of files for before-and-after comparison, and
 * stands in for the staging registry. files_below goes through source_state for the bytes it
 * hashes, so both read files the same way. MemoryStaging hands out callbacks that work on its own
 * map, which a test can then inspect.
 */
#include "tests/core/library/library_helpers.hpp"

#include <gtest/gtest.h>

#include "core/hash/hash.hpp"

namespace pm::test {

LibraryDir::LibraryDir() {
  std::filesystem::create_directories(dir / "src");
  src = std::filesystem::canonical(dir / "src");
  auto r = library_writable_roots(dir / "lib");
  EXPECT_TRUE(r) << r.error();
  roots = std::move(*r);
  lib = roots.roots.at(0);
}

// timespec has no ==, so its parts are compared one by one. ctime also catches a change after
// which mtime was set back.
bool SourceState::operator==(const SourceState& o) const {
  return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
         ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

SourceState source_state(const std::filesystem::path& path) {
  SourceState s;
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  // Linux refuses O_NOATIME to a caller who neither owns the file nor has the privilege, hence the
  // second, plain open.
  auto fd = ::open(path.c_str(), O_RDONLY | O_NOATIME);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.bytes.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

std::map<std::string, std::string> files_below(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const SourceState s = source_state(it->path());
    out[std::filesystem::relative(it->path(), folder).native()] = hash::blake3_hex(s.bytes);
  }
  return out;
}

// Both callbacks hold `this`, so the MemoryStaging must outlive the result.
library::StagedCopies MemoryStaging::copies() {
  library::StagedCopies c;
  c.take = [this](const WritableRoots&, const std::string& key) -> std::optional<std::filesystem::path> {
    std::lock_guard lock(mutex);
    // Counted before the lookup, so a take that finds nothing counts too.
    ++takes;
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    auto path = it->second;
    index.erase(it);
    return path;
  };
  c.put_back = [this](const WritableRoots&, const std::string& key, const std::filesystem::path& path) {
    std::lock_guard lock(mutex);
    index[key] = path;
  };
  return c;
}

}  // namespace pm::test
