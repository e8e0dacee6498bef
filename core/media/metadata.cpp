/*
 * Fills a scan record from the loaded bytes of one media file. read_media runs the readers in a
 * fixed order, EXIF, XMP, JPEG structure, movie boxes and then the optional fingerprint step, all
 * writing to the same record. The order matters because later readers override, complete or
 * combine fields set by earlier ones. Most values that cannot be read are simply left absent.
 */
#include "core/media/metadata.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/media/bmff.hpp"
#include "core/dates/date_time.hpp"
#include "core/media/exif.hpp"
#include "core/media/jpeg_markers.hpp"
#include "core/media/capture.hpp"
#include "core/base/text.hpp"

namespace pm::read {
namespace {

using exif::Context;
using ByteSpan = exif::ByteSpan;

constexpr std::uint16_t kMake = 271, kModel = 272, kOrientation = 274, kImageWidth = 256,
                        kImageLength = 257;
constexpr std::uint16_t kDateTimeOriginal = 36867, kDateTimeDigitized = 36868, kOffsetTime = 36880,
                        kOffsetTimeOriginal = 36881, kExposureTime = 33434, kFNumber = 33437, kIso = 34855,
                        kFocalLength = 37386, kUserComment = 37510, kMakerNote = 37500,
                        kPixelX = 40962, kPixelY = 40963, kBodySerial = 42033;

std::string_view as_text(exif::ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string lossy(std::string_view s) { return text::is_valid_utf8(s) ? std::string(s) : text::lossy_utf8(s); }

// Reparses and reformats the text so that stored dates share one form; text that is not a date
// counts as absent.
std::optional<std::string> exif_date(const exif::Exif& x, std::uint16_t tag) {
  const auto t = exif::exif_text(x, tag, Context::exif);
  if (!t) return std::nullopt;
  const auto dt = dates::parse_date_text(*t);
  if (!dt) return std::nullopt;
  return dates::format_date_time(*dt);
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The Apple maker note: burst identifier (0x000B) and content identifier
// (0x0011); the last entry of each tag decides.
void read_apple_maker_note(exif::ByteSpan m, scan::ScannedFile& rec) {
  const std::size_t n = m.size();
  if (n < 10 || std::memcmp(m.data(), "Apple iOS\0", 10) != 0) return;
  // Only the big-endian form is read: the byte-order mark is at 12, the entry count at 14, and
  // 12-byte entries start at 16.
  if (n < 14 || m[12] != 'M' || m[13] != 'M' || n < 16) return;
  const std::uint64_t count = (std::uint64_t{m[14]} << 8) | m[15];
  std::optional<std::string> burst, content;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t e = 16 + 12 * i;
    if (e + 8 > n) break;  // tag, type or count past the end
    const unsigned tag = (unsigned{m[e]} << 8) | m[e + 1];
    const unsigned type = (unsigned{m[e + 2]} << 8) | m[e + 3];
    const std::uint64_t len = be32(&m[e + 4]);
    if (type != 2 || (tag != 0x000B && tag != 0x0011)) continue;
    // Stays empty for a blank or out-of-range value and is still assigned at the end of the loop,
    // so a later entry can clear an earlier one.
    std::optional<std::string> value;
    // Up to four bytes are stored in the entry. For longer text the entry holds an offset counted
    // from the start of the maker note, not of the EXIF block.
    std::uint64_t at = e + 8;
    bool ok = true;
    if (len > 4) {
      if (e + 12 > n) {
        ok = false;
      } else {
        at = be32(&m[e + 8]);
      }
    }
    if (ok && at <= n && len <= n - at) {
      std::string t = lossy(as_text(m.subspan(at, len)));
      while (!t.empty() && t.back() == '\0') t.pop_back();
      std::string trimmed(text::trim_white_space(t));
      if (!trimmed.empty()) value = std::move(trimmed);
    }
    (tag == 0x000B ? burst : content) = std::move(value);
  }
  // The note only fills gaps; identifiers already in the record stay.
  if (burst && !rec.burst_id) rec.burst_id = std::move(burst);
  if (content && !rec.live_photo_id) rec.live_photo_id = std::move(content);
}

void read_exif(ByteSpan head, scan::ScannedFile& rec) {
  const auto block = exif::find_exif_block(head);
  std::optional<exif::Exif> parsed;
  if (block) parsed = exif::Exif::parse(*block);
  if (!parsed) {
    rec.has_exif = false;
    rec.camera_exposure = false;
    return;
  }
  const exif::Exif& x = *parsed;
  rec.has_exif = true;
  rec.exif_dto = exif_date(x, kDateTimeOriginal);
  rec.exif_digitized = exif_date(x, kDateTimeDigitized);
  // The zone of the original date is preferred. If that tag has text which does not parse, the
  // zone is left empty and the general offset tag is not tried.
  if (auto off = exif::exif_text(x, kOffsetTimeOriginal, Context::exif)) {
    rec.exif_tz_min = dates::parse_utc_offset(*off);
  } else if (auto off2 = exif::exif_text(x, kOffsetTime, Context::exif)) {
    rec.exif_tz_min = dates::parse_utc_offset(*off2);
  }
  rec.make = exif::exif_text(x, kMake, Context::tiff);
  rec.model = exif::exif_text(x, kModel, Context::tiff);
  rec.serial = exif::exif_text(x, kBodySerial, Context::exif);
  rec.orientation = x.uint_value(kOrientation, Context::tiff);
  rec.width = x.uint_value(kPixelX, Context::exif);
  // The main directory's size is used only where the Exif directory has no pixel dimension; width
  // and height fall back separately.
  if (!rec.width) rec.width = x.uint_value(kImageWidth, Context::tiff);
  rec.height = x.uint_value(kPixelY, Context::exif);
  if (!rec.height) rec.height = x.uint_value(kImageLength, Context::tiff);

  // GPS tags 1 and 3 hold the reference letters for the values in 2 and 4. A position is stored
  // only when both coordinates are usable.
  const auto lat = exif::gps_from_exif(x, 2, 1, 'S');
  const auto lon = exif::gps_from_exif(x, 4, 3, 'W');
  if (lat && lon) {
    scan::GeoPosition pos{*lat, *lon, std::nullopt};
    if (const auto* alt = x.find(6, Context::gps)) {
      const auto r = x.rationals(*alt);
      if (!r.empty() && r[0].den != 0) {
        double a = double(r[0].num) / r[0].den;
        // Reference 1 means below sea level, so 12/1 is stored as -12. An unusable altitude does
        // not discard the position.
        if (x.uint_value(5, Context::gps) == 1u) a = -a;
        pos.alt = a;
      }
    }
    rec.gps = pos;
  }

  const bool exposure = x.find(kExposureTime, Context::exif) || x.find(kFNumber, Context::exif) ||
                        x.find(kIso, Context::exif);
  // A file counts as a scan when it has no exposure time, aperture or ISO entry, or when its make
  // or model matches the scanner pattern.
  rec.is_scan = !exposure || (rec.make && dates::scanner_re().matches(*rec.make)) ||
                (rec.model && dates::scanner_re().matches(*rec.model));
  // Focal length counts here but not above, so a file with only that entry is marked both as a
  // scan and as a camera exposure.
  rec.camera_exposure = exposure || x.find(kFocalLength, Context::exif) != nullptr;

  if (const auto* uc = x.find(kUserComment, Context::exif)) {
    // An Undefined value is passed whole with its 8-byte character-code header; an Ascii value is
    // passed only up to its first NUL.
    if (uc->type == exif::kUndefined) {
      rec.user_comment = decode_user_comment(as_text(uc->bytes));
    } else if (uc->type == exif::kAscii) {
      const auto parts = x.ascii(*uc);
      if (!parts.empty()) rec.user_comment = decode_user_comment(parts.front());
    }
  }
  if (const auto* mn = x.find(kMakerNote, Context::exif); mn && mn->type == exif::kUndefined)
    read_apple_maker_note(mn->bytes, rec);
  // Must come after the maker note and the fields above, since capture_id reads them from the
  // record.
  rec.capture_id = capture_id(x, rec);
}

// memmem, not string_view::find: the head is the whole file, and the
// entropy-coded data of a photo holds a '<' every few hundred bytes, each a
// false start for a search keyed on the first byte.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (from > hay.size()) return std::string_view::npos;
  const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

void read_xmp(ByteSpan head, scan::ScannedFile& rec) {
  const std::string_view all = as_text(head);
  const auto start = find_bytes(all, "<x:xmpmeta");
  if (start == std::string_view::npos) return;
  const auto close = find_bytes(all, "</x:xmpmeta>", start);
  // Without a closing tag the packet runs to the end of the loaded bytes.
  const std::string_view packet =
      all.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);
  for (std::string_view marker :
       {"MicroVideoOffset", "GCamera:MotionPhoto=\"1\"", "MotionPhoto=\"1\"", "Camera:MotionPhoto"}) {
    if (packet.find(marker) != std::string_view::npos) {
      rec.embedded_payload = "motion_photo";
      break;
    }
  }
  // Both attributes are tried without stopping, so BurstID wins when both are present, and either
  // replaces a burst identifier from the maker note.
  for (std::string_view attr : {"BurstUUID=\"", "BurstID=\""}) {
    const auto at = packet.find(attr);
    if (at == std::string_view::npos) continue;
    const auto from = at + attr.size();
    const auto quote = packet.find('"', from);
    if (quote == std::string_view::npos) continue;
    rec.burst_id = lossy(packet.substr(from, quote - from));
  }
}

void read_jpeg_structure(const scan::FileRead& in, scan::ScannedFile& rec) {
  const auto end = jpeg::jpeg_marker_walk(in.head);
  // This says that an end marker was reached, not that it is the last thing in the file; bytes may
  // still follow it.
  rec.ends_with_eoi = end.eoi.has_value() && in.whole();
  std::vector<std::string> words;
  // Takes up the word read_xmp may have stored, which is why that step has to run first.
  if (rec.embedded_payload && !rec.embedded_payload->empty()) words.push_back(*rec.embedded_payload);
  if (end.mpf_seen) words.emplace_back("mpf");
  if (end.eoi) {
    const std::uint64_t after = *end.eoi + 2;
    const std::uint64_t count = in.head.size() > after ? in.head.size() - after : 0;
    const auto nonzero = static_cast<std::uint64_t>(std::count_if(
        in.head.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(after, in.head.size())),
        in.head.end(), [](std::uint8_t b) { return b != 0; }));
    // Fewer than 17 non-zero bytes after the end marker are treated as padding. The number written
    // counts zeros too: 100 bytes, 20 of them non-zero, give "trailing:100".
    if (nonzero >= 17) words.push_back("trailing:" + std::to_string(count));
  }
  // Sorting and removing duplicates gives the same text for the same set of findings, such as
  // "mpf,trailing:100".
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  if (words.empty()) {
    rec.embedded_payload.reset();
    return;
  }
  std::string joined;
  for (const auto& w : words) {
    if (!joined.empty()) joined.push_back(',');
    joined += w;
  }
  rec.embedded_payload = std::move(joined);
}

bool decodable_extension(std::string_view ext) {
  // The comparison is exact, so the extension must come in lower case and without a dot.
  for (std::string_view e : {"jpg", "jpe", "png", "tif", "gif", "bmp", "jpeg", "tiff", "webp"})
    if (ext == e) return true;
  return false;
}

}  // namespace

