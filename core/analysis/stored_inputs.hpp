// The pixel digests and content signatures the scan stored, loaded for the
// photos the cluster verdicts may compare: the primary files of the members
// of the candidate clusters. With them two photos are proved identical, or
// their difference estimated, without reading either again.
//
// Every wanted row the query returns is fed to the run's stored-input hasher
// (tag byte, file id as 8 bytes little-endian, the blob's bytes) before it
// is parsed, so the run's fingerprint changes whenever a digest or signature
// it could use changes, and stored cluster work built on the old one is not
// taken over. A blob that does not parse is still fed but gives no entry:
// that file is simply read again. A file whose digest is NULL (the scan
// skipped its full decode) has no row here and no entry.
// Thread safety: runs on the caller's thread with the caller's connection.
#pragma once
#include <cstdint>
#include <unordered_map>

#include "core/analysis/assets.hpp"
#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"
#include "core/base/result.hpp"
#include "core/hash/hash.hpp"
#include "core/image/signature.hpp"
#include "core/image/verdict.hpp"

namespace pm::db {
class JobDatabase;
}

namespace pm::analysis {

// Both keyed by file position.
using DigestMap = std::unordered_map<std::uint32_t, PixelDigest>;
using SignatureMap = std::unordered_map<std::uint32_t, ContentSignature>;

// The stored pixel digests of the wanted files of job `job_id`. `files`,
// `assets` and `candidates` are the run's tables (clusters of candidate
// positions, candidates naming assets, assets naming their primary file).
// Without a candidate cluster nothing is queried and `hasher` gets nothing.
// Fails with the database's text when the query or a column cannot be
// read (a digest stored as text, an id that is not an integer), or when a
// cluster, candidate or asset names a position outside its list.
[[nodiscard]] Result<DigestMap> load_pixel_digests(db::JobDatabase& db, std::int64_t job_id, const MediaList& files,
                                                   const AssetGrouping& assets, const Candidates& candidates,
                                                   hash::Blake3& hasher);

// The same for the stored signatures: an entry only for a blob of exactly
// 1035 bytes whose first byte is 1.
[[nodiscard]] Result<SignatureMap> load_signatures(db::JobDatabase& db, std::int64_t job_id, const MediaList& files,
                                                   const AssetGrouping& assets, const Candidates& candidates,
                                                   hash::Blake3& hasher);

struct StoredInputs {
  DigestMap digests;
  SignatureMap signatures;
};

// What a run loads under `settings`: no digests when `reread_proof` is on
// (every proof then reads the files), no signatures when `stored_verdicts`
// is empty (no estimate may decide). The digests are loaded, and hashed,
// before the signatures. Fails as the loads above.
[[nodiscard]] Result<StoredInputs> load_stored_inputs(db::JobDatabase& db, std::int64_t job_id,
                                                      const AnalysisSettings& settings, const MediaList& files,
                                                      const AssetGrouping& assets, const Candidates& candidates,
                                                      hash::Blake3& hasher);

}  // namespace pm::analysis
