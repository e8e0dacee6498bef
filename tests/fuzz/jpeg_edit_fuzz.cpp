// The strict JPEG head walk, the metadata finder, the TIFF reader and the
// EXIF editor on arbitrary bytes: nothing reads outside the input, a walked
// file proves equal to itself, and every successful update leaves a block
// that parses, fits one segment and reads back the values written.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/repair/jpeg.hpp"
#include "core/repair/metadata.hpp"

namespace {

using namespace pm::repair;

void check(bool ok) {
  if (!ok) std::abort();
}

void edit(TiffBlock block) {
  MetadataValues v;
  v.caption = "Beach";
  v.exif_date = "2019:07:04 18:30:05";
  v.exif_digitized = "2019:07:04 18:30:05";
  v.exif_offset = "+02:00";
  v.gps = Position{-33.8688, 151.2093, 12.5};
  const ExifEntries e = build_exif_entries(v, block.little_endian);
  if (!update_tiff(block, e.ifd0, e.exif, e.gps)) return;
  check(block.bytes.size() <= kMaxExifBlock);
  auto again = parse_tiff(block.bytes);
  check(again.has_value());
  auto exif = find_ifd_pointer(*again, kTagExifIfd);
  check(exif.has_value());
  check(read_ascii_tag(*again, *exif, kTagDateTimeOriginal) == v.exif_date);
  check(read_ascii_tag(*again, *exif, kTagOffsetTimeOriginal) == v.exif_offset);
  check(find_ifd_pointer(*again, kTagGpsIfd).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  // The input as a whole JPEG.
  if (auto scan = walk_jpeg_segments(bytes)) {
    check(scan->sos_offset < size);
    for (const auto& s : scan->segments) check(s.start < s.payload_start && s.payload_start <= s.end && s.end <= size);
    check(compare_jpeg_outside_metadata(bytes, bytes).has_value());
    for (const auto& s : scan->segments) {
      if (!is_exif_segment(bytes, s)) continue;
      if (auto block = parse_tiff(segment_payload(bytes, s).subspan(kExifSignature.size()))) edit(std::move(*block));
      break;
    }
  }
  (void)find_metadata_segments(bytes);
  // The input as a bare TIFF block.
  if (auto block = parse_tiff(bytes)) edit(std::move(*block));
  edit(exif_tiff_header());
  return 0;
}
