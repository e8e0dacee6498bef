/*
 * Walks the length-prefixed boxes of QuickTime and ISO-BMFF data held in memory and copies what
 * the movie box says about a capture into a scan record. A caller can test the brand, find the
 * movie payload with find_moov when only the two ends of a file are loaded, and pass that payload
 * to read_quicktime_meta, which goes down one level at a time through list_boxes. Returned spans
 * point into the caller's buffers, which must outlive them.
 */
#include "core/media/bmff.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "core/dates/date_time.hpp"
#include "core/base/text.hpp"

namespace pm::bmff {
namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

std::string utf8_text(ByteSpan b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return text::is_valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
}

// Seconds between 1904-01-01 and 1970-01-01.
constexpr std::int64_t kMacEpochOffset = 2082844800;

// Version 1 stores a 64-bit creation time at offset 4, so 12 bytes are needed; other versions
// store 32 bits there and need 8. Zero means no date was set. A stored 3000000000 becomes Unix
// time 917155200, in January 1999.
std::optional<dates::DateTime> mvhd_time(ByteSpan p) {
  std::uint64_t t = 0;
  if (!p.empty() && p[0] == 1) {
    if (p.size() < 12) return std::nullopt;
    t = be64(&p[4]);
    // With the top bit clear, the cast to a signed value and the subtraction below cannot
    // overflow.
    if (t == 0 || (t >> 63) != 0) return std::nullopt;
  } else {
    if (p.size() < 8) return std::nullopt;
    t = be32(&p[4]);
    if (t == 0) return std::nullopt;
  }
  // from_unix refuses years beyond 9999, so a huge u64 is no date.
  const auto dt = dates::from_unix(static_cast<std::int64_t>(t) - kMacEpochOffset);
  if (!dt || !dates::is_plausible_date(*dt, 1991)) return std::nullopt;
  return dt;
}

}  // namespace

bool is_isobmff_brand(ByteSpan h) {
  if (h.size() < 8 || std::memcmp(&h[4], "ftyp", 4) != 0) return false;
  // Bytes 8 to 12 hold the major brand. A head too short to show it counts as a movie, and
  // compatible brands are not consulted.
  if (h.size() < 12) return true;
  static constexpr const char* kStill[] = {"avif", "mif1", "msf1", "heic", "heim", "heis", "heix"};
  for (const char* b : kStill)
    if (std::memcmp(&h[8], b, 4) == 0) return false;
  return true;
}

std::vector<Box> list_boxes(ByteSpan r) {
  std::vector<Box> out;
  std::uint64_t pos = 0;
  const std::uint64_t n = r.size();
  // pos never passes n, so the subtraction cannot wrap; fewer than 8 leftover bytes are ignored.
  while (n - pos >= 8) {
    std::uint64_t size = be32(&r[pos]);
    const std::uint32_t type = be32(&r[pos + 4]);
    std::uint64_t header = 8;
    // Size 0 means the box runs to the end of the range; size 1 means a 64-bit size follows the
    // type, making the header 16 bytes.
    if (size == 0) {
      size = n - pos;
    } else if (size == 1) {
      if (n - pos < 16) break;
      size = be64(&r[pos + 8]);
      header = 16;
    }
    // The size includes the header, so a box of size 20 has a 12-byte payload. Refusing a size
    // below the header also makes pos advance each time round.
    if (size < header || size > n - pos) break;
    out.push_back({type, r.subspan(pos + header, size - header)});
    pos += size;
  }
  return out;
}

