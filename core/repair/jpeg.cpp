/*
 * Walks a JPEG's segments up to the start of scan, reads metadata from its EXIF block, and edits
 * that block as raw TIFF bytes. Reading goes from parse_tiff through read_ifd to single tags, and
 * a missing or damaged part is reported as absent. Writing goes through update_tiff, which changes
 * the sub-IFDs first, then IFD0, then compares snapshots taken before and after. Offsets count
 * from the start of the TIFF block, and its byte order governs the numbers read and written. A
 * final comparison shows that two JPEGs differ only in EXIF and XMP segments.
 */
#include "core/repair/jpeg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/byte_order.hpp"
#include "core/base/text.hpp"
#include "core/repair/metadata.hpp"

namespace pm::repair {
namespace {

bool payload_starts(ByteView payload, std::string_view signature) {
  return payload.size() >= signature.size() &&
         std::memcmp(payload.data(), signature.data(), signature.size()) == 0;
}

// These readers do no bounds check: the caller must know that 2 or 4 bytes exist at the offset.
// The block's own byte order decides how they are read.
std::uint16_t rd16(const TiffBlock& b, std::uint64_t at) { return byte_order::u16(&b.bytes[at], b.little_endian); }
std::uint32_t rd32(const TiffBlock& b, std::uint64_t at) { return byte_order::u32(&b.bytes[at], b.little_endian); }
std::uint32_t rd32(const std::array<std::uint8_t, 4>& v, bool le) { return byte_order::u32(v.data(), le); }

// Little-endian order puts the low byte first: 0x0102 is stored as 02 01, and as 01 02 in
// big-endian order.
void put16(std::uint8_t* p, std::uint16_t v, bool le) {
  p[le ? 0 : 1] = static_cast<std::uint8_t>(v);
  p[le ? 1 : 0] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v, bool le) {
  for (int i = 0; i < 4; ++i) p[le ? i : 3 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The value bytes of one stored entry, resolved through its offset when
// longer than 4 bytes; none when that value lies outside the block.
std::optional<std::vector<std::uint8_t>> entry_value(const TiffBlock& block, const StoredEntry& e) {
  // The product is 64-bit, so even the largest count times 8 bytes cannot overflow. An unknown
  // type has size 0 and therefore gives an empty value instead of a failure.
  const std::uint64_t len = tiff_type_size(e.type) * std::uint64_t{e.count};
  if (len <= 4) return std::vector<std::uint8_t>(e.value.begin(), e.value.begin() + len);
  const std::uint64_t at = rd32(e.value, block.little_endian);
  // Compares the length with the space left after the offset rather than adding the two. An offset
  // equal to the block size leaves no space, so a longer value is refused there.
  if (at > block.bytes.size() || len > block.bytes.size() - at) return std::nullopt;
  return std::vector<std::uint8_t>(block.bytes.begin() + at, block.bytes.begin() + at + len);
}

// Room for `extra` more bytes after padding the block to an even length.
bool append_fits(const TiffBlock& block, std::uint64_t extra) {
  // The padding byte counts too: a block of 101 bytes would place new data at 102. Testing the
  // extra size against the maximum first keeps the subtraction from wrapping.
  const std::uint64_t start = block.bytes.size() + (block.bytes.size() % 2);
  return extra <= kMaxExifBlock && start <= kMaxExifBlock - extra;
}

// Appends on an even offset, as TIFF asks of values and tables, and returns that offset. The
// caller must have asked append_fits first, since the size is not checked here.
std::uint32_t append_even(TiffBlock& block, std::span<const std::uint8_t> data) {
  if (block.bytes.size() % 2 != 0) block.bytes.push_back(0);
  const auto at = static_cast<std::uint32_t>(block.bytes.size());
  block.bytes.insert(block.bytes.end(), data.begin(), data.end());
  return at;
}

// One entry of an IFD as the read-back compares it.
struct SeenEntry {
  // The raw entry and its resolved value are kept apart because a long value can change while its
  // offset stays the same. An absent value means the offset led outside the block.
  StoredEntry stored;
  std::optional<std::vector<std::uint8_t>> value;
};

std::vector<SeenEntry> seen_entries(const TiffBlock& block, std::optional<std::uint64_t> offset) {
  std::vector<SeenEntry> out;
  // An absent or unreadable IFD becomes an empty list, so an IFD created by the update compares as
  // one that had no entries before.
  if (!offset) return out;
  auto ifd = read_ifd(block, *offset);
  if (!ifd) return out;
  for (const auto& e : ifd->entries) out.push_back({e, entry_value(block, e)});
  return out;
}

struct Snapshot {
  std::vector<SeenEntry> ifd0, exif, gps;
};

Snapshot snapshot(const TiffBlock& block) {
  Snapshot s;
  if (block.bytes.size() >= 8) s.ifd0 = seen_entries(block, rd32(block, 4));
  s.exif = seen_entries(block, find_ifd_pointer(block, kTagExifIfd));
  s.gps = seen_entries(block, find_ifd_pointer(block, kTagGpsIfd));
  return s;
}

// Two values that both lie outside the block compare as equal, so an entry that was already broken
// does not fail the check as long as its stored bytes are untouched.
bool same_entry(const SeenEntry& a, const SeenEntry& b) {
  return a.stored.tag == b.stored.tag && a.stored.type == b.stored.type && a.stored.count == b.stored.count &&
         a.stored.value == b.stored.value && a.value == b.value;
}

// Each written tag's first entry reads as written (the last write of a
// tag wins), every other entry is as it was, in the same order per tag, and
// no entry appeared or vanished besides the written ones.
Result<void> check_ifd(const char* name, const std::vector<SeenEntry>& before, const std::vector<SeenEntry>& after,
                       std::span<const IfdEntry> written) {
  auto by_tag = [](const std::vector<SeenEntry>& list, std::uint16_t tag) {
    std::vector<const SeenEntry*> out;
    for (const auto& e : list)
      if (e.stored.tag == tag) out.push_back(&e);
    return out;
  };
  auto written_entry = [&](std::uint16_t tag) -> const IfdEntry* {
    const IfdEntry* last = nullptr;
    for (const auto& w : written)
      if (w.tag == tag) last = &w;
    return last;
  };
  // The union of old, new and written tags is checked, so a vanished tag and an unexpected new one
  // are both noticed.
  std::vector<std::uint16_t> tags;
  for (const auto& e : before) tags.push_back(e.stored.tag);
  for (const auto& e : after) tags.push_back(e.stored.tag);
  for (const auto& w : written) tags.push_back(w.tag);
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  for (const std::uint16_t tag : tags) {
    const auto old_list = by_tag(before, tag);
    const auto new_list = by_tag(after, tag);
    // A write replaces the first entry of its tag, so that one is left out of the comparison. With
    // entries A, B before and W, B after, W is checked against the written bytes and B against B;
    // without a write, both pairs are compared.
    std::size_t first_kept = 0;
    if (const IfdEntry* w = written_entry(tag)) {
      if (new_list.empty() || new_list[0]->stored.type != w->type || new_list[0]->stored.count != w->count ||
          !new_list[0]->value || *new_list[0]->value != w->bytes)
        return fail(fmt::format("{} tag 0x{:04X} does not read back as written", name, tag));
      first_kept = 1;
    }
    // A tag that did not exist before has no old first entry to skip, so the remainder stays at 0
    // instead of wrapping.
    const std::size_t old_rest = old_list.size() > first_kept ? old_list.size() - first_kept : 0;
    const std::size_t new_rest = new_list.size() - std::min(new_list.size(), first_kept);
    bool same = old_rest == new_rest;
    for (std::size_t i = 0; same && i < old_rest; ++i)
      same = same_entry(*old_list[first_kept + i], *new_list[first_kept + i]);
    if (!same) return fail(fmt::format("{} tag 0x{:04X} changed although it was not written", name, tag));
  }
  return {};
}

}  // namespace

// Bytes per component for the TIFF types 1 to 12. Any other type gives 0, which makes its entries
// read as empty values and write_ifd accept no bytes for it.
std::uint64_t tiff_type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

// The segments found are contiguous from offset 2, just after SOI, to the SOS marker. Success
// means that an SOS marker was reached inside the buffer; what follows it is not examined.
Result<SegmentScan> walk_jpeg_segments(ByteView d) {
  const std::uint64_t size = d.size();
  if (size <= 3 || d[0] != 0xFF || d[1] != 0xD8) return fail("no SOI");
  SegmentScan scan;
  std::uint64_t pos = 2;
  for (;;) {
    if (pos >= size || d[pos] != 0xFF) return fail("bad marker");
    // A marker may be preceded by extra 0xFF fill bytes. The start stays on the first of them, so
    // the fill belongs to the segment and takes part in later comparisons.
    const std::uint64_t start = pos;
    std::uint64_t m = pos + 1;
    while (m < size && d[m] == 0xFF) ++m;
    if (m >= size) return fail("cut off");
    const std::uint8_t marker = d[m];
    if (marker == 0x00) return fail("stray 0xFF00");
    if (marker == 0xD9) return fail("EOI before SOS");
    if (marker == 0xDA) {
      scan.sos_offset = start;
      return scan;
    }
    // TEM and the restart markers stand alone without a length field; reading one would take the
    // next marker for a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      scan.segments.push_back({start, m + 1, m + 1, marker});
      pos = m + 1;
      continue;
    }
    if (size - (m + 1) < 2) return fail("cut off");
    // The length counts its own two bytes but not the marker, hence the minimum of 2. For FF E1 00
    // 10 at offset 2, m is 3 and the length 16: the payload starts at 6, the segment ends at 20,
    // and 14 payload bytes remain.
    const std::uint64_t len = byte_order::be16(&d[m + 1]);
    if (len < 2 || len > size - (m + 1)) return fail("segment length");
    scan.segments.push_back({start, m + 3, m + 1 + len, marker});
    pos = m + 1 + len;
  }
}

ByteView segment_payload(ByteView bytes, const JpegSegment& s) {
  // A segment that does not fit these bytes, perhaps from a walk of another buffer, gives an empty
  // payload, which matches no signature.
  if (s.payload_start > s.end || s.end > bytes.size()) return {};
  return bytes.subspan(s.payload_start, s.end - s.payload_start);
}

bool is_exif_segment(ByteView bytes, const JpegSegment& s) {
  return s.marker == kApp1 && payload_starts(segment_payload(bytes, s), kExifSignature);
}

// APP1 carries both EXIF and XMP, so the signature decides. Continuation segments of extended XMP
// count as XMP too.
bool is_xmp_segment(ByteView bytes, const JpegSegment& s) {
  if (s.marker != kApp1) return false;
  const ByteView p = segment_payload(bytes, s);
  return payload_starts(p, kXmpSignature) || payload_starts(p, kExtendedXmpSignature);
}

bool is_mpf_segment(ByteView bytes, const JpegSegment& s) {
  return s.marker == kApp2 && payload_starts(segment_payload(bytes, s), kMpfSignature);
}

// Fails only when the segment walk fails. A JPEG without EXIF, or with an EXIF block that does not
// parse, still succeeds and reports what it knows, such as whether XMP is present.
Result<MetadataSegments> find_metadata_segments(ByteView bytes) {
  auto scan = walk_jpeg_segments(bytes);
  if (!scan) return fail(std::move(scan.error()));
  MetadataSegments out;
  const JpegSegment* exif = nullptr;
  for (const auto& s : scan->segments) {
    if (is_xmp_segment(bytes, s)) out.has_xmp = true;
    // The first EXIF segment alone is read; later ones are ignored even if the first turns out not
    // to parse.
    if (!exif && is_exif_segment(bytes, s)) exif = &s;
  }
  if (!exif) return out;
  auto block = parse_tiff(segment_payload(bytes, *exif).subspan(kExifSignature.size()));
  if (!block) return out;
  if (auto at = find_ifd_pointer(*block, kTagExifIfd)) {
    out.exif_dto = read_ascii_tag(*block, *at, kTagDateTimeOriginal);
    out.exif_digitized = read_ascii_tag(*block, *at, kTagDateTimeDigitized);
    out.exif_offset = read_ascii_tag(*block, *at, kTagOffsetTimeOriginal);
  }
  if (auto at = find_ifd_pointer(*block, kTagGpsIfd)) {
    // Needs no null check: find_ifd_pointer returns an offset only after read_ifd has succeeded on
    // it.
    auto gps = read_ifd(*block, *at);
    auto has = [&](std::uint16_t tag) {
      return std::any_of(gps->entries.begin(), gps->entries.end(), [&](const StoredEntry& e) { return e.tag == tag; });
    };
    // Tags 2 and 4 are latitude and longitude; one without the other is not a position. Only their
    // presence is tested, not their values.
    out.has_gps = has(2) && has(4);
  }
  out.exif_caption = read_ascii_tag(*block, rd32(*block, 4), kTagImageDescription);
  return out;
}

// Copies the payload into a block of its own, so later edits leave the source bytes alone. A
// returned block has at least 8 bytes and a readable IFD0, which lets callers read the offset at
// byte 4 unchecked.
std::optional<TiffBlock> parse_tiff(ByteView tiff) {
  if (tiff.size() < 8 || tiff.size() > kMaxExifBlock) return std::nullopt;
  TiffBlock block;
  // The explicit length of 4 is needed because the signature contains a NUL, at which a plain
  // string literal would be cut short.
  if (payload_starts(tiff, std::string_view("II\x2A\x00", 4))) {
    block.little_endian = true;
  } else if (payload_starts(tiff, std::string_view("MM\x00\x2A", 4))) {
    block.little_endian = false;
  } else {
    return std::nullopt;
  }
  block.bytes.assign(tiff.begin(), tiff.end());
  if (!read_ifd(block, rd32(block, 4))) return std::nullopt;
  return block;
}

std::optional<Ifd> read_ifd(const TiffBlock& block, std::uint64_t offset) {
  const std::uint64_t size = block.bytes.size();
  if (offset > size || size - offset < 2) return std::nullopt;
  const std::uint64_t n = rd16(block, offset);
  // An IFD is a 2-byte count, 12 bytes per entry and a 4-byte link to the next IFD. At offset 8 in
  // a 14-byte block, 4 bytes follow the count: enough for zero entries, while one entry would need
  // 16.
  if (n * 12 + 4 > size - offset - 2) return std::nullopt;
  Ifd ifd;
  ifd.entries.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = offset + 2 + 12 * i;
    StoredEntry e;
    e.tag = rd16(block, at);
    e.type = rd16(block, at + 2);
    e.count = rd32(block, at + 4);
    std::copy_n(block.bytes.begin() + at + 8, 4, e.value.begin());
    ifd.entries.push_back(e);
  }
  ifd.next = rd32(block, offset + 2 + 12 * n);
  return ifd;
}

// The first entry with the tag decides, whatever its type. A pointer to an unreadable IFD counts
// as absent, so update_tiff then builds a new IFD and repoints the entry.
std::optional<std::uint32_t> find_ifd_pointer(const TiffBlock& block, std::uint16_t tag) {
  if (block.bytes.size() < 8) return std::nullopt;
  auto ifd0 = read_ifd(block, rd32(block, 4));
  if (!ifd0) return std::nullopt;
  for (const auto& e : ifd0->entries) {
    if (e.tag != tag) continue;
    const std::uint32_t at = rd32(e.value, block.little_endian);
    if (!read_ifd(block, at)) return std::nullopt;
    return at;
  }
  return std::nullopt;
}

// Duplicates are not tried in turn: when the first entry's value lies outside the block, the tag
// reads as absent.
std::optional<TagBytes> read_tag_bytes(const TiffBlock& block, std::uint64_t ifd_offset, std::uint16_t tag) {
  auto ifd = read_ifd(block, ifd_offset);
  if (!ifd) return std::nullopt;
  for (const auto& e : ifd->entries) {
    if (e.tag != tag) continue;
    auto value = entry_value(block, e);
    if (!value) return std::nullopt;
    return TagBytes{std::move(*value), e.count, e.type};
  }
  return std::nullopt;
}

std::optional<std::string> read_ascii_tag(const TiffBlock& block, std::uint64_t ifd_offset, std::uint16_t tag) {
  auto value = read_tag_bytes(block, ifd_offset, tag);
  if (!value || value->type != kTiffAscii) return std::nullopt;
  std::string decoded = text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(value->bytes.data()), value->bytes.size()));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  // White space is trimmed after the trailing NULs are gone, because padding such as "text  "
  // followed by NULs would otherwise hide it. A field of blanks and NULs thus counts as absent.
  std::string trimmed(text::trim_white_space(decoded));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Returns where the IFD now lies: the given offset when its tags were all present already,
