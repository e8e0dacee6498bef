// Candidates for the pixel comparison: which photos might show the same
// picture. Photos are linked by a near-identical perceptual hash, by a shared
// burst identifier, by shots of one camera a moment apart, or by one capture
// stored twice; the linked sets come back as clusters, numbered by their
// place in the list. The comparison keys its stored, resumable work by that
// number, so the result depends on the input alone: every grouping collected
// in a hash map is sorted before it is used, and thread count and scheduling
// change nothing.
//
// The hash search looks only inside buckets of one 16-bit band value (16
// bands of a 256-bit hash), never at all pairs, and skips a bucket larger
// than the cap outright: flat pictures that pile into one value must not
// make the search quadratic. A pair whose photos are already joined is
// skipped before its distance is computed.
//
// Searching the bands in parallel. On one thread, bands run in order against
// a single forest, so a pair joined through an earlier band is never measured
// again. With a pool, each band runs against a forest of its own (the same
// skip, within the band; as a photo lies in one bucket per band, that forest
// is just each bucket's) and records the pairs it accepts; afterwards every
// accepted pair is joined into the similarity forest in band order. Both
// forms join exactly the connected components of "close pairs in a searched
// bucket": a close pair is either accepted or already connected through
// accepted pairs, in either form. The sets are therefore identical, and
// `hash_pairs` (joins that merged two sets) is the number of photos minus the
// number of sets the hash links alone leave, which is what the one-thread
// search counts. Only the work counters of SimilarStats differ between forms.
//
// Thread safety: a pure function of its arguments; the list is only read.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/analysis/media.hpp"

namespace pm {
class ThreadPool;
}

namespace pm::analysis {

struct SimilarGroups {
  // Sets of at least two photos, each ascending, ordered by first member.
  // Positions index the `photos` span given to find_similar.
  std::vector<std::vector<std::uint32_t>> clusters;
  // Per photo, the smallest position of its burst set (its own when in
  // none). Empty for no photos.
  std::vector<std::uint32_t> burst_of;
  std::uint64_t hash_pairs = 0;   // joins made by the hash search
  std::uint64_t burst_links = 0;  // burst-id, gap and equal-time links
  bool operator==(const SimilarGroups&) const = default;
};

// Work counters of the hash search, for benchmarks. Pair visits and
// distances depend on the search form (see above), never the result.
struct SimilarStats {
  std::uint64_t buckets_searched = 0;  // 2 to bucket_cap members
  std::uint64_t buckets_over_cap = 0;
  std::uint64_t pair_visits = 0;       // pairs looked at in searched buckets
  std::uint64_t distances = 0;         // of them, pairs not yet joined
};

// Clusters and burst sets of `photos`, positions into `list` (each must be
// below list.size(); the process aborts otherwise, as for any out-of-range
// index). Only 32-byte hashes are searched; two at most `hamming_max` bits
// apart link; a bucket of more than `bucket_cap` photos is not searched.
// Shots of one make and model whose `exif_dto` reads exactly as
// "YYYY-MM-DD HH:MM:SS" burst when 1 to `burst_secs` seconds apart. Fields
// missing or malformed only keep a photo out of the step that needs them:
// there is no failure result. `stats`, when given, receives the counters.
//
// With `pool`, the bands are searched by the calling thread and up to
// pool->size() - 1 of the pool's workers. The call may come from one of
// those workers: the caller never waits on a task that has not started, so
// helpers that the pool runs late, or drops on cancel or shutdown, leave
// their bands to the caller (queuing them still waits for room, as any
// submit does).
SimilarGroups find_similar(const MediaList& list, std::span<const std::uint32_t> photos,
                           std::uint32_t hamming_max, std::uint64_t bucket_cap,
                           std::int64_t burst_secs, ThreadPool* pool = nullptr,
                           SimilarStats* stats = nullptr);

}  // namespace pm::analysis
