// A small zip writer for tests: builds archives in memory, honest or lying
// field by field, so readers can be tried on exactly the bytes a fault needs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pm::test {

struct ZipEntry {
  std::string name;  // bytes as stored
  std::string data;  // uncompressed content
  bool deflate = false;
  bool utf8_flag = false;        // set general-purpose flag bit 11
  bool data_descriptor = false;  // flag bit 3: sizes and CRC after the data
  std::uint16_t extra_flags = 0;
  std::uint32_t dos_time = 0x00210000;  // 1980-01-01 00:00:00
  // Lies written into the central directory instead of the true values.
  std::optional<std::uint16_t> method{};
  std::optional<std::uint64_t> size{};
  std::optional<std::uint64_t> compressed_size{};
  std::optional<std::uint32_t> crc32{};
  std::optional<std::uint64_t> local_offset{};
};

struct ZipOptions {
  bool zip64 = false;  // ZIP64 end record, locator and extra fields for everything
  std::string comment;
  std::optional<std::uint64_t> declared_entries;  // lie about the count
};

// An honest entry: a name, its content, stored or deflated.
ZipEntry zip_entry(std::string name, std::string data, bool deflate);

// Raw deflate (no zlib header) of `data` at the best compression level.
std::string raw_deflate(std::string_view data);

// The whole archive.
std::string make_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {});

// Writes a sparse ZIP64 archive at `path`: first a stored member `hole_name`
// of `hole_size` zero bytes (left as a hole in the file), then `after`
// (stored/deflated as they ask, local offsets beyond 4 GiB when the hole
// is that large). Returns false when the file system refused.
bool write_sparse_zip(const std::filesystem::path& path, std::string_view hole_name, std::uint64_t hole_size,
                      const std::vector<ZipEntry>& after);

}  // namespace pm::test
