/*
 * Builds a rewritten JPEG in memory and leaves the input bytes untouched. The segment walk locates
 * the first EXIF block, a copy of that block is edited, and the new APP1 segments are assembled in
 * one buffer. The output is then stitched from source ranges with that buffer placed at one point.
 * Size and multi-picture checks run before stitching, and the comparison at the end decides
 * whether the result is handed out.
 */
#include "core/repair/jpeg_rewrite.hpp"

namespace pm::repair {
namespace {

ByteView view(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

void append(std::vector<std::uint8_t>& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append(std::vector<std::uint8_t>& out, std::string_view bytes) {
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
             reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

// An APP1 segment: marker, big-endian length (payload + 2), signature, body.
void append_app1(std::vector<std::uint8_t>& out, std::string_view signature, ByteView body) {
  // The length counts its own two bytes but not the marker. Only 16 bits are written, so callers
  // check sizes first: the largest EXIF block gives 2 + 6 + 65,527 = 65,535, exactly the maximum.
  const std::size_t length = 2 + signature.size() + body.size();
  out.push_back(0xFF);
  out.push_back(kApp1);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  append(out, signature);
  append(out, body);
}

}  // namespace

std::expected<RewrittenJpeg, RewriteFailure> rewrite_jpeg_metadata(ByteView jpeg, const MetadataValues& values) {
  using Kind = RewriteFailure::Kind;
  auto failed = [](Kind kind, std::string text = {}) { return std::unexpected(RewriteFailure{kind, std::move(text)}); };

  auto walked = walk_jpeg_segments(jpeg);
  if (!walked) return failed(Kind::text, std::move(walked.error()));
  const SegmentScan& scan = *walked;
  // Points into `scan.segments`, so `walked` must outlive it. Only the first EXIF segment is
  // edited.
  const JpegSegment* exif = nullptr;
  bool has_xmp = false;
  for (const auto& s : scan.segments) {
    if (!exif && is_exif_segment(jpeg, s)) exif = &s;
    has_xmp = has_xmp || is_xmp_segment(jpeg, s);
  }

  TiffBlock block;
  if (exif) {
    auto parsed = parse_tiff(segment_payload(jpeg, *exif).subspan(kExifSignature.size()));
    if (!parsed) return failed(Kind::text, "unreadable EXIF");
    block = std::move(*parsed);
  } else {
    block = exif_tiff_header();
  }

  const ExifEntries entries = build_exif_entries(values, block.little_endian);
  const bool insert_packet = values.xmp_packet.has_value() && !has_xmp;
  const bool has_entries = !entries.ifd0.empty() || !entries.exif.empty() || !entries.gps.empty();
  if (!entries.ifd0.empty() || !entries.exif.empty()) {
    if (!update_tiff(block, entries.ifd0, entries.exif, entries.gps)) return failed(Kind::text, "unreadable IFD");
  } else if (!entries.gps.empty()) {
    if (!update_tiff(block, {}, {}, entries.gps)) return failed(Kind::text, "unreadable IFD");
  } else if (!insert_packet) {
    // Nothing to write: the copy is byte for byte, and the size and multi-picture checks below are
    // not reached.
    return RewrittenJpeg{std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), scan.sos_offset, false};
  }

  // Without new entries an existing EXIF segment is written again as it
  // was, so the packet still directly follows it.
  const bool write_exif = has_entries || exif != nullptr;
  if (write_exif && block.bytes.size() > kMaxExifBlock) return failed(Kind::too_large);
  if (insert_packet && values.xmp_packet->size() > kMaxXmpPacketBytes) return failed(Kind::too_large);

  // Source offset from which bytes may shift; 2 is just after SOI.
  std::uint64_t change_point = 2;
  bool after_app0 = false;
  if (exif) {
    change_point = exif->start;
  } else if (!scan.segments.empty() && scan.segments.front().marker == kApp0) {
    // A leading APP0 keeps its place directly after SOI, as JFIF requires.
    change_point = scan.segments.front().end;
    after_app0 = true;
  }
  for (const auto& s : scan.segments) {
    // An index before the change stays put while the images it points to move. One after the
    // change moves along with them.
    if (s.start < change_point && is_mpf_segment(jpeg, s)) return failed(Kind::multi_picture);
  }

  std::vector<std::uint8_t> added;
  if (write_exif) append_app1(added, kExifSignature, view(block.bytes));
  if (insert_packet) {
    const auto& p = *values.xmp_packet;
    append_app1(added, kXmpSignature, ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
  }

  std::vector<std::uint8_t> out;
  out.reserve(jpeg.size() + added.size());
  append(out, jpeg.first(2));
  if (!exif && !after_app0) append(out, view(added));
  for (std::size_t i = 0; i < scan.segments.size(); ++i) {
    const auto& s = scan.segments[i];
    // Compares addresses, so a later EXIF segment is copied unchanged. Fill bytes before the
    // replaced marker go with it.
    if (&s == exif) {
      append(out, view(added));
      continue;
    }
    append(out, jpeg.subspan(s.start, s.end - s.start));
    if (i == 0 && after_app0) append(out, view(added));
  }
  // Copies SOS and everything behind it, including data after the image.
  append(out, jpeg.subspan(scan.sos_offset));

  if (auto same = compare_jpeg_outside_metadata(jpeg, view(out)); !same) {
    return failed(Kind::text, std::move(same.error()));
  }
  // `head_size` is the SOS offset in the source, not in `out`.
  return RewrittenJpeg{std::move(out), scan.sos_offset, insert_packet};
}

}  // namespace pm::repair
