// The fingerprint step that read_media hands decodable photos to: the
// decode, perceptual hash and content signature, filling the record's
// width and height (where absent), decode_ok, phash and signature.
// Kept apart from media.cpp so the metadata reader links without the image
// decoders.
// Thread safety: as the fingerprint functions (the budget is shared).
#pragma once
#include "core/scan/record.hpp"

namespace pm {
class DecodeBudget;
}

namespace pm::read {

// A FingerprintStep for read_media, and the one the scan's fingerprint job
// uses. Without a budget nothing is decoded; a decode that gives no verdict
// or signature keeps the record's earlier ones.
void fingerprint_step(const scan::FileRead& read, DecodeBudget* budget, scan::ScannedFile& record);

}  // namespace pm::read