// otherwise that of a new table at the end, which the caller must link. A failure can come after
// earlier values were written, so the block is then not to be used.
std::optional<std::uint32_t> write_ifd(TiffBlock& block, std::optional<std::uint32_t> ifd_offset,
                                       std::span<const IfdEntry> entries) {
  const bool le = block.little_endian;
  Ifd ifd;
  bool restructure = !ifd_offset;
  if (ifd_offset) {
    auto read = read_ifd(block, *ifd_offset);
    if (!read) return std::nullopt;
    ifd = std::move(*read);
  }
  for (const auto& w : entries) {
    const std::uint64_t len = tiff_type_size(w.type) * std::uint64_t{w.count};
    if (w.bytes.size() != len) return std::nullopt;
    // Looked up afresh for each write, since adding an entry may move the list. It also makes the
    // last write win: a repeated tag finds the entry its predecessor left.
    auto stored = std::find_if(ifd.entries.begin(), ifd.entries.end(), [&](const StoredEntry& e) { return e.tag == w.tag; });
    std::array<std::uint8_t, 4> field{};
    // Short values sit left-aligned in the entry itself, with zeros after them, in either byte
    // order.
    if (len <= 4) {
      std::copy(w.bytes.begin(), w.bytes.end(), field.begin());
    } else {
      bool in_place = false;
      // A long value is overwritten where it lies only if type and length match and the old range
      // is inside the block, clear of the 8-byte header. A 20-byte date replaced by another keeps
      // its offset; a caption that changes length is appended, and its old bytes stay behind
      // unreferenced.
      if (stored != ifd.entries.end() && stored->type == w.type &&
          tiff_type_size(stored->type) * std::uint64_t{stored->count} == len) {
        const std::uint64_t at = rd32(stored->value, le);
        in_place = at >= 8 && at <= block.bytes.size() && len <= block.bytes.size() - at;
        if (in_place) {
          std::copy(w.bytes.begin(), w.bytes.end(), block.bytes.begin() + at);
          field = stored->value;
        }
      }
      if (!in_place) {
        if (!append_fits(block, len)) return std::nullopt;
        put32(field.data(), append_even(block, w.bytes), le);
      }
    }
    if (stored != ifd.entries.end()) {
      stored->type = w.type;
      stored->count = w.count;
      stored->value = field;
    } else {
      ifd.entries.push_back({w.tag, w.type, w.count, field});
      restructure = true;
    }
  }
  auto put_entry = [&](std::uint8_t* p, const StoredEntry& e) {
    put16(p, e.tag, le);
    put16(p + 2, e.type, le);
    put32(p + 4, e.count, le);
    std::copy(e.value.begin(), e.value.end(), p + 8);
  };
  // With no tag added the table keeps its size and is rewritten in place. A larger one cannot grow
  // there, since the bytes after it may belong to other values.
  if (!restructure) {
    for (std::size_t i = 0; i < ifd.entries.size(); ++i) put_entry(&block.bytes[*ifd_offset + 2 + 12 * i], ifd.entries[i]);
    return *ifd_offset;
  }
  // TIFF wants tags in ascending order. The sort is stable because check_ifd expects duplicates of
  // a tag in their former order.
  std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                   [](const StoredEntry& a, const StoredEntry& b) { return a.tag < b.tag; });
  const std::uint64_t n = ifd.entries.size();
  // The entry count is stored in 16 bits. Five entries, for instance, need 2 + 60 + 4 = 66 bytes.
  if (n > 0xFFFF || !append_fits(block, 2 + 12 * n + 4)) return std::nullopt;
  std::vector<std::uint8_t> table(2 + 12 * n + 4);
  put16(table.data(), static_cast<std::uint16_t>(n), le);
  for (std::size_t i = 0; i < n; ++i) put_entry(&table[2 + 12 * i], ifd.entries[i]);
  // The old link is carried over so that a following IFD, such as the thumbnail's, stays reachable
  // from the moved table. A new IFD ends the chain with 0.
  put32(&table[2 + 12 * n], ifd_offset ? ifd.next : 0, le);
  return append_even(block, table);
}

