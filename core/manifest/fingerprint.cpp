/*
 * Hashes the bytes of a library's SHA-256 manifest with BLAKE3 alone, and turns a failed open and
 * a failed read alike into an empty result.
 */
#include "core/manifest/fingerprint.hpp"

#include "core/hash/stream.hpp"

namespace pm::manifest {

std::optional<std::string> manifest_fingerprint(const std::filesystem::path& library_root) {
  auto fd = hashio::open_for_reading(library_root / std::string(kSha256ManifestName));
  if (!fd) return std::nullopt;
  hashio::FileReader reader(std::move(*fd));
  auto digests = hashio::hash_stream(reader, nullptr, /*with_sha256=*/false);
  if (!digests) return std::nullopt;
  return std::move(digests->blake3);
}

}  // namespace pm::manifest
