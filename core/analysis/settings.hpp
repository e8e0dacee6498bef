// The comparison's fixed settings and the tables one run works on.
//
// The settings are built by the job thread with the values below; a person
// cannot change them. Their JSON (`settings_fingerprint_json`) goes into the
// fingerprint under which stored cluster work is reused, so the text must
// come out byte for byte the same on every run and every build: a changed
// byte throws every stored cluster away.
//
// The working tables are plain data, created empty when a run starts,
// filled phase by phase and read by the save. Files and assets are
// addressed by position (index in the loaded list, in the asset list),
// never by database id, because stored work refers to them that way.
// Thread safety: plain values; a run's tables belong to the run's thread.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/assets.hpp"
#include "core/analysis/class.hpp"
#include "core/analysis/media.hpp"
#include "core/db/ledger_outcome.hpp"

namespace pm::analysis {

// How clusters are judged: by the compare stage with its per-disk lanes.
// Written "auto" (a keyword here, hence the longer name).
enum class VerdictIo : std::uint8_t { automatic };

struct AnalysisSettings {
  std::uint32_t hamming_max = 32;     // near-duplicate search: largest hash distance
  std::uint64_t bucket_cap = 2000;    // near-duplicate search: bucket cap
  std::int64_t burst_secs = 2;        // near-duplicate search: burst window
  double resaved_tile_max = 4.0;      // cluster verdicts
  double resaved_mean_max = 2.0;
  double smaller_tile_max = 16.0;
  double smaller_mean_max = 3.0;
  std::uint64_t decode_budget = 640ull << 20;   // bytes; see effective_decode_budget
  std::uint64_t max_file_bytes = 512ull << 20;  // cluster verdicts
  std::uint64_t max_rounds = 8;
  std::uint32_t tight_hamming = 16;
  bool reread_proof = false;  // true: stored pixel digests are not loaded
  VerdictIo verdict_io = VerdictIo::automatic;
  bool read_fast_copies = true;  // read a slow disk's file from its fast copy
  // Classes the stored signature estimates may decide; when not empty the
  // files' stored signatures are loaded.
  std::vector<AnalysisClass> stored_verdicts = {AnalysisClass::burst, AnalysisClass::lookalike};
};

// The decode budget in bytes: a budget of 0 would admit no image at all,
// so it is taken as 1.
std::uint64_t effective_decode_budget(const AnalysisSettings& settings);

// The settings as compact JSON, fifteen keys in the order of the fields,
// reals with a fraction part ("4.0"), `verdict_io` as "auto",
// `read_fast_copies` always true and `stored_verdicts` as class words.
std::string settings_fingerprint_json(const AnalysisSettings& settings);

// The comparison's work counters: summed over workers and clusters, and
// stored per cluster with its outcome.
struct Counts {
  std::uint64_t pixel_checks = 0;    // pairs judged on pixels, by digest or by accepted estimate
  std::uint64_t digest_checks = 0;   // pairs proved identical by equal pixel digests
  std::uint64_t stored_checks = 0;   // pairs judged by an accepted stored estimate
  std::uint64_t stored_declined = 0; // estimates of a class not allowed to decide
  std::uint64_t too_large = 0;       // decodes refused as too large
  std::uint64_t decode_failed = 0;   // files that could not be read or decoded
  std::uint64_t files_read = 0;      // files read from their sources
  std::uint64_t bytes_read = 0;
  std::uint64_t side_reads = 0;      // files read from the side store
  std::uint64_t side_bytes = 0;
  std::uint64_t thumbs = 0;          // thumbnails rendered while reading
  bool operator==(const Counts&) const = default;
};

// Adds every counter of `c` to `sum`: workers' and clusters' counts meet here.
void add_counts(Counts& sum, const Counts& c);

// A file placed as a copy of another; a file without one is kept.
struct FileVerdict {
  std::uint32_t target = 0;  // file position of what it is a copy of
  db::LedgerOutcome outcome = db::LedgerOutcome::duplicate_of;  // duplicate_of or merged_into
  std::string reason;
};

// Groups are kept in the order of class, then keeper file position.
struct GroupKey {
  AnalysisClass cls = AnalysisClass::duplicate;
  std::uint32_t keeper = 0;  // file position; never one of the members
  auto operator<=>(const GroupKey&) const = default;
};

struct GroupMember {
  std::optional<double> tile_max;
  std::optional<double> mean_diff;
  std::optional<std::string> detail;
  std::uint32_t asset = 0;  // asset position
  std::uint32_t file = 0;   // file position
  AnalysisClass verdict = AnalysisClass::duplicate;
  bool operator==(const GroupMember&) const = default;
};

// One member's verdict as the cluster verdicts produce it.
using MemberVerdict = GroupMember;

using GroupTable = std::map<GroupKey, std::vector<GroupMember>>;

struct Candidates {
  // Asset positions, in asset order: the photo assets not consumed by the
  // exact phase. An index into this list is a candidate position.
  std::vector<std::uint32_t> assets;
  std::vector<std::optional<std::uint32_t>> of_asset;  // asset position -> candidate position
  std::vector<std::vector<std::uint32_t>> clusters;    // candidate positions, as the search returns them
};

// What the summary reports besides the tables themselves.
struct RunCounters {
  std::uint64_t hard_links = 0;
  std::uint64_t candidate_clusters = 0;
  std::uint64_t hash_pairs = 0;
  std::uint64_t burst_links = 0;
  Counts counts;
  std::uint64_t decode_peak_bytes = 0;
  std::uint64_t resumed_clusters = 0;
};

struct WorkingTables {
  MediaList files;
  AssetGrouping assets;
  std::vector<bool> consumed;                     // per asset: placed as a copy, out of later phases
  std::vector<std::optional<FileVerdict>> verdicts;  // per file
  GroupTable groups;
  Candidates candidates;
  RunCounters counters;
};

}  // namespace pm::analysis
