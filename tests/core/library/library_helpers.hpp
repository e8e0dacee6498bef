// Shared set-up for the library file tests: a source folder outside the
// library and a library with its writable roots, both in a temporary folder.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/fs/roots.hpp"
#include "core/library/files.hpp"
#include "tests/support/temp.hpp"

namespace pm::test {

struct LibraryDir {
  TempDir dir;
  WritableRoots roots;
  std::filesystem::path lib, src;
  LibraryDir();
};

// Bytes and modification time of a source file, to prove it unchanged.
struct SourceState {
  std::string bytes;
  struct timespec mtime {}, ctime {};
  bool operator==(const SourceState& o) const;
};
SourceState source_state(const std::filesystem::path& path);

// Every regular file below `folder` (relative path -> BLAKE3 hex).
std::map<std::string, std::string> files_below(const std::filesystem::path& folder);

// A staging registry in memory: key -> scratch file.
struct MemoryStaging {
  std::mutex mutex;
  std::map<std::string, std::filesystem::path> index;
  int takes = 0;
  library::StagedCopies copies();
};

}  // namespace pm::test
