// Which manifest a library carries now: the BLAKE3 of its
// "manifest-sha256.txt". A backup stores the value it copied against, so a
// later change of the library (a rebuilt manifest) shows as a different
// fingerprint.
// Thread safety: a plain read on the caller's thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pm::manifest {

inline constexpr std::string_view kSha256ManifestName = "manifest-sha256.txt";

// 64 lower-case hex digits of the file's bytes, or none when it cannot be
// opened (a link or anything but a regular file included) or read.
std::optional<std::string> manifest_fingerprint(const std::filesystem::path& library_root);

}  // namespace pm::manifest
