// JPEG segments and EXIF editing for library copies: the strict walk of a
// JPEG's head, what metadata it already carries, a TIFF reader and editor
// for its EXIF block, the EXIF entries of a file's new values, and the proof
// that a rewritten copy differs from its source only in EXIF and XMP.
//
// These rules are stricter than the scan's own EXIF reader and marker walk
// (core/media), which must read whatever cameras wrote: here every byte a
// copy receives is fixed, and anything odd is refused so that the caller
// falls back to a sidecar and leaves the copy's bytes alone.
//
// Every offset, count × type size and append is computed in 64 bits and
// checked against the block before use. A TIFF block never exceeds
// kMaxExifBlock bytes (what one APP1 segment holds), so offsets always fit
// the 32-bit fields. Editing only ever grows a block: nothing is removed,
// and values are overwritten in place only where the old value had the same
// type and length. Because an odd or crafted file may point an old value
// into another entry's bytes, `update_tiff` reads the result back and fails
// unless every written tag reads as written and every other entry of IFD0,
// the Exif IFD and the GPS IFD reads as before.
// Thread safety: all functions are pure and work on bytes the caller owns.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace pm::repair {

struct MetadataValues;  // core/repair/metadata.hpp

using ByteView = std::span<const std::uint8_t>;

// The largest TIFF block an APP1 segment holds: 65,535 less the length
// field, "Exif" and its two NULs.
inline constexpr std::uint64_t kMaxExifBlock = 65'527;

// The signatures that open an APP1 payload.
inline constexpr std::string_view kExifSignature{"Exif\0\0", 6};
inline constexpr std::string_view kXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kExtendedXmpSignature{"http://ns.adobe.com/xmp/extension/\0", 35};
// An APP2 payload holding a multi-picture index.
inline constexpr std::string_view kMpfSignature{"MPF\0", 4};

inline constexpr std::uint8_t kApp0 = 0xE0;
inline constexpr std::uint8_t kApp1 = 0xE1;
inline constexpr std::uint8_t kApp2 = 0xE2;

// One marker segment before the start of scan, as offsets into the file.
struct JpegSegment {
  std::uint64_t start = 0;          // first 0xFF leading to the marker; fill bytes belong to it
  std::uint64_t payload_start = 0;  // after marker and length; after the marker when stand-alone
  std::uint64_t end = 0;            // exclusive; == payload_start when stand-alone
  std::uint8_t marker = 0;
};

struct SegmentScan {
  std::vector<JpegSegment> segments;  // file order; SOI and SOS are not listed
  std::uint64_t sos_offset = 0;       // first 0xFF leading to SOS: the head ends here
};

// What a JPEG already carries (the copy-time facts of its values).
struct MetadataSegments {
  std::optional<std::string> exif_dto;        // 0x9003 of the Exif IFD
  std::optional<std::string> exif_digitized;  // 0x9004 of the Exif IFD
  std::optional<std::string> exif_offset;     // 0x9011 of the Exif IFD
  std::optional<std::string> exif_caption;    // 0x010E of IFD0
  bool has_gps = false;                       // GPS IFD holds tags 2 and 4
  bool has_xmp = false;                       // an APP1 with standard or extended XMP
};

// The TIFF structure of one EXIF segment (everything after "Exif\0\0").
// Offsets inside it count from its first byte.
struct TiffBlock {
  std::vector<std::uint8_t> bytes;
  bool little_endian = true;  // "II"; false for "MM"
};

// One 12-byte IFD entry as read; `value` keeps the block's byte order.
struct StoredEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 4> value{};
};

struct Ifd {
  std::vector<StoredEntry> entries;
  std::uint32_t next = 0;  // offset of the next IFD
};

// One entry to write; `bytes` is the value already in the block's byte
// order and must be exactly the type's size × count long.
struct IfdEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> bytes;
};

// The value of one entry as read.
struct TagBytes {
  std::vector<std::uint8_t> bytes;  // type size × count; empty for an unknown type
  std::uint32_t count = 0;
  std::uint16_t type = 0;
};

struct ExifEntries {
  std::vector<IfdEntry> ifd0;
  std::vector<IfdEntry> exif;
  std::vector<IfdEntry> gps;
};

// TIFF field types used here, and the size of one element of types 1 to 12
// (0 for any other).
enum TiffType : std::uint16_t { kTiffByte = 1, kTiffAscii = 2, kTiffShort = 3, kTiffLong = 4, kTiffRational = 5 };
std::uint64_t tiff_type_size(std::uint16_t type);

