/*
 * Finds the TIFF block that carries EXIF data inside several image containers, indexes its
 * directories and converts single values on request. find_exif_block picks a container walker by
 * signature; its result goes to Exif::parse, which fills three entry lists whose value spans point
 * into the block. The text and GPS helpers then look entries up through Exif::find and decode them
 * in the block's byte order. The block must stay in memory for as long as the Exif or its entries
 * are used.
 */
#include "core/media/exif.hpp"

#include <algorithm>
#include <cstring>

#include "core/base/byte_order.hpp"
#include "core/base/text.hpp"

namespace pm::exif {
namespace {

// Bytes per element; 0 marks an unknown type, which read_ifd takes as a reason to skip the entry.
std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfd: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    default: return 0;
  }
}

using byte_order::be16;
using byte_order::be32;
using byte_order::be64;
using byte_order::le32;

bool starts_with(ByteSpan s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

constexpr std::uint16_t kExifIfdTag = 0x8769;
constexpr std::uint16_t kGpsIfdTag = 0x8825;

bool is_tiff_header(ByteSpan s) { return starts_with(s, "II*\0") || starts_with(s, "MM\0*"); }

// JPEG: the first APP1 segment holding "Exif\0\0" before the image data.
std::optional<ByteSpan> jpeg_exif(ByteSpan d) {
  std::size_t pos = 2;
  while (pos + 1 < d.size()) {
    if (d[pos] != 0xFF) return std::nullopt;
    while (pos + 1 < d.size() && d[pos + 1] == 0xFF) ++pos;  // fill bytes
    if (pos + 1 >= d.size()) return std::nullopt;
    const std::uint8_t m = d[pos + 1];
    // These markers stand alone without a length field, so only their two bytes are passed.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    // After end-of-image or start-of-scan no more metadata segments are looked for.
    if (m == 0xD9 || m == 0xDA || pos + 4 > d.size()) return std::nullopt;
    // The length counts its own two bytes but not the marker. With pos 2 and length 100, data
    // starts at 6 and the segment ends at 104.
    const std::size_t len = be16(&d[pos + 2]);
    if (len < 2) return std::nullopt;
    const std::size_t data = pos + 4;
    const std::size_t end = pos + 2 + len;
    if (end > d.size()) return std::nullopt;
    if (m == 0xE1) {
      ByteSpan seg = d.subspan(data, end - data);
      // The six identifier bytes are cut off because offsets inside the block count from the TIFF
      // header.
      if (starts_with(seg, std::string_view("Exif\0\0", 6))) return seg.subspan(6);
    }
    pos = end;
  }
  return std::nullopt;
}

// Chunks follow the 8-byte signature, each a length, a type, the data and a 4-byte checksum. The
// 12 in the loop condition is that overhead, and it keeps the subtraction from wrapping. The
// checksum is passed over, not verified.
std::optional<ByteSpan> png_exif(ByteSpan d) {
  std::uint64_t pos = 8;
  while (pos + 12 <= d.size()) {
    const std::uint64_t len = be32(&d[pos]);
    const std::uint64_t data = pos + 8;
    if (len > d.size() - data) return std::nullopt;
    if (std::memcmp(&d[pos + 4], "eXIf", 4) == 0) return d.subspan(data, len);
    if (std::memcmp(&d[pos + 4], "IEND", 4) == 0) return std::nullopt;
    pos = data + len + 4;
  }
  return std::nullopt;
}

std::optional<ByteSpan> webp_exif(ByteSpan d) {
  std::uint64_t pos = 12;
  while (pos + 8 <= d.size()) {
    const std::uint64_t len = le32(&d[pos + 4]);
    const std::uint64_t data = pos + 8;
    if (len > d.size() - data) return std::nullopt;
    if (std::memcmp(&d[pos], "EXIF", 4) == 0) {
      ByteSpan seg = d.subspan(data, len);
      if (starts_with(seg, std::string_view("Exif\0\0", 6))) seg = seg.subspan(6);
      return seg;
    }
    // RIFF chunks are padded to an even length, and the padding is not in the stored size: a
    // 5-byte chunk takes 8 + 5 + 1 = 14 bytes.
    pos = data + len + (len & 1);
  }
  return std::nullopt;
}

// One ISO-BMFF box inside [begin, end) of `d`.
struct Box {
  std::uint32_t type = 0;
  // payload and end are absolute offsets into the data, the second one past the box, so that a
  // parent's end can bound the walk over its children.
  std::uint64_t payload = 0;
  std::uint64_t end = 0;
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint8_t(s[3]);
}

// Reads the header at pos and returns none when the box does not fit before end. A returned box
// always ends beyond pos, so callers that continue from its end make progress.
std::optional<Box> next_box(ByteSpan d, std::uint64_t pos, std::uint64_t end) {
  if (end > d.size() || pos > end || end - pos < 8) return std::nullopt;
  std::uint64_t size = be32(&d[pos]);
  Box b;
  b.type = be32(&d[pos + 4]);
  std::uint64_t header = 8;
  if (size == 1) {
    if (end - pos < 16) return std::nullopt;
    size = be64(&d[pos + 8]);
    header = 16;
  } else if (size == 0) {
    size = end - pos;
  }
  if (size < header || size > end - pos) return std::nullopt;
  b.payload = pos + header;
  b.end = pos + size;
  return b;
}

// Reads n bytes, at most 8, as a big-endian number and moves pos past them. A failed read clears
// ok and leaves pos alone, and ok is never set back, so callers can chain reads and test once.
// Width 0 yields 0 and consumes nothing, which is how absent iloc fields are read.
std::uint64_t read_be(ByteSpan d, std::uint64_t& pos, std::uint64_t end, unsigned n, bool& ok) {
  if (n == 0) return 0;
  if (pos > end || end - pos < n) {
    ok = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | d[pos + i];
  pos += n;
  return v;
}

// HEIF: the item of type "Exif" named in iinf, placed by iloc.
std::optional<ByteSpan> heif_exif(ByteSpan d) {
  std::uint64_t pos = 0;
  std::optional<Box> meta;
  // Caps the search for `meta` at 4096 top-level boxes.
  for (int guard = 0; guard < 4096; ++guard) {
    auto b = next_box(d, pos, d.size());
    if (!b) break;
    if (b->type == fourcc("meta")) {
      meta = b;
      break;
    }
    pos = b->end;
  }
  if (!meta || meta->end - meta->payload < 4) return std::nullopt;
  std::optional<std::uint32_t> exif_id;
  std::optional<Box> iloc;
  // `meta` has four version and flag bytes before its children. Both tables are collected before
  // either is used, because `iloc` may come before or after `iinf`.
  for (std::uint64_t p = meta->payload + 4;;) {
    auto b = next_box(d, p, meta->end);
    if (!b) break;
    p = b->end;
    if (b->type == fourcc("iloc")) iloc = b;
    if (b->type != fourcc("iinf") || exif_id) continue;
    bool ok = true;
    std::uint64_t q = b->payload;
    const auto version = read_be(d, q, b->end, 1, ok);
    // Passes the three flag bytes. This may step beyond the box, but read_be checks pos against
    // end before it reads.
    q += 3;
    read_be(d, q, b->end, version == 0 ? 2 : 4, ok);  // entry count: the boxes decide
    while (ok && !exif_id) {
      auto infe = next_box(d, q, b->end);
      if (!infe) break;
      q = infe->end;
      if (infe->type != fourcc("infe")) continue;
      std::uint64_t r = infe->payload;
      bool iok = true;
      const auto iv = read_be(d, r, infe->end, 1, iok);
      r += 3;
      // Entries before version 2 have no four-letter item type, so they cannot be matched.
      if (iv < 2) continue;
      const auto id = read_be(d, r, infe->end, iv == 2 ? 2 : 4, iok);
      // The protection index lies between the item id and its type and is read only to step over
      // it.
      read_be(d, r, infe->end, 2, iok);
      const auto type = read_be(d, r, infe->end, 4, iok);
      if (iok && type == fourcc("Exif")) exif_id = static_cast<std::uint32_t>(id);
    }
  }
  if (!exif_id || !iloc) return std::nullopt;
  bool ok = true;
  std::uint64_t q = iloc->payload;
  const std::uint64_t end = iloc->end;
  const auto version = read_be(d, q, end, 1, ok);
  q += 3;
  const auto sizes = read_be(d, q, end, 2, ok);
  // Four 4-bit widths are packed in two bytes: 0x4400 means 4-byte offsets and lengths with no
  // base or index field. Widths other than 0, 4 and 8 are refused below.
  const unsigned offset_size = (sizes >> 12) & 15, length_size = (sizes >> 8) & 15;
  const unsigned base_size = (sizes >> 4) & 15, index_size = version >= 1 ? (sizes & 15) : 0;
  auto valid = [](unsigned n) { return n == 0 || n == 4 || n == 8; };
  if (!ok || version > 2 || !valid(offset_size) || !valid(length_size) || !valid(base_size) ||
      !valid(index_size))
    return std::nullopt;
  const auto count = read_be(d, q, end, version < 2 ? 2 : 4, ok);
  // Entries vary in length, so those of other items must be read in full to reach the wanted one.
  for (std::uint64_t i = 0; ok && i < count; ++i) {
    const auto id = read_be(d, q, end, version < 2 ? 2 : 4, ok);
    std::uint64_t method = 0;
    if (version >= 1) method = read_be(d, q, end, 2, ok) & 15;
    read_be(d, q, end, 2, ok);  // data reference index
    const auto base = read_be(d, q, end, base_size, ok);
    const auto extents = read_be(d, q, end, 2, ok);
    std::uint64_t first_offset = 0, first_length = 0;
    // Extents of zero-width fields take no bytes: one stands for all, so a
    // hostile count cannot spin here.
    const std::uint64_t walked = offset_size + length_size + index_size == 0 ? std::min<std::uint64_t>(extents, 1) : extents;
    for (std::uint64_t x = 0; ok && x < walked; ++x) {
      read_be(d, q, end, index_size, ok);
      const auto off = read_be(d, q, end, offset_size, ok);
      const auto len = read_be(d, q, end, length_size, ok);
      // Only the first extent locates the data; later ones are read just to move q to the next
      // item.
      if (x == 0) {
        first_offset = off;
        first_length = len;
      }
    }
    if (!ok || id != *exif_id) continue;
    // Method 0 means offsets count from the start of the file. Other methods are relative to
    // something else and are not resolved here.
    if (method != 0 || extents == 0) return std::nullopt;
    if (base > d.size() || first_offset > d.size() - base) return std::nullopt;
    const std::uint64_t start = base + first_offset;
    // A length of 0 stands for everything up to the end of the data.
    std::uint64_t len = first_length == 0 ? d.size() - start : first_length;
    if (len > d.size() - start || len < 4) return std::nullopt;
    // The item begins with a 4-byte count of bytes between that field and the TIFF header. With an
    // item of 1000 bytes and a count of 6, the block starts 10 bytes in and is 990 bytes long.
    const std::uint64_t skip = be32(&d[start]);
    if (skip > len - 4) return std::nullopt;
    return d.subspan(start + 4 + skip, len - 4 - skip);
  }
  return std::nullopt;
}

}  // namespace

std::uint16_t Exif::u16(const std::uint8_t* p) const {
  return byte_order::u16(p, !big_endian_);
}
std::uint32_t Exif::u32(const std::uint8_t* p) const { return byte_order::u32(p, !big_endian_); }

// Returns false only when the table itself does not fit the block. A single entry with an unknown
// type or an out-of-range value is dropped and the others are kept. The byte order must be set
// before this is called.
bool Exif::read_ifd(std::uint64_t offset, std::vector<Entry>& out) {
  // An IFD cannot start inside the 8-byte header.
  if (offset < 8 || offset > block_.size() || block_.size() - offset < 2) return false;
  const std::uint64_t n = u16(&block_[offset]);
  const std::uint64_t first = offset + 2;
  if (n * 12 > block_.size() - first) return false;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &block_[first + i * 12];
    Entry e;
    e.tag = u16(p);
    e.type = u16(p + 2);
    e.count = u32(p + 4);
    const std::uint64_t size = type_size(e.type);
    if (size == 0) continue;
    const std::uint64_t bytes = size * e.count;  // at most 8 * (2^32 - 1): no overflow
    // A value of up to four bytes sits in the entry itself; a longer one is replaced by its offset
    // in the block. Two Shorts fit in place, three take 6 bytes and do not.
    if (bytes <= 4) {
      e.bytes = ByteSpan(p + 8, bytes);
    } else {
      const std::uint64_t at = u32(p + 8);
      if (at > block_.size() || bytes > block_.size() - at) continue;
      e.bytes = block_.subspan(at, bytes);
    }
    out.push_back(e);
  }
  return true;
}

