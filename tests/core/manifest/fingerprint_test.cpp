/*
 * Checks that a folder's fingerprint is the BLAKE3 digest of the bytes of its manifest-sha256.txt,
 * and that there is none while that name is absent or a folder.
 */
#include "core/manifest/fingerprint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/temp.hpp"

namespace pm::manifest {
namespace {

TEST(ManifestFingerprint, TheDigestOfTheSha256Manifest) {
  test::TempDir dir;
  EXPECT_EQ(manifest_fingerprint(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir / "manifest-sha256.txt");
  EXPECT_EQ(manifest_fingerprint(dir.path()), std::nullopt);  // not a file
  std::filesystem::remove(dir / "manifest-sha256.txt");
  // The temporary stream closes, and so flushes, at the end of this statement, before the digest
  // is taken.
  std::ofstream(dir / "manifest-sha256.txt", std::ios::binary)
      << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  a.jpg\n";
  // As b3sum gives it for those bytes.
  EXPECT_EQ(manifest_fingerprint(dir.path()), "b88df1736d9aa336c311815c6ab1ae9cd2245155dde6af93b7e1b9b3d83a3d73");
}

}  // namespace
}  // namespace pm::manifest