std::optional<std::string> decode_user_comment(std::string_view bytes) {
  std::string_view header, body = bytes;
  // Input shorter than 8 bytes has no room for a character-code header and is decoded whole as
  // text.
  if (bytes.size() >= 8) {
    header = bytes.substr(0, 8);
    body = bytes.substr(8);
  }
  std::u32string cps;
  if (header.substr(0, std::min<std::size_t>(7, header.size())) == "UNICODE") {
    // Byte order is judged from the first unit: 41 00 is taken as little-endian, 00 41 as
    // big-endian, and anything unclear as big-endian.
    const bool little = body.size() >= 2 && body[1] == 0 && body[0] != 0;
    const std::size_t units = body.size() / 2;  // a final odd byte is ignored
    auto unit = [&](std::size_t i) -> char16_t {
      const auto a = static_cast<std::uint8_t>(body[2 * i]), b = static_cast<std::uint8_t>(body[2 * i + 1]);
      return static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b));
    };
    for (std::size_t i = 0; i < units; ++i) {
      const char16_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
        const char16_t v = unit(i + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The
          // extra increment skips the second half.
          cps.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
          ++i;
          continue;
        }
      }
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character is
      // used.
      cps.push_back(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : char32_t(u));
    }
  } else {
    const std::string valid = lossy(body);
    for (std::size_t i = 0; i < valid.size();) cps.push_back(text::next_code_point(valid, i));
  }
  auto blank = [](char32_t c) { return c == 0 || text::is_white_space(c); };
  std::size_t b = 0, e = cps.size();
  while (b < e && blank(cps[b])) ++b;
  while (e > b && blank(cps[e - 1])) --e;
  if (b == e) return std::nullopt;
  std::string out;
  // The limit is 64 code points after trimming, not bytes, so no character is cut in half.
  for (std::size_t i = b; i < e && i < b + 64; ++i) text::append_utf8(out, cps[i]);
  return out;
}