inline constexpr std::uint16_t kTagImageDescription = 0x010E;
inline constexpr std::uint16_t kTagExifIfd = 0x8769;
inline constexpr std::uint16_t kTagGpsIfd = 0x8825;
inline constexpr std::uint16_t kTagDateTimeOriginal = 0x9003;
inline constexpr std::uint16_t kTagDateTimeDigitized = 0x9004;
inline constexpr std::uint16_t kTagOffsetTimeOriginal = 0x9011;

// The segments from SOI to SOS. Fails with exactly one of "no SOI",
// "cut off", "EOI before SOS", "stray 0xFF00", "bad marker",
// "segment length"; never reads outside `bytes`.
[[nodiscard]] Result<SegmentScan> walk_jpeg_segments(ByteView bytes);

// The payload of a segment (`payload_start` to `end`) inside `bytes`, which
// must be the bytes the segment was walked from.
ByteView segment_payload(ByteView bytes, const JpegSegment& segment);

// Signature tests on an APP1 (EXIF, XMP) or APP2 (MPF) segment; false for
// any other marker.
bool is_exif_segment(ByteView bytes, const JpegSegment& segment);
bool is_xmp_segment(ByteView bytes, const JpegSegment& segment);  // standard or extended
bool is_mpf_segment(ByteView bytes, const JpegSegment& segment);

// What the file's first EXIF segment and its XMP segments hold; the walk's
// error text when the head is malformed. An EXIF block that does not parse
// gives absent texts and no GPS.
[[nodiscard]] Result<MetadataSegments> find_metadata_segments(ByteView bytes);

// The block of `tiff` (copied): "II*\0" or "MM\0*", at most kMaxExifBlock
// bytes, and IFD0 readable; otherwise none.
std::optional<TiffBlock> parse_tiff(ByteView tiff);

// The IFD at `offset`: count, entries and next-IFD offset all inside the
// block; otherwise none.
std::optional<Ifd> read_ifd(const TiffBlock& block, std::uint64_t offset);

// The offset under `tag` in IFD0 (first entry), only when an IFD can be
// read there.
std::optional<std::uint32_t> find_ifd_pointer(const TiffBlock& block, std::uint16_t tag);

// The value of the first entry with `tag` in the IFD at `ifd_offset`; none
// when the IFD or tag is missing or a longer value lies outside the block.
std::optional<TagBytes> read_tag_bytes(const TiffBlock& block, std::uint64_t ifd_offset, std::uint16_t tag);

// An ASCII entry's text: made valid UTF-8, trailing NULs and surrounding
// white space removed; none when absent, of another type, or empty.
std::optional<std::string> read_ascii_tag(const TiffBlock& block, std::uint64_t ifd_offset, std::uint16_t tag);

// Writes `entries` into the IFD at `ifd_offset` (none: a new IFD). Short
// values go into the value field; a longer value is overwritten in place
// when the stored entry has the same type and length and lies inside the
// block, else appended at an even offset. A new tag makes a new, sorted IFD
// appended to the block. Gives the IFD's offset afterwards, or none when the
// IFD cannot be read, an entry's bytes do not match its type and count, or
// the block would exceed kMaxExifBlock (the block is then left part-written).
std::optional<std::uint32_t> write_ifd(TiffBlock& block, std::optional<std::uint32_t> ifd_offset,
                                       std::span<const IfdEntry> entries);

// Writes the Exif, then GPS, then IFD0 entries (adding the Exif and GPS
// pointers to IFD0 when those IFDs are new or moved), then reads the block
// back: fails, naming why, when a step fails or when a written tag does not
// read as written or any other IFD0, Exif or GPS entry changed. On failure
// the block is unusable.
[[nodiscard]] Result<void> update_tiff(TiffBlock& block, std::span<const IfdEntry> ifd0,
                                       std::span<const IfdEntry> exif, std::span<const IfdEntry> gps);

// A new little-endian block of 14 bytes: header and an empty IFD0 at 8.
TiffBlock exif_tiff_header();

// The IFD0 (caption), Exif (dates, offset) and GPS entries carrying
// `values`, in the given byte order. Texts are made valid UTF-8 first.
ExifEntries build_exif_entries(const MetadataValues& values, bool little_endian);

// Degrees, minutes and seconds × 10000 of |coordinate|, each saturated to
// 32 bits; minutes and seconds are not carried over.
std::array<std::uint32_t, 3> gps_dms(double coordinate);

// Every segment of `scan` (walked from `bytes`) but the EXIF and XMP ones,
// each from its `start` (fill bytes included) to its `end`, in order.
std::vector<ByteView> non_metadata_segments(ByteView bytes, const SegmentScan& scan);

// Succeeds when `rewritten` differs from `source` only in EXIF and XMP
// segments; else a walk error, "bytes from SOS on differ" or
// "a non-metadata segment differs".
[[nodiscard]] Result<void> compare_jpeg_outside_metadata(ByteView source, ByteView rewritten);

}  // namespace pm::repair
