// The strict JPEG head walk, the metadata finder, the TIFF reader and the
// EXIF editor on arbitrary bytes: nothing reads outside the input, a walked
// file proves equal to itself, and every successful update leaves a block
// that parses, fits one segment and reads back the values written. A head
// rewrite that succeeds passes the proof, keeps the source's head, and its
// EXIF parses again with the values written.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <span>

#include "core/repair/jpeg.hpp"
#include "core/repair/jpeg_rewrite.hpp"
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

void rewrite(std::span<const std::uint8_t> source, const MetadataValues& v) {
  auto out = rewrite_jpeg_metadata(source, v);
  if (!out) return;
  const std::span<const std::uint8_t> copy(out->bytes);
  check(compare_jpeg_outside_metadata(source, copy).has_value());
  auto src_scan = walk_jpeg_segments(source);
  auto scan = walk_jpeg_segments(copy);
  check(src_scan.has_value() && scan.has_value());
  check(out->head_size == src_scan->sos_offset);
  check(copy.size() - scan->sos_offset == source.size() - out->head_size);
  check(std::equal(copy.begin() + std::ptrdiff_t(scan->sos_offset), copy.end(),
                   source.begin() + std::ptrdiff_t(out->head_size)));
  bool packet_found = false;
  const JpegSegment* exif = nullptr;
  for (const auto& s : scan->segments) {
    if (!exif && is_exif_segment(copy, s)) exif = &s;
    const auto payload = segment_payload(copy, s);
    if (v.xmp_packet && is_xmp_segment(copy, s) && payload.size() == kXmpSignature.size() + v.xmp_packet->size() &&
        std::memcmp(v.xmp_packet->data(), payload.data() + kXmpSignature.size(), v.xmp_packet->size()) == 0) {
      packet_found = true;
    }
  }
  check(packet_found == out->packet_inserted);
  if (out->bytes.size() == source.size() && std::equal(copy.begin(), copy.end(), source.begin())) return;
  check(exif != nullptr);
  auto block = parse_tiff(segment_payload(copy, *exif).subspan(kExifSignature.size()));
  check(block.has_value());
  if (v.exif_date) {
    auto ifd = find_ifd_pointer(*block, kTagExifIfd);
    check(ifd.has_value());
    check(read_ascii_tag(*block, *ifd, kTagDateTimeOriginal) == v.exif_date);
  }
  if (v.gps) check(find_ifd_pointer(*block, kTagGpsIfd).has_value());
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
  // The input's head rewritten: every value with a packet, and a position
  // alone.
  {
    MetadataValues all;
    all.fields = {"date", "timezone", "gps", "caption", "title"};
    all.exif_date = "2019:07:04 18:30:05";
    all.exif_digitized = all.exif_date;
    all.exif_offset = "+02:00";
    all.caption = "Beach";
    all.gps = Position{48.8566, 2.3522, 35.2};
    all.xmp_packet = "<?xpacket begin=\"\xEF\xBB\xBF\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>\n<?xpacket end=\"w\"?>\n";
    rewrite(bytes, all);
    MetadataValues position;
    position.fields = {"gps"};
    position.gps = Position{-33.8688, -151.2093, std::nullopt};
    rewrite(bytes, position);
  }
  // The input as a bare TIFF block.
  if (auto block = parse_tiff(bytes)) edit(std::move(*block));
  edit(exif_tiff_header());
  return 0;
}
