/*
 * Builds small media files in memory, innermost part first, since each wrapper writes the length
 * of what it holds. TiffBuilder's chained calls collect tags per directory, and build() lays them
 * out; the block then goes into the JPEG, PNG or WebP wrapper. The integer helpers set the byte
 * order: big-endian for JPEG, boxes and PNG, little-endian for WebP, either one for TIFF.
 */
#include "tests/support/media_bytes.hpp"

#include "core/dates/date_time.hpp"

namespace pm::test {

std::string be16(std::uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(std::uint16_t(v >> 16)) + be16(std::uint16_t(v)); }
std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }
std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v)) + le16(std::uint16_t(v >> 16)); }

TiffBuilder& TiffBuilder::raw(Ifd ifd, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                              std::string value) {
  dirs_[static_cast<int>(ifd)].push_back({tag, type, count, std::move(value)});
  return *this;
}

// The count includes the NUL: "abc" has count 4, or 3 when `nul` is false.
TiffBuilder& TiffBuilder::ascii(Ifd ifd, std::uint16_t tag, std::string_view text, bool nul) {
  std::string v(text);
  if (nul) v.push_back('\0');
  return raw(ifd, tag, 2, std::uint32_t(v.size()), v);
}

TiffBuilder& TiffBuilder::short_(Ifd ifd, std::uint16_t tag, std::uint16_t v) { return raw(ifd, tag, 3, 1, u16(v)); }
TiffBuilder& TiffBuilder::long_(Ifd ifd, std::uint16_t tag, std::uint32_t v) { return raw(ifd, tag, 4, 1, u32(v)); }

TiffBuilder& TiffBuilder::rational(Ifd ifd, std::uint16_t tag,
                                   std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
  std::string bytes;
  for (auto [n, d] : v) bytes += u32(n) + u32(d);
  // The count is in pairs, not bytes: three pairs give count 3 and 24 bytes.
  return raw(ifd, tag, 5, std::uint32_t(v.size()), bytes);
}

TiffBuilder& TiffBuilder::undefined(Ifd ifd, std::uint16_t tag, std::string bytes) {
  const auto n = std::uint32_t(bytes.size());
  return raw(ifd, tag, 7, n, std::move(bytes));
}

std::string TiffBuilder::build() const {
  // Copies, so that build() leaves dirs_ without pointer tags and can run again. The pointers must
  // be added before the offsets are computed, as each makes IFD0 12 bytes longer.
  std::vector<Tag> dirs[3] = {dirs_[0], dirs_[1], dirs_[2]};
  // Pointer tags first get placeholder values; fixed below.
  if (!dirs[1].empty()) dirs[0].push_back({0x8769, 4, 1, u32(0)});
  if (!dirs[2].empty()) dirs[0].push_back({0x8825, 4, 1, u32(0)});
  std::uint32_t offsets[3];
  // Directories follow the 8-byte header back to back. One ordinary tag plus the Exif pointer make
  // IFD0 2 + 24 + 4 = 30 bytes, so the Exif directory starts at 38.
  std::uint32_t at = 8;
  for (int i = 0; i < 3; ++i) {
    offsets[i] = at;
    if (i == 0 || !dirs[i].empty()) at += std::uint32_t(2 + 12 * dirs[i].size() + 4);
  }
  for (auto& t : dirs[0]) {
    if (t.tag == 0x8769) t.value = u32(offsets[1]);
    if (t.tag == 0x8825) t.value = u32(offsets[2]);
  }
  std::string head = big_ ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  head += u32(8);
  std::string data;
  const std::uint32_t data_start = at;
  for (int i = 0; i < 3; ++i) {
    if (i != 0 && dirs[i].empty()) continue;
    head += u16(std::uint16_t(dirs[i].size()));
    for (const auto& t : dirs[i]) {
      head += u16(t.tag) + u16(t.type) + u32(t.count);
      // Up to 4 bytes sit in the entry itself; a longer value goes to the data area and the entry
      // holds its offset from the block's start. A 5-byte value is padded to 6, so the next one
      // starts at an even offset.
      if (t.value.size() <= 4) {
        head += t.value + std::string(4 - t.value.size(), '\0');
      } else {
        head += u32(data_start + std::uint32_t(data.size()));
        data += t.value;
        if (data.size() % 2) data.push_back('\0');
      }
    }
    head += u32(0);
  }
  return head + data;
}

// The length counts its own two bytes: a 10-byte payload gives 12, and 65533 bytes is the largest
// payload that fits.
std::string jpeg_segment(std::uint8_t marker, std::string_view payload) {
  return std::string{char(0xFF), char(marker)} + be16(std::uint16_t(payload.size() + 2)) + std::string(payload);
}