void read_quicktime_meta(ByteSpan moov, scan::ScannedFile& rec) {
  std::optional<dates::DateTime> working;
  for (const Box& child : list_boxes(moov)) {
    if (child.type == fourcc("meta")) {
      ByteSpan p = child.payload;
      // A QuickTime `meta` begins directly with its child boxes, while the ISO form has four
      // version and flag bytes first. Finding "hdlr" at byte 4 shows the first layout.
      if (!(p.size() >= 8 && std::memcmp(&p[4], "hdlr", 4) == 0)) p = p.size() < 4 ? ByteSpan{} : p.subspan(4);
      const auto kids = list_boxes(p);
      std::vector<std::string> keys;
      for (const Box& k : kids) {
        if (k.type != fourcc("keys") || k.payload.size() < 16) continue;
        const ByteSpan kp = k.payload;
        // Version, flags and entry count take the first 8 bytes. Each entry is then a length that
        // counts its own 8-byte header, a namespace and the key name.
        std::uint64_t at = 8;
        while (kp.size() - at >= 8) {
          const std::uint64_t len = be32(&kp[at]);
          if (len < 8 || len > kp.size() - at) break;
          keys.push_back(utf8_text(kp.subspan(at + 8, len - 8)));
          at += len;
        }
      }
      // Values refer to their key by index: many items naming one long key
      // must not copy it each time.
      std::vector<std::pair<std::size_t, std::string>> values;
      for (const Box& l : kids) {
        if (l.type != fourcc("ilst")) continue;
        for (const Box& item : list_boxes(l.payload)) {
          // In `ilst` the item's type field is a number, the 1-based position in keys, not four
          // letters: type 2 names keys[1].
          const std::uint64_t index = item.type;
          if (index == 0 || index > keys.size()) continue;
          for (const Box& data : list_boxes(item.payload)) {
            if (data.type != fourcc("data") || data.payload.size() < 8) continue;
            // The value starts after a 4-byte type code and a 4-byte locale; code 1 is UTF-8 text.
            if (be32(data.payload.data()) != 1) continue;
            values.emplace_back(static_cast<std::size_t>(index - 1), utf8_text(data.payload.subspan(8)));
          }
        }
      }
      for (auto& [key_index, value] : values) {
        const std::string& key = keys[key_index];
        if (key == "com.apple.quicktime.make") {
          if (!rec.make) rec.make = value;
        } else if (key == "com.apple.quicktime.model") {
          if (!rec.model) rec.model = value;
        } else if (key == "com.apple.quicktime.content.identifier") {
          rec.live_photo_id = value;
        } else if (key == "com.apple.quicktime.creationdate") {
          // Byte 19 must start a character: a continuation byte there
          // would split one.
          if (value.size() < 19 || (value.size() > 19 && (value[19] & 0xC0) == 0x80)) continue;
          // The first 19 characters are local time and the rest is the zone:
          // "2023-05-01T12:00:00+0200" gives an offset of 120 minutes and a UTC time of 10:00.
          const auto local = dates::parse_date_text(std::string_view(value).substr(0, 19));
          const auto offset = dates::parse_utc_offset(std::string_view(value).substr(19));
          if (!local || !offset) continue;
          rec.qt_tz_min = *offset;
          if (!working) working = dates::add_minutes(*local, -*offset);
        }
      }
    } else if (child.type == fourcc("mvhd")) {
      // A usable date here wins in either order: it replaces one taken from an earlier `meta`, and
      // a later `meta` fills only a gap.
      working = mvhd_time(child.payload);
    }
  }
  rec.qt_date = working ? std::optional<std::string>(dates::format_date_time(*working)) : std::nullopt;
}

// Hops from header to header, so the bulk between head and tail need not be loaded. With a
// 100-byte head and a tail from 800, a box of size 800 at 32 leads to 832, which is byte 32 of the
// tail.
std::optional<ByteSpan> find_moov(ByteSpan head, ByteSpan tail, std::uint64_t tail_offset,
                                  std::uint64_t size) {
  // A range lies in memory when it lies wholly within the head or the tail.
  auto in_memory = [&](std::uint64_t at, std::uint64_t len) -> std::optional<ByteSpan> {
    if (at <= head.size() && len <= head.size() - at) return head.subspan(at, len);
    if (at >= tail_offset && at - tail_offset <= tail.size() && len <= tail.size() - (at - tail_offset))
      return tail.subspan(at - tail_offset, len);
    return std::nullopt;
  };
  std::uint64_t pos = 0;
  while (pos < size) {
    const auto header = in_memory(pos, 8);
    if (!header) return std::nullopt;
    std::uint64_t box = be32(header->data());
    const std::uint32_t type = be32(header->data() + 4);
    std::uint64_t header_len = 8;
    if (box == 0) {
      box = size - pos;
    } else if (box == 1) {
      const auto large = in_memory(pos + 8, 8);
      if (!large) return std::nullopt;
      box = be64(large->data());
      header_len = 16;
    } else if (box < 8) {
      return std::nullopt;
    }
    if (type == fourcc("moov")) {
      // A `moov` no longer than its header yields an empty payload, which differs from not finding
      // one.
      if (box <= header_len) return ByteSpan{};
      if (pos > UINT64_MAX - box) return std::nullopt;
      return in_memory(pos + header_len, box - header_len);
    }
    // A 64-bit size of 0 would repeat this position forever, and a wrapping sum would send the
    // walk backwards.
    if (box == 0 || pos > UINT64_MAX - box) return std::nullopt;
    pos += box;
  }
  return std::nullopt;
}

}  // namespace pm::bmff
