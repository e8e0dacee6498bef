// The per-file metadata step of a scan: fills a ScannedFile from the bytes
// the scan already read (EXIF with the Apple maker note and the capture
// identity, XMP markers, the JPEG structure, QuickTime / ISO-BMFF metadata)
// and hands decodable photos to the fingerprint step. It never opens a file
// and never fails: what it cannot determine stays absent.
// Thread safety: any number of calls at once, each on its own record; the
// shared patterns are compiled once.
#pragma once
#include <string_view>

#include "core/sources/record.hpp"

namespace pm {
class DecodeBudget;
}

namespace pm::read {

// The fingerprint decode (decode verdict, perceptual hash, signature) of a
// photo held whole in memory whose extension names a directly decodable
// format. Called by read_media after every metadata step; it fills width
// and height where still absent, decode_ok, phash and signature. A null
// step leaves those fields absent.
using FingerprintStep = void (*)(const scan::FileRead& read, DecodeBudget* budget,
                                 scan::ScannedFile& record);

// Fills `record` from `read` as described above. `ext` is the lower-case
// extension without the dot.
void read_media(const scan::FileRead& read, std::string_view ext, scan::FileKind kind,
                DecodeBudget* budget, scan::ScannedFile& record, FingerprintStep fingerprint = nullptr);

// The EXIF UserComment text: character-code header, UTF-16 by byte order
// guess or UTF-8, trimmed of white space and NULs, at most 64 characters;
// none when empty. `bytes` is the raw value.
std::optional<std::string> decode_user_comment(std::string_view bytes);

}  // namespace pm::read
