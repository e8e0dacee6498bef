/*
 * Works out which files the candidate clusters can compare, then walks the job's rows once per
 * kind of blob, hashing and parsing the rows that belong to those files. The public loaders are
 * thin: each picks a query, a tag byte and a parser and hands them to load_blobs, which does the
 * work. All loads of a run share the caller's hasher, so both the order of the loads and the order
 * of rows within a load shape the final hash. Errors come back as a Result with the kind of blob
 * named in front.
 */
#include "core/analysis/stored_inputs.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "core/db/connection.hpp"

namespace pm::analysis {
namespace {

// File id -> file position of the primary file of every cluster member.
using WantedFiles = std::unordered_map<std::int64_t, std::uint32_t>;

// Follows three links for each cluster member: candidate position to asset position, asset to its
// primary file, file position to database id. Each position is checked against its list before it
// is used as an index, so the first bad link ends the load with a message naming it.
Result<WantedFiles> wanted_files(const MediaList& files, const AssetGrouping& assets, const Candidates& candidates) {
  WantedFiles wanted;
  for (const auto& cluster : candidates.clusters) {
    for (const std::uint32_t member : cluster) {
      // The tables come from one run; a position outside them is a fault of
      // that run, never something to read past.
      if (member >= candidates.assets.size())
        return fail(fmt::format("a cluster names candidate {} of {}", member, candidates.assets.size()));
      const std::uint32_t asset = candidates.assets[member];
      if (asset >= assets.assets.size())
        return fail(fmt::format("candidate {} names asset {} of {}", member, asset, assets.assets.size()));
      const std::uint32_t file = assets.assets[asset].primary;
      if (file >= files.size())
        return fail(fmt::format("asset {} names file {} of {}", asset, file, files.size()));
      // emplace leaves an existing entry alone, so a file reached through several members is
      // wanted once and its blob is hashed once per load.
      wanted.emplace(files[file].id, file);
    }
  }
  return wanted;
}

// The loads differ only in their query, tag byte and parser. The map is
// filled in place: moving one out of a Result trips a false
// -Wfree-nonheap-object in g++ 12.
template <typename Parsed, typename Parse>
Result<void> load_blobs(db::JobDatabase& db, std::int64_t job_id, const MediaList& files,
                        const AssetGrouping& assets, const Candidates& candidates, hash::Blake3& hasher,
                        std::string_view sql, char tag, std::string_view what, Parse&& parse,
                        std::unordered_map<std::uint32_t, Parsed>& out) {
  auto wanted = wanted_files(files, assets, candidates);
  if (!wanted) return fail(fmt::format("loading stored {}: {}", what, wanted.error()));
  if (wanted->empty()) return {};

  auto st = db.prepare(sql);
  if (!st) return fail(fmt::format("loading stored {}: {}", what, st.error()));
  st->bind(1, job_id);
  auto walked = st->for_each_row([&](db::Statement& row) -> Result<void> {
    // Columns are read by position, so both queries must select the id first and the blob second.
    auto id = row.strict_int64(0);
    if (!id) return fail(std::move(id.error()));
    // The query covers the whole job; the narrowing to cluster members happens here, by database
    // id. The entry found also gives the file position under which the parsed value is stored.
    const auto at = wanted->find(*id);
    // Other files' blobs are neither read nor hashed: only what a verdict
    // can use decides whether stored work still holds.
    if (at == wanted->end()) return {};
    auto blob = row.strict_blob(1);
    if (!blob) return fail(std::move(blob.error()));

    // Nine bytes: the tag, then the id with its lowest byte first. For tag 'd' and id 258 (0x0102)
    // they are 'd', 2, 1 and six zeros. The tag keeps a digest and a signature of the same file
    // apart in the hash.
    std::array<std::uint8_t, 9> head{static_cast<std::uint8_t>(tag)};
    // The shifts work on an unsigned copy, and the fixed byte order gives the same hash input on
    // every machine.
    const auto uid = static_cast<std::uint64_t>(*id);
    for (int i = 0; i < 8; ++i) head[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(uid >> (8 * i));
    hasher.update(std::span<const std::uint8_t>(head));
    hasher.update(*blob);

    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
    if (std::optional<Parsed> parsed = parse(bytes))
      out.insert_or_assign(at->second, std::move(*parsed));
    // Success moves the walk on to the next row; an error returned from this callback comes out
    // through walked.
    return {};
  });
  if (!walked) return fail(fmt::format("loading stored {}: {}", what, walked.error()));
  return {};
}

constexpr std::string_view kDigestSql =
    "SELECT id, pixel_digest FROM files WHERE job_id=?1 AND pixel_digest IS NOT NULL";
constexpr std::string_view kSignatureSql =
    "SELECT id, signature FROM files WHERE job_id=?1 AND signature IS NOT NULL";

// These two wrappers give load_blobs a callable with one fixed signature, whose result is a
// std::optional that is empty when the bytes do not parse.
std::optional<PixelDigest> parse_digest(std::span<const std::uint8_t> b) { return parse_pixel_digest(b); }
std::optional<ContentSignature> parse_signature(std::span<const std::uint8_t> b) {
  return parse_content_signature(b);
}

}  // namespace

Result<DigestMap> load_pixel_digests(db::JobDatabase& db, std::int64_t job_id, const MediaList& files,
                                     const AssetGrouping& assets, const Candidates& candidates,
                                     hash::Blake3& hasher) {
  DigestMap out;
  // The Parsed type is deduced from the map passed as out, so the map, the parser and the query
  // must belong to the same kind of blob.
  auto loaded = load_blobs(db, job_id, files, assets, candidates, hasher, kDigestSql, 'd', "pixel digests",
                           parse_digest, out);
  if (!loaded) return fail(std::move(loaded.error()));
  return out;
}

Result<SignatureMap> load_signatures(db::JobDatabase& db, std::int64_t job_id, const MediaList& files,
                                     const AssetGrouping& assets, const Candidates& candidates,
                                     hash::Blake3& hasher) {
  SignatureMap out;
  auto loaded = load_blobs(db, job_id, files, assets, candidates, hasher, kSignatureSql, 's', "signatures",
                           parse_signature, out);
  if (!loaded) return fail(std::move(loaded.error()));
  return out;
}

Result<StoredInputs> load_stored_inputs(db::JobDatabase& db, std::int64_t job_id, const AnalysisSettings& settings,
                                        const MediaList& files, const AssetGrouping& assets,
                                        const Candidates& candidates, hash::Blake3& hasher) {
  StoredInputs out;
  if (!settings.reread_proof) {
    // Digests go first because the hasher takes its input as one sequence: swapping the two loads
    // would change the hash for unchanged data.
    auto loaded = load_blobs(db, job_id, files, assets, candidates, hasher, kDigestSql, 'd', "pixel digests",
                             parse_digest, out.digests);
    if (!loaded) return fail(std::move(loaded.error()));
  }
  if (!settings.stored_verdicts.empty()) {
    auto loaded = load_blobs(db, job_id, files, assets, candidates, hasher, kSignatureSql, 's', "signatures",
                             parse_signature, out.signatures);
    if (!loaded) return fail(std::move(loaded.error()));
  }
  return out;
}

}  // namespace pm::analysis