std::optional<Exif> Exif::parse(ByteSpan tiff) {
  if (tiff.size() < 8) return std::nullopt;
  Exif x;
  x.block_ = tiff;
  if (starts_with(tiff, "II*\0")) {
    x.big_endian_ = false;
  } else if (starts_with(tiff, "MM\0*")) {
    x.big_endian_ = true;
  } else {
    return std::nullopt;
  }
  // IFD0 comes first because the sub-directories are found through pointer entries in it.
  if (!x.read_ifd(x.u32(&tiff[4]), x.ifd0_)) return std::nullopt;
  auto sub = [&](std::uint16_t tag, std::vector<Entry>& out) {
    const Entry* e = x.find(tag, Context::tiff);
    // A pointer of another type or without a full four bytes leaves its directory empty, so
    // lookups there find nothing.
    if (!e || (e->type != kLong && e->type != kIfd) || e->bytes.size() < 4) return;
    if (!x.read_ifd(x.u32(e->bytes.data()), out)) out.clear();
  };
  sub(kExifIfdTag, x.exif_);
  sub(kGpsIfdTag, x.gps_);
  return x;
}

// Returns the first entry when a tag is repeated. The pointer refers to storage owned by this
// object.
const Entry* Exif::find(std::uint16_t tag, Context ctx) const {
  const auto& dir = ctx == Context::tiff ? ifd0_ : ctx == Context::exif ? exif_ : gps_;
  for (const auto& e : dir)
    if (e.tag == tag) return &e;
  return nullptr;
}

