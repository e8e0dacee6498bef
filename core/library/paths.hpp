// Library paths: every file of a library is named by a '/'-separated path
// relative to the library folder (`dest_path` in the job database). Only
// join_library_path turns one into a file path, and it refuses anything
// that could climb out of the library or mean something else on disk.
// Thread safety: pure functions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::library {

// `root` with the components of `dest_path` appended. None for the empty
// path, a leading '/', and any component that is empty (a doubled or
// trailing '/'), "." or "..", or holds a NUL, '\' or ':'.
std::optional<std::filesystem::path> join_library_path(const std::filesystem::path& root,
                                                       std::string_view dest_path);

// The n-th variant of a taken name: "dir/stem (n).ext", or "dir/name (n)"
// when the name has no '.' after its first character. The extension is the
// part from the last '.', so "a/b.tar.gz" gives "a/b.tar (3).gz".
std::string numbered_path(std::string_view dest_path, std::uint64_t n);

}  // namespace pm::library
