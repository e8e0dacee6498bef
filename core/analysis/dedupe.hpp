// Exact copies: files, and whole assets, whose content ids are equal. Of
// each set of copies one keeper is chosen by the keeper order; every other
// copy gets a file verdict (duplicate_of, its target, why) and its asset is
// consumed, so the near-duplicate search and the screenshot rule never see
// it. Copies are found in two passes:
//
// - whole assets first: assets whose primary files share a content id are
//   ranked, and an asset all of whose members occur in the keeper asset is
//   a copy member by member (a Live Photo whose video differs is not);
// - then single files: files of the assets still left that share a content
//   id. A file of a multi-file asset is preferred as keeper, and only
//   single-file assets become copies, so an asset is never split.
//
// The second pass can make the keeper of the first a copy itself (a single
// JPEG preferred over a Live Photo at asset level becomes a copy of that
// Live Photo's still), so targets are followed to the file finally kept
// before anything is handed on. Later, once the cluster verdicts have made
// some keepers same-photo copies of other files, `close_copy_chains` does
// the same over all verdicts and moves the groups of such keepers.
//
// Content ids are grouped in ordered maps keyed by their bytes, and every
// list is walked in asset or file order, so results never depend on hash
// order.
// Thread safety: the phases work on one run's tables on the run's thread;
// the other functions are pure.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/media.hpp"
#include "core/analysis/settings.hpp"

namespace pm::analysis {

// True when the two files are one file on disk: neither is a zip member and
// both have a known, equal device and file index (st_dev and st_ino).
bool is_hard_link(const Media& copy, const Media& kept);

// Why `copy` is a copy of `kept`: "hard link of the kept file (same data on
// disk)" for a hard link, which adds one to `hard_links`; else "byte-identical
// (BLAKE3)", with ", part of a copied asset" when `copy` is a member other
// than the primary file of an asset copied as a whole.
std::string copy_reason(const Media& copy, const Media& kept, bool part_of_copied_asset,
                        std::uint64_t& hard_links);

// A member of a copied asset and the member of the kept asset it copies
// (file positions).
struct MemberPair {
  std::uint32_t member = 0;
  std::uint32_t counterpart = 0;
  bool operator==(const MemberPair&) const = default;
};

// The kept member that `member` copies: of the members of `kept` with the
// same content id, in their order, the first with exactly the same
// extension text, else the first. None when no member has that content.
std::optional<std::uint32_t> match_member(const MediaList& files, std::uint32_t member,
                                          std::span<const std::uint32_t> kept);

// Every member of `copy`, in its order, paired by `match_member`; none as
// soon as one member's content is missing from `kept`, since such an asset
// is not a copy of the kept asset as a whole.
std::optional<std::vector<MemberPair>> pair_asset_members(const MediaList& files,
                                                          std::span<const std::uint32_t> copy,
                                                          std::span<const std::uint32_t> kept);

// A member of a group as the keeper explanation sees it: its file position
// and the number of files of its asset.
struct ExplainPeer {
  std::uint32_t file = 0;
  std::uint64_t asset_files = 1;
};

// Why the keeper of a group was kept, as the person reads it: "Kept: " and
// the reasons that hold against the group's other members, joined with ", "
// (source, or a zip archive for a plain source's zip member; clean decode,
// embedded data, complete asset, larger, less compressed, GPS,
// original date, album; else "shortest path").
std::string explain_keeper(const MediaList& files, std::uint32_t keeper, std::uint64_t keeper_asset_files,
                           std::span<const ExplainPeer> others);

// The exact phase over `tables.files` and `tables.assets`: fills the file
// verdicts of the copies (duplicate_of), marks their assets consumed, adds
// one group of class duplicate per final keeper (members with verdict
// duplicate, no measures, no detail; each copied asset once, by its primary
// file) and adds the hard links found to `tables.counters.hard_links`.
// `consumed` and `verdicts` are sized to the assets and files when they are
// not; entries of files that are no copies are left as they are.
void find_exact_copies(WorkingTables& tables);

// Closes copy chains once the cluster verdicts are in. Every verdict's
// target becomes the file finally kept; a copy that reaches it through a
// same-photo copy (merged_into) becomes merged_into itself, its reason
// followed by "; that copy is the same photo as the kept file" unless it
// already was merged_into. Every group whose keeper has a verdict moves to
// the final keeper; a duplicate group whose keeper was merged becomes a
// same_photo group there, its duplicate members turned same_photo with the
// detail "byte-identical to a same-photo copy". A malformed table whose
// targets loop is left as it is rather than followed forever.
void close_copy_chains(WorkingTables& tables);

}  // namespace pm::analysis