std::string jpeg_with(std::string_view tiff, std::string_view extra, std::string_view after) {
  std::string j = "\xFF\xD8";
  // The explicit length keeps the two NULs, which would otherwise end the literal.
  if (!tiff.empty()) j += jpeg_segment(0xE1, std::string("Exif\0\0", 6) + std::string(tiff));
  j += extra;
  j += jpeg_segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
  j += std::string("\x12\x34\xFF\x00\x56\xFF\xD0\x78", 8);  // stuffed zero and a restart marker
  j += "\xFF\xD9";
  j += after;
  return j;
}

std::string box(std::string_view type, std::string_view payload) {
  return be32(std::uint32_t(payload.size() + 8)) + std::string(type) + std::string(payload);
}

std::string box64(std::string_view type, std::string_view payload) {
  // A 32-bit size of 1 announces the 64-bit size after the type, which makes the header 16 bytes
  // instead of 8.
  return be32(1) + std::string(type) + be64(payload.size() + 16) + std::string(payload);
}

std::string qt_meta(const std::vector<std::pair<std::string, std::string>>& items, bool iso_form) {
  std::string keys = be32(0) + be32(std::uint32_t(items.size()));
  std::string ilst;
  std::uint32_t index = 1;
  for (const auto& [k, v] : items) {
    keys += be32(std::uint32_t(k.size() + 8)) + "mdta" + k;
    // The item's box type is the 1-based position of its key in "keys". Its size is 8 for this
    // header, 16 for the "data" header, type and locale, plus the value: 27 for "abc".
    ilst += be32(std::uint32_t(8 + 16 + v.size())) + be32(index++) + box("data", be32(1) + be32(0) + v);
  }
  const std::string body = box("hdlr", std::string(24, '\0')) + box("keys", keys) + box("ilst", ilst);
  return box("meta", iso_form ? std::string(4, '\0') + body : body);
}

// `t` fills both the creation and the modification time. The payload is 100 bytes in either
// version.
std::string mvhd(std::uint64_t t, int version) {
  if (version == 1) return box("mvhd", std::string("\x01\0\0\0", 4) + be64(t) + be64(t) + std::string(80, '\0'));
  return box("mvhd", std::string(4, '\0') + be32(std::uint32_t(t)) + be32(std::uint32_t(t)) + std::string(88, '\0'));
}

std::uint64_t mac_time(int y, int mo, int d, int h, int mi, int s) {
  const auto dt = dates::make_date_time(y, mo, d, h, mi, s);
  // 2082844800 seconds lie between the starts of 1904 and 1970. The date must be valid, as `dt` is
  // dereferenced unchecked.
  return std::uint64_t(dates::to_unix(*dt) + 2082844800);
}

std::pair<std::uint32_t, std::uint32_t> png_size(std::string_view png) {
  auto be32_at = [&](std::size_t at) {
    // Going through uint8_t keeps bytes from 0x80 up from being sign-extended over the others.
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32_at(16), be32_at(20)};
}

std::string png_with_exif(std::string_view tiff) {
  std::string p = "\x89PNG\r\n\x1a\n";
  auto chunk = [](std::string_view type, std::string_view data) {
    // The CRC field is always 0, so this suits only readers that do not check it.
    return be32(std::uint32_t(data.size())) + std::string(type) + std::string(data) + be32(0);
  };
  p += chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x02\0\0\0", 5));
  p += chunk("eXIf", tiff);
  p += chunk("IEND", "");
  return p;
}

std::string webp_with_exif(std::string_view tiff) {
  auto chunk = [](std::string_view type, std::string_view data) {
    std::string c = std::string(type) + le32(std::uint32_t(data.size())) + std::string(data);
    // The pad byte is not in the chunk's own size but does count in the RIFF size.
    if (data.size() % 2) c.push_back('\0');
    return c;
  };
  const std::string body = "WEBP" + chunk("VP8X", std::string(10, '\0')) + chunk("EXIF", tiff);
  return "RIFF" + le32(std::uint32_t(body.size())) + body;
}

scan::FileRead whole_read(std::string_view bytes) {
  scan::FileRead r;
  r.head.assign(bytes.begin(), bytes.end());
  r.size = bytes.size();
  // The head holds everything, so the tail starts at the end. The hash is the same for any
  // content.
  r.tail_offset = bytes.size();
  r.bytes_read = bytes.size();
  r.blake3 = std::string(64, 'a');
  return r;
}

}  // namespace pm::test