// kind decides whether the photo readers run, while the JPEG and movie checks also look at the
// bytes themselves, so a photo with a movie brand goes through both EXIF and box reading. Its EXIF
// make and model are kept, because the box reader fills those only when absent.
void read_media(const scan::FileRead& in, std::string_view ext, scan::FileKind kind, DecodeBudget* budget,
                scan::ScannedFile& rec, FingerprintStep fingerprint) {
  rec.blake3 = in.blake3;
  rec.light_key = in.light_key;
  rec.size = in.size;
  const ByteSpan head(in.head);
  const bool photo = kind == scan::FileKind::photo;
  if (photo) read_exif(head, rec);
  if (photo && head.size() >= 10) read_xmp(head, rec);
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) read_jpeg_structure(in, rec);
  if (kind == scan::FileKind::video || bmff::is_isobmff_brand(head)) {
    // With a light key the movie box is taken only from in.moov; otherwise it is searched for in
    // the head and tail.
    if (in.light_key) {
      if (in.moov) bmff::read_quicktime_meta(*in.moov, rec);
    } else if (auto moov = bmff::find_moov(head, in.tail, in.tail_offset, in.size)) {
      bmff::read_quicktime_meta(*moov, rec);
    }
  }
  // Runs last, so the callback sees the record with the other fields already filled. An empty
  // callback skips the step.
  if (photo && fingerprint && decodable_extension(ext) && in.whole()) fingerprint(in, budget, rec);
}

}  // namespace pm::read
