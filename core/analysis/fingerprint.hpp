// The fingerprint under which a comparison run stores its finished
// clusters, and which decides whether a later run may take them over.
//
// Stored work names files and assets by position and clusters by their
// place in the search's list, so it is only valid for a run over exactly
// the same input: the same settings, the same core version, the same
// records in the same order and the same stored digests and signatures.
// The fingerprint covers all of them; equal fingerprints mean the search
// returns the same clusters in the same order.
// Thread safety: a pure function.
#pragma once
#include <string>

#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"
#include "core/hash/hash.hpp"

namespace pm::analysis {

// 64 lower-case hex digits: the BLAKE3 of the scheme and core version, the
// settings JSON, every record of `files` in order (each field by name, in
// declaration order, texts with their length, absent distinct from empty)
// and the digest of `stored_inputs`, the hasher the run fed with the stored
// pixel digests and signatures it loaded. `stored_inputs` is only read.
// The text is hashed as it is made, never held whole: a million records
// would make about half a gigabyte of it.
std::string analysis_settings_fingerprint(const MediaList& files, const AnalysisSettings& settings,
                                          const hash::Blake3& stored_inputs);

}  // namespace pm::analysis
