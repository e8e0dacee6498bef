// The built web interface, embedded in the executable as a table of brotli
// bodies keyed by exact path ("/index.html", "/assets/index-….js"). Both the
// window's app scheme and the loopback HTTP host serve from it, with the same
// Content-Security-Policy.
//
// Table bytes (little endian), written by tools/pack_assets at build time:
//   "PMAT" u32 count
//   count × { u16 path_len, path, u8 type_len, content type,
//             u32 size, u32 body_offset, u32 body_len }
//   bodies (identical files share one body)
// Every offset and length is checked against the table before use.
// Thread safety: a parsed Table is immutable and may be read from any thread.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm::app::assets {

// The header every interface response carries.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::uint32_t size = 0;                 // decompressed
  std::span<const std::uint8_t> brotli;   // borrowed from the table's bytes
};

class Table {
 public:
  // Reads the index of `bytes` (borrowed: they must outlive the Table).
  // Fails, naming the fault, when the table is cut short or inconsistent.
  [[nodiscard]] static Result<Table> parse(std::span<const std::uint8_t> bytes);

  // The entry at exactly `path`, or null.
  const Asset* find(std::string_view path) const;
  const std::vector<Asset>& entries() const { return entries_; }

 private:
  std::vector<Asset> entries_;  // sorted by path
};

// The decompressed bytes of `asset`; fails when the body is damaged or does
// not decompress to exactly its recorded size.
[[nodiscard]] Result<std::string> decompress(const Asset& asset);

// The path a request for `url_path` is looked up under: "/" serves
// "/index.html"; everything else as it is.
std::string_view lookup_path(std::string_view url_path);

// Content type by file extension, as the packer records it.
std::string_view content_type_for(std::string_view path);

// The table built into this executable. Only binaries that link the
// `pm-ui-assets` library may call it.
const Table& embedded();

}  // namespace pm::app::assets
