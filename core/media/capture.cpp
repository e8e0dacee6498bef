/*
 * Derives a repeatable identifier for one exposure by hashing eight trimmed metadata values in a
 * fixed order with BLAKE3 and writing the first 16 digest bytes as hex. The record must already
 * hold its camera, zone, serial and content identifier values when this runs.
 */
#include "core/media/capture.hpp"

#include <blake3.h>

#include <array>

namespace pm::read {
namespace {

std::optional<std::string> field(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = exif::trim_exif_text(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::string> capture_id(const exif::Exif& exif, const scan::ScannedFile& rec) {
  using exif::Context;
  std::array<std::optional<std::string>, 8> f = {
      field(rec.make),
      field(rec.model),
      field(exif::exif_text(exif, 36867, Context::exif)),
      field(exif::exif_text(exif, 37521, Context::exif)),
      rec.exif_tz_min ? std::optional<std::string>(std::to_string(*rec.exif_tz_min)) : std::nullopt,
      field(rec.serial),
      field(exif::exif_text(exif, 42016, Context::exif)),
      field(rec.live_photo_id),
  };
  if (!f[2] || (!f[0] && !f[1]) || (!f[3] && !f[6] && !f[7])) return std::nullopt;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, "pm-capture-1", 13);  // the 12 bytes and their 0 byte
  for (const auto& v : f) {
    if (v) blake3_hasher_update(&h, v->data(), v->size());
    // Writes one zero byte after every slot, filled or not, so an absent value keeps its place and
    // "AB" then "C" hashes differently from "A" then "BC".
    blake3_hasher_update(&h, "", 1);
  }
  std::uint8_t digest[32];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace pm::read
