/*
 * Writes a finished library to disk and makes repeatable contents for it. The manifests are
 * gathered in the same loop that writes the files, so their lines follow the map's sorted path
 * order.
 */
#include "tests/support/backup_library.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "core/hash/hash.hpp"

namespace pm::test {
namespace {

// Returns void because ASSERT_TRUE needs it; a failure leaves only this function, and the caller
// carries on.
void put(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  hash::Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  auto hex = h.hex();
  EXPECT_TRUE(hex) << hex.error();
  return hex ? *hex : std::string();
}

void write_finished_library(const std::filesystem::path& library, const LibraryFiles& files) {
  std::string sha, blake, csv = "path,bytes\n";
  for (const auto& [rel, bytes] : files) {
    put(library / rel, bytes);
    sha += fmt::format("{}  {}\n", sha256_hex(bytes), rel);
    blake += fmt::format("{}  {}\n", hash::blake3_hex(bytes), rel);
    csv += fmt::format("{},{}\n", rel, bytes.size());
  }
  put(library / "bagit.txt", "BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n");
  put(library / "manifest-blake3.txt", blake);
  put(library / "manifest.csv", csv);
  put(library / "manifest-sha256.txt", sha);
}

LibraryFiles sample_library(int count, std::size_t size) {
  LibraryFiles files;
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 131 + static_cast<std::size_t>(i) * 7919) >> 3);
    // The 16-digit index makes every file's contents differ. With a size below 16 the string grows
    // to 16 bytes.
    bytes.replace(0, 16, fmt::format("{:016}", i));
    // Index 13 gives 2021/02/IMG_0013.jpg: 13 % 3 is 1 and 13 % 12 is 1.
    files[fmt::format("{}/{:02}/IMG_{:04}.jpg", 2020 + i % 3, 1 + i % 12, i)] = std::move(bytes);
  }
  return files;
}

}  // namespace pm::test
