// The fingerprint step of read_media: one reduced decode of a photo held
// whole in memory gives its decode check, perceptual hash and content
// signature (see core/signature.hpp). Pass `fingerprint_step` to read_media.
#pragma once
#include "core/read/media.hpp"

namespace pm::read {

// Fills width and height where still absent, decode_ok, phash and signature
// of `record` from `read.head`. Takes its decode memory from `budget`; with
// no budget nothing is decoded and the fields stay absent.
void fingerprint_step(const scan::FileRead& read, DecodeBudget* budget, scan::ScannedFile& record);

}  // namespace pm::read
