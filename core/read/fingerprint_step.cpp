#include "core/read/fingerprint_step.hpp"

#include "core/budget.hpp"
#include "core/signature.hpp"

namespace pm::read {

void fingerprint_step(const scan::FileRead& read, DecodeBudget* budget, scan::ScannedFile& rec) {
  if (budget == nullptr) return;
  PhotoFingerprints f;
  f.width = rec.width;
  f.height = rec.height;
  f.orientation = rec.orientation;
  f.ends_with_eoi = rec.ends_with_eoi;
  fingerprint_photo(read.head, *budget, f);
  rec.width = f.width;
  rec.height = f.height;
  // A decode that gives no verdict or signature keeps what the record
  // already held.
  if (f.decode_ok) rec.decode_ok = f.decode_ok;
  if (f.phash) rec.phash = scan::Bytes(f.phash->begin(), f.phash->end());
  if (f.signature) rec.signature = std::move(*f.signature);
}

}  // namespace pm::read