// The sub-IFDs go first because a moved or new one changes its pointer, which is itself an entry
// of IFD0. As with write_ifd, a failure can leave the block partly changed.
Result<void> update_tiff(TiffBlock& block, std::span<const IfdEntry> ifd0, std::span<const IfdEntry> exif,
                         std::span<const IfdEntry> gps) {
  const Snapshot before = snapshot(block);
  const bool le = block.little_endian;
  std::vector<IfdEntry> ifd0_entries(ifd0.begin(), ifd0.end());
  auto sub_ifd = [&](std::uint16_t pointer_tag, std::span<const IfdEntry> entries) -> bool {
    if (entries.empty()) return true;
    const auto old_at = find_ifd_pointer(block, pointer_tag);
    const auto new_at = write_ifd(block, old_at, entries);
    if (!new_at) return false;
    if (!old_at || *old_at != *new_at) {
      // The pointer joins the caller's IFD0 entries, so it is written with them and the read-back
      // expects its new value.
      IfdEntry pointer{pointer_tag, kTiffLong, 1, std::vector<std::uint8_t>(4)};
      put32(pointer.bytes.data(), *new_at, le);
      ifd0_entries.push_back(std::move(pointer));
    }
    return true;
  };
  if (!sub_ifd(kTagExifIfd, exif)) return fail("the Exif IFD cannot be written");
  if (!sub_ifd(kTagGpsIfd, gps)) return fail("the GPS IFD cannot be written");
  if (!ifd0_entries.empty()) {
    const std::uint32_t old_at = block.bytes.size() >= 8 ? rd32(block, 4) : 0;
    const auto new_at = write_ifd(block, old_at, ifd0_entries);
    if (!new_at) return fail("IFD0 cannot be written");
    // Relocating IFD0 leaves the header's offset at byte 4 pointing to the old table until it is
    // replaced here.
    if (*new_at != old_at) put32(&block.bytes[4], *new_at, le);
  }
  // An old value offset may point into a table or another value (odd or
  // crafted files); only a read-back shows the block still says what it did.
  const Snapshot after = snapshot(block);
  if (auto r = check_ifd("IFD0", before.ifd0, after.ifd0, ifd0_entries); !r) return r;
  if (auto r = check_ifd("Exif IFD", before.exif, after.exif, exif); !r) return r;
  if (auto r = check_ifd("GPS IFD", before.gps, after.gps, gps); !r) return r;
  return {};
}