// The views point into the block. "A\0B\0" gives "A" and "B", while "A\0\0" gives "A" and an empty
// piece, so callers must expect empty parts.
std::vector<std::string_view> Exif::ascii(const Entry& e) const {
  std::vector<std::string_view> parts;
  if (e.type != kAscii) return parts;
  const std::string_view all(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
  std::size_t start = 0;
  for (;;) {
    const auto nul = all.find('\0', start);
    if (nul == std::string_view::npos) {
      if (start < all.size()) parts.push_back(all.substr(start));
      break;
    }
    parts.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

std::optional<std::uint32_t> Exif::first_uint(const Entry& e) const {
  // Without this check a count of 0 would leave bytes empty and the reads below would go past it.
  if (e.count == 0) return std::nullopt;
  switch (e.type) {
    case kByte: return e.bytes[0];
    case kShort: return u16(e.bytes.data());
    case kLong: return u32(e.bytes.data());
    default: return std::nullopt;
  }
}

std::optional<std::uint32_t> Exif::uint_value(std::uint16_t tag, Context ctx) const {
  const Entry* e = find(tag, ctx);
  return e ? first_uint(*e) : std::nullopt;
}

std::vector<Rational> Exif::rationals(const Entry& e) const {
  std::vector<Rational> out;
  if (e.type != kRational) return out;
  // The count is bounded by the block, since read_ifd keeps an entry only when all its value bytes
  // fit.
  out.reserve(e.count);
  for (std::uint32_t i = 0; i < e.count; ++i)
    out.push_back({u32(e.bytes.data() + 8 * i), u32(e.bytes.data() + 8 * i + 4)});
  return out;
}

std::optional<ByteSpan> find_exif_block(ByteSpan d) {
  if (d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8) return jpeg_exif(d);
  if (is_tiff_header(d)) return d;
  if (starts_with(d, "\x89PNG\r\n\x1a\n")) return png_exif(d);
  if (d.size() >= 12 && starts_with(d, "RIFF") && std::memcmp(&d[8], "WEBP", 4) == 0) return webp_exif(d);
  if (d.size() >= 12 && std::memcmp(&d[4], "ftyp", 4) == 0) return heif_exif(d);
  return std::nullopt;
}

std::string trim_exif_text(std::string_view in) {
  const std::string valid = text::is_valid_utf8(in) ? std::string(in) : text::lossy_utf8(in);
  // Spaces in front of trailing NULs are exposed only once the NULs are gone, hence the second
  // trim. t is a view into valid, so the result is copied out.
  std::string_view t = text::trim_white_space(valid);
  while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
  return std::string(text::trim_white_space(t));
}

std::optional<std::string> exif_text(const Exif& exif, std::uint16_t tag, Context ctx) {
  const Entry* e = exif.find(tag, ctx);
  if (!e || e->type != kAscii) return std::nullopt;
  for (auto part : exif.ascii(*e)) {
    std::string t = trim_exif_text(part);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// Combines degrees, minutes and seconds: 40/1, 30/1, 36/1 gives 40 + 0.5 + 0.01 = 40.51, negated
// when the reference is the given letter in either case. A zero denominator or fewer than three
// parts gives none; a missing or longer reference leaves the value positive. negative_letter must
// be an upper-case ASCII letter.
std::optional<double> gps_from_exif(const Exif& exif, std::uint16_t value_tag, std::uint16_t ref_tag,
                                    char negative_letter) {
  const Entry* e = exif.find(value_tag, Context::gps);
  if (!e) return std::nullopt;
  const auto r = exif.rationals(*e);
  if (r.size() < 3) return std::nullopt;
  for (const auto& x : r)
    if (x.den == 0) return std::nullopt;
  const double d = double(r[0].num) / r[0].den, m = double(r[1].num) / r[1].den,
               s = double(r[2].num) / r[2].den;
  double v = (m / 60 + d) + s / 3600;
  const auto ref = exif_text(exif, ref_tag, Context::gps);
  const char upper = negative_letter, lower = static_cast<char>(negative_letter - 'A' + 'a');
  if (ref && ref->size() == 1 && ((*ref)[0] == upper || (*ref)[0] == lower)) v = -v;
  return v;
}

}  // namespace pm::exif
