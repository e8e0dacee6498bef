// The metadata reader on arbitrary bytes as a photo: container search, IFD
// parsing, maker note, user comment, XMP and JPEG structure. Nothing may
// read outside the input, and every text it fills must be valid UTF-8.
#include <cstdint>
#include <cstdlib>

#include "core/media/exif.hpp"
#include "core/media/metadata.hpp"
#include "core/base/text.hpp"

namespace {
void check(const std::optional<std::string>& s) {
  if (s && !pm::text::is_valid_utf8(*s)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto block = pm::exif::find_exif_block(in)) {
    if (block->data() < data || block->data() + block->size() > data + size) std::abort();
    if (auto x = pm::exif::Exif::parse(*block)) {
      for (std::uint16_t tag : {271, 272, 36867, 42016}) check(pm::exif::exif_text(*x, tag, pm::exif::Context::exif));
      (void)pm::exif::gps_from_exif(*x, 2, 1, 'S');
    }
  }
  // The input also serves as a raw TIFF block.
  if (auto x = pm::exif::Exif::parse(in)) (void)x->uint_value(274, pm::exif::Context::tiff);
  pm::scan::FileRead read;
  read.head.assign(data, data + size);
  read.size = size;
  read.tail_offset = size;
  pm::scan::ScannedFile rec;
  pm::read::read_media(read, "jpg", pm::scan::FileKind::photo, nullptr, rec);
  for (const auto* s : {&rec.make, &rec.model, &rec.serial, &rec.user_comment, &rec.burst_id, &rec.live_photo_id,
                        &rec.exif_dto, &rec.embedded_payload})
    check(*s);
  if (rec.user_comment && rec.user_comment->size() > 64 * 4) std::abort();
  return 0;
}