// The smallest block parse_tiff accepts: a little-endian header with IFD0 at offset 8, holding no
// entries and no next link.
TiffBlock exif_tiff_header() {
  return TiffBlock{{0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, true};
}

std::array<std::uint32_t, 3> gps_dms(double coordinate) {
  auto sat = [](double v) -> std::uint32_t {
    // The negated test also catches NaN, which becomes 0. Clamping comes before the cast because
    // converting an out-of-range double to an integer is undefined.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
  };
  const double a = std::fabs(coordinate);
  const double degrees = std::trunc(a);
  const double f = (a - degrees) * 60;
  const double minutes = std::trunc(f);
  return {sat(degrees), sat(minutes), sat(std::round((f - minutes) * 60 * 10000))};
}

// The byte order must be that of the block the entries will go into: rationals are serialised
// here, and write_ifd copies their bytes as they are.
ExifEntries build_exif_entries(const MetadataValues& values, bool le) {
  ExifEntries out;
  auto ascii = [](std::uint16_t tag, const std::string& text) {
    std::string valid = text::lossy_utf8(text);
    // The count includes the closing NUL, so a 19-character date has count 20.
    IfdEntry e{tag, kTiffAscii, static_cast<std::uint32_t>(valid.size() + 1), {}};
    e.bytes.assign(valid.begin(), valid.end());
    e.bytes.push_back(0);
    return e;
  };
  auto rationals = [&](std::uint16_t tag, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> parts) {
    IfdEntry e{tag, kTiffRational, static_cast<std::uint32_t>(parts.size()), std::vector<std::uint8_t>(8 * parts.size())};
    std::size_t i = 0;
    for (const auto& [num, den] : parts) {
      put32(&e.bytes[8 * i], num, le);
      put32(&e.bytes[8 * i + 4], den, le);
      ++i;
    }
    return e;
  };
  auto coordinate = [&](std::uint16_t tag, double x) {
    const auto dms = gps_dms(x);
    return rationals(tag, {{dms[0], 1}, {dms[1], 1}, {dms[2], 10000}});
  };
  if (values.caption) out.ifd0.push_back(ascii(kTagImageDescription, *values.caption));
  if (values.exif_date) out.exif.push_back(ascii(kTagDateTimeOriginal, *values.exif_date));
  if (values.exif_digitized) out.exif.push_back(ascii(kTagDateTimeDigitized, *values.exif_digitized));
  if (values.exif_offset) out.exif.push_back(ascii(kTagOffsetTimeOriginal, *values.exif_offset));
  if (values.gps) {
    const Position& p = *values.gps;
    out.gps.push_back({0x0000, kTiffByte, 4, {2, 3, 0, 0}});
    out.gps.push_back(ascii(0x0001, p.lat < 0 ? "S" : "N"));
    out.gps.push_back(coordinate(0x0002, p.lat));
    out.gps.push_back(ascii(0x0003, p.lon < 0 ? "W" : "E"));
    out.gps.push_back(coordinate(0x0004, p.lon));
    if (p.alt && std::isfinite(*p.alt)) {
      // Altitude is stored as a magnitude in hundredths with its sign in a separate tag: -12.5
      // becomes 1250/100 with reference 1. Huge values are clamped to the largest 32-bit number.
      const double hundredths = std::round(std::fabs(*p.alt) * 100);
      const std::uint32_t num = hundredths >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(hundredths);
      out.gps.push_back({0x0005, kTiffByte, 1, {static_cast<std::uint8_t>(*p.alt < 0 ? 1 : 0)}});
      out.gps.push_back(rationals(0x0006, {{num, 100}}));
    }
  }
  return out;
}

// The views cover whole segments, marker and length included, and point into the given bytes,
// which must outlive them.
std::vector<ByteView> non_metadata_segments(ByteView bytes, const SegmentScan& scan) {
  std::vector<ByteView> out;
  for (const auto& s : scan.segments) {
    if (is_exif_segment(bytes, s) || is_xmp_segment(bytes, s)) continue;
    out.push_back(bytes.subspan(s.start, s.end - s.start));
  }
  return out;
}

// EXIF and XMP segments may be added, removed or moved freely. The others must match in number,
// order and content, and the bytes from SOS to the end must be identical, including anything after
// the image.
Result<void> compare_jpeg_outside_metadata(ByteView source, ByteView rewritten) {
  auto a = walk_jpeg_segments(source);
  if (!a) return fail(std::move(a.error()));
  auto b = walk_jpeg_segments(rewritten);
  if (!b) return fail(std::move(b.error()));
  const ByteView tail_a = source.subspan(a->sos_offset);
  const ByteView tail_b = rewritten.subspan(b->sos_offset);
  if (!std::equal(tail_a.begin(), tail_a.end(), tail_b.begin(), tail_b.end())) return fail("bytes from SOS on differ");
  const auto keep_a = non_metadata_segments(source, *a);
  const auto keep_b = non_metadata_segments(rewritten, *b);
  const bool same = std::equal(keep_a.begin(), keep_a.end(), keep_b.begin(), keep_b.end(),
                               [](ByteView x, ByteView y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); });
  if (!same) return fail("a non-metadata segment differs");
  return {};
}

}  // namespace pm::repair
