// The ISO-BMFF walkers on arbitrary bytes: the brand test, the flat box
// list, the moov reader, and the top-level moov search over a head and a
// tail cut from the input.
#include <cstdint>
#include <cstdlib>

#include "core/media/bmff.hpp"
#include "core/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)pm::bmff::is_isobmff_brand(in);
  for (const auto& b : pm::bmff::list_boxes(in))
    if (b.payload.data() < data || b.payload.data() + b.payload.size() > data + size) std::abort();
  pm::scan::ScannedFile rec;
  pm::bmff::read_quicktime_meta(in, rec);
  for (const auto* s : {&rec.make, &rec.model, &rec.live_photo_id, &rec.qt_date})
    if (*s && !pm::text::is_valid_utf8(**s)) std::abort();
  // A file twice the input's length whose first and second halves are held.
  const std::size_t half = size / 2;
  if (auto moov = pm::bmff::find_moov(in.subspan(0, half), in.subspan(half), size * 2 - (size - half), size * 2)) {
    pm::scan::ScannedFile r2;
    pm::bmff::read_quicktime_meta(*moov, r2);
  }
  (void)pm::bmff::find_moov(in, {}, size, size);
  return 0;
}
