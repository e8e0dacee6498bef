// The stored-signature estimate: how far apart two photos probably are,
// judged only from the 32 x 32 grey grids and JPEG quantisation measures the
// scan stored for them, so a pair that is clearly different, or one burst,
// can be decided without reading or decoding either file.
//
// The grid differences are inflated by the coarser file's quantisation and
// compared with limits scaled from the pixel tolerances by how many pixels
// one cell stands for; only a pair far beyond the limits (lookalike) or
// practically equal (re-saved, smaller copy) gets an estimate, anything in
// between is left to the decoded comparison. A pair is estimated only when
// both files could be decoded under the same size and memory limits, so an
// estimate never decides a pair the decoded comparison would have refused.
//
// All arithmetic is in 64-bit floats in a fixed order (the build forbids
// fused multiply-add), so an estimate is the same on every machine. A NaN in
// a maximum or clamp yields the other operand: a NaN setting never turns a
// number or a text into NaN.
// Thread safety: pure.
#pragma once
#include <optional>

#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"
#include "core/image/signature.hpp"
#include "core/image/verdict.hpp"

namespace pm::analysis {

// The estimate for the keeper's primary file `kf` against the candidate's
// primary file `cf`, from their signatures `ks` and `cs` and their pixel
// digests `kd` and `cd` (null when not loaded; borrowed for the call).
// `burst`: the two are shots of one burst. Uses resaved_tile_max,
// resaved_mean_max, smaller_tile_max, smaller_mean_max, max_file_bytes and
// decode_budget of `settings`.
//
// No estimate unless both files are within max_file_bytes, have an oriented
// size, and would fit half the decode budget; and then only for
// - the same oriented size, when both digests are present, agree in size and
//   colour code and differ in their bands (equal bands were proved
//   identical before this is asked): burst, lookalike or resaved;
// - a candidate narrower than the keeper whose digests, when both are
//   present, match the recorded sizes: burst, lookalike or smaller_copy.
// The verdict carries the class, `tile_max`, `mean_diff` and the detail
// (none for burst); its `asset` and `file` are left 0 for the caller to fill.
std::optional<MemberVerdict> stored_estimate(const Media& kf, const Media& cf,
                                             const PixelDigest* kd, const PixelDigest* cd,
                                             const ContentSignature& ks,
                                             const ContentSignature& cs, bool burst,
                                             const AnalysisSettings& settings);

}  // namespace pm::analysis
