// Shared set-up for the file-writing tests.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/fs/roots.hpp"
#include "tests/support/temp.hpp"

namespace pm::test {

// Roots for `dir`/root (made here), with `dir`/out beside it, outside.
struct RootedDir {
  TempDir dir;
  WritableRoots roots;
  std::filesystem::path root, out;
  RootedDir();
};

// Makes `rel` below `base` as nested folders with openat, however long.
void make_deep(const std::filesystem::path& base, const std::string& rel);

// The content of `path` read through an openat chain (for paths longer than
// PATH_MAX); nullopt when missing.
std::optional<std::string> read_deep(const std::filesystem::path& path);

// A name of `n` bytes.
std::string long_name(std::size_t n, char c = 'n');

}  // namespace pm::test
