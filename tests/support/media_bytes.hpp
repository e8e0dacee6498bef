// Byte builders for media containers: TIFF/EXIF blocks, JPEG segment
// streams, ISO-BMFF boxes, PNG chunks and WebP chunks. Tests assemble
// exactly the (malformed) bytes a case needs from these pieces.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sources/record.hpp"

namespace pm::test {

std::string be16(std::uint16_t v);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);

enum class Ifd { tiff, exif, gps };

// A TIFF block with IFD0 and optional Exif and GPS sub-IFDs. Values are
// given in the block's byte order by the typed helpers.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian = false) : big_(big_endian) {}
  TiffBuilder& raw(Ifd ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string value);
  TiffBuilder& ascii(Ifd ifd, std::uint16_t tag, std::string_view text, bool nul = true);
  TiffBuilder& short_(Ifd ifd, std::uint16_t tag, std::uint16_t v);
  TiffBuilder& long_(Ifd ifd, std::uint16_t tag, std::uint32_t v);
  TiffBuilder& rational(Ifd ifd, std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> v);
  TiffBuilder& undefined(Ifd ifd, std::uint16_t tag, std::string bytes);
  std::string build() const;

  std::string u16(std::uint16_t v) const { return big_ ? be16(v) : le16(v); }
  std::string u32(std::uint32_t v) const { return big_ ? be32(v) : le32(v); }

 private:
  struct Tag {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::string value;
  };
  bool big_;
  std::vector<Tag> dirs_[3];
};

// One JPEG segment: FF marker, big-endian length, payload.
std::string jpeg_segment(std::uint8_t marker, std::string_view payload);
// SOI, APP1 "Exif" with `tiff` (omitted when empty), `extra` segments, a
// short scan and EOI, then `after`.
std::string jpeg_with(std::string_view tiff, std::string_view extra = {}, std::string_view after = {});

// An ISO-BMFF box with a 32-bit size, or the 64-bit form.
std::string box(std::string_view type, std::string_view payload);
std::string box64(std::string_view type, std::string_view payload);
// A QuickTime "meta" box with keys and UTF-8 values (key, value) in order.
std::string qt_meta(const std::vector<std::pair<std::string, std::string>>& items, bool iso_form = false);
// An mvhd box of version 0 (32-bit time) or 1 (64-bit time).
std::string mvhd(std::uint64_t mac_time, int version = 0);
// Seconds since 1904 for a UTC date-time.
std::uint64_t mac_time(int y, int mo, int d, int h = 0, int mi = 0, int s = 0);

// A PNG signature, IHDR, an eXIf chunk holding `tiff`, IEND.
std::string png_with_exif(std::string_view tiff);
// Width and height from a PNG's IHDR; {0, 0} when `png` is not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png);
// A RIFF WEBP with a VP8X chunk and an EXIF chunk holding `tiff`.
std::string webp_with_exif(std::string_view tiff);

// A FileRead holding `bytes` whole, with a BLAKE3-shaped placeholder.
scan::FileRead whole_read(std::string_view bytes);

}  // namespace pm::test
